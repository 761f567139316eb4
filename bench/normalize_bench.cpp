// Throughput of every normalisation path on 1024 x 1024 frames, 16-bit and packed 12-bit,
// in pixels per second. Paths the CPU lacks are reported as skipped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "correction/normalize.h"
#include "examples/sample_files.h"

namespace {

constexpr int k_side = 1024;

struct frame_data {
  std::vector<std::uint16_t> dark, direct, samples16;
  samples::bytes packed;
  frame_data() {
    const samples::scene s16{k_side, k_side, 16, 5};
    dark = samples::scene_dark(s16);
    direct = samples::scene_direct(s16);
    samples16 = samples::scene_frame(s16, 0);
    correction::condition_dark_plane(dark.data(), direct.data(), k_side * k_side);
    packed = samples::pack12(samples::scene_frame({k_side, k_side, 12, 5}, 0));
  }
};

const frame_data& data() {
  static const frame_data d;
  return d;
}

// Argument: an index into the kernel table, or one past its end for the path selection takes.
const correction::kernel_set* kernels_for(std::int64_t path) {
  const auto kernels = correction::all_kernels();
  if (path >= static_cast<std::int64_t>(kernels.size())) return &correction::select_kernels();
  const correction::kernel_set& k = kernels[static_cast<std::size_t>(path)];
  return k.supported() ? &k : nullptr;
}

void BM_normalize16(benchmark::State& state) {
  const correction::kernel_set* k = kernels_for(state.range(0));
  if (!k) {
    state.SkipWithError("this CPU lacks the instruction set");
    return;
  }
  const frame_data& d = data();
  std::vector<std::uint16_t> out(d.samples16.size());
  for (auto _ : state) {
    k->normalize16(d.samples16.data(), d.dark.data(), d.direct.data(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(k->name);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void BM_normalize12(benchmark::State& state) {
  const correction::kernel_set* k = kernels_for(state.range(0));
  if (!k) {
    state.SkipWithError("this CPU lacks the instruction set");
    return;
  }
  const frame_data& d = data();
  std::vector<std::uint16_t> out(correction::packed_pixel_count(d.packed.size()));
  for (auto _ : state) {
    k->normalize12(d.packed.data(), d.dark.data(), d.direct.data(), out.data(), d.packed.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(k->name);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

// One run per entry of the kernel table (best first, scalar last), then the selected path.
const auto k_paths = static_cast<int>(correction::all_kernels().size());
BENCHMARK(BM_normalize16)->ArgName("path")->DenseRange(0, k_paths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_normalize12)->ArgName("path")->DenseRange(0, k_paths)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
