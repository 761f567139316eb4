// Throughput of every normalisation path on 1024 x 1024 frames, 16-bit and packed 12-bit, in
// pixels per second, each against a stream floor: the same bytes the kernels read and write,
// moved with nothing computed but an exclusive or that joins the streams. Each iteration times
// the floor and then the path, so `vs_floor` (path time / floor time) is a ratio taken within
// one run, on any machine. Paths the CPU lacks are reported as skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "correction/kernels.h"
#include "correction/normalize.h"
#include "examples/sample_files.h"

namespace {

constexpr int k_side = 1024;

struct frame_data {
  std::vector<std::uint16_t> dark, direct, samples16;
  std::vector<float> reciprocal;
  correction::calibration cal{};
  samples::bytes packed;
  frame_data() {
    const samples::scene s16{k_side, k_side, 16, 5};
    dark = samples::scene_dark(s16);
    direct = samples::scene_direct(s16);
    samples16 = samples::scene_frame(s16, 0);
    correction::condition_dark_plane(dark.data(), direct.data(), k_side * k_side);
    reciprocal.resize(dark.size());
    correction::reciprocal_plane(dark.data(), direct.data(), reciprocal.data(), k_side * k_side);
    cal = {dark.data(), direct.data(), reciprocal.data()};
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
  return correction::runs_here(k) ? &k : nullptr;
}

// The streams a path reads and writes: dark and direct, the reciprocal plane for the paths that
// read it, one output stream, and `first` as the stream of samples (16-bit samples, or packed
// bytes read as 16-bit words, 3/4 of a word per pixel). Built for the widest vectors the CPU has,
// so that it moves the bytes as fast as a kernel may.
__attribute__((target_clones("arch=skylake-avx512", "avx2", "default"))) void stream_floor(
    const frame_data& d, bool reciprocals, const std::uint16_t* first, std::size_t first_words,
    std::uint16_t* out) {
  const std::size_t n = d.dark.size();
  const std::uint16_t* dark = d.dark.data();
  const std::uint16_t* direct = d.direct.data();
  const std::size_t both = first_words < n ? first_words : n;
  for (std::size_t i = 0; i < both; ++i) out[i] = first[i] ^ dark[i] ^ direct[i];
  for (std::size_t i = both; i < n; ++i) out[i] = dark[i] ^ direct[i];
  if (!reciprocals) return;
  // Read as 32-bit words through a copy of their bytes, which the compiler turns into loads.
  const float* reciprocal = d.reciprocal.data();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, reciprocal + i, sizeof bits);
    out[i] = static_cast<std::uint16_t>(out[i] ^ bits);
  }
}

template <typename Kernel, typename Floor>
void timed_against_floor(benchmark::State& state, Kernel kernel, Floor floor) {
  using clock = std::chrono::steady_clock;
  double floor_seconds = 0;
  double kernel_seconds = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    floor();
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    kernel();
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    const double seconds = std::chrono::duration<double>(t2 - t1).count();
    floor_seconds += std::chrono::duration<double>(t1 - t0).count();
    kernel_seconds += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["vs_floor"] = kernel_seconds / floor_seconds;
  state.SetItemsProcessed(state.iterations() * k_side * k_side);
}

void BM_normalize16(benchmark::State& state) {
  const correction::kernel_set* k = kernels_for(state.range(0));
  if (!k) {
    state.SkipWithError("this CPU lacks the instruction set");
    return;
  }
  const frame_data& d = data();
  std::vector<std::uint16_t> out(d.samples16.size());
  timed_against_floor(
      state, [&] { k->normalize16(d.samples16.data(), d.cal, out.data(), out.size()); },
      [&] {
        stream_floor(d, k->reads_reciprocals(), d.samples16.data(), d.samples16.size(), out.data());
      });
  state.SetLabel(k->name);
}

void BM_normalize12(benchmark::State& state) {
  const correction::kernel_set* k = kernels_for(state.range(0));
  if (!k) {
    state.SkipWithError("this CPU lacks the instruction set");
    return;
  }
  const frame_data& d = data();
  std::vector<std::uint16_t> out(correction::packed_pixel_count(d.packed.size()));
  std::vector<std::uint16_t> words(d.packed.size() / 2);
  std::memcpy(words.data(), d.packed.data(), 2 * words.size());
  timed_against_floor(
      state, [&] { k->normalize12(d.packed.data(), d.cal, out.data(), d.packed.size()); },
      [&] { stream_floor(d, k->reads_reciprocals(), words.data(), words.size(), out.data()); });
  state.SetLabel(k->name);
}

// One run per entry of the kernel table (best first, scalar last), then the selected path.
const auto k_paths = static_cast<int>(correction::all_kernels().size());
BENCHMARK(BM_normalize16)
    ->ArgName("path")
    ->DenseRange(0, k_paths)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_normalize12)
    ->ArgName("path")
    ->DenseRange(0, k_paths)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
