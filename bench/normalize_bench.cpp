// Throughput of every normalisation path on 1024 x 1024 frames, 16-bit and packed 12-bit, in
// pixels per second, each against a stream floor: the same bytes the kernels read and write,
// moved with nothing computed but an exclusive or that joins the streams. Each iteration times
// the floor and then the path, so `vs_floor` (path time / floor time) is a ratio taken within
// one run, on any machine. Paths the CPU lacks are reported as skipped. On x86-64 the AVX2 kernels
// are also timed against their bound on this core (`vs_bound`), which BM_avx2_bound prints too.
#include <benchmark/benchmark.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// What bounds the AVX2 kernels on this core, each measured for a frame's worth of pixels with its
// operands held in cache, so that neither memory nor the rest of a kernel's work counts:
// avx2_div's 4-lane divisions, one per 4 pixels, and avx2_rcp's fused multiply-adds and
// multiplications (the refinement of y0, the product, its correction, the scaling), the ports
// they share being its limit. The operands are those of pixels spread over the plane, held in a
// window of k_window pixels that the loop goes through again and again.
constexpr std::size_t k_window = 1024;

struct bound_operands {
  alignas(32) double numerator[k_window];
  alignas(32) double denominator[k_window];
  alignas(32) double reciprocal[k_window];  // y0, the float reciprocal as a double
  alignas(32) double out[k_window];
};

bound_operands& operands() {
  static bound_operands o = [] {
    const frame_data& d = data();
    bound_operands b{};
    const std::size_t stride = d.dark.size() / k_window;
    for (std::size_t i = 0; i < k_window; ++i) {
      const std::size_t p = i * stride + i % stride;
      b.numerator[i] = std::int32_t{d.samples16[p]} - d.dark[p];
      b.denominator[i] = std::int32_t{d.direct[p]} - d.dark[p];
      b.reciprocal[i] = d.reciprocal[p];
    }
    return b;
  }();
  return o;
}

__attribute__((target("avx2"))) void divisions_only(bound_operands& o, std::size_t pixels) {
  for (std::size_t done = 0; done < pixels; done += k_window) {
    for (std::size_t i = 0; i < k_window; i += 4) {
      _mm256_store_pd(o.out + i, _mm256_div_pd(_mm256_load_pd(o.numerator + i),
                                               _mm256_load_pd(o.denominator + i)));
    }
    benchmark::ClobberMemory();
  }
}

__attribute__((target("avx2,fma"))) void fma_ops_only(bound_operands& o, std::size_t pixels) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d scale = _mm256_set1_pd(correction::normalization_scale);
  for (std::size_t done = 0; done < pixels; done += k_window) {
    for (std::size_t i = 0; i < k_window; i += 4) {
      const __m256d n = _mm256_load_pd(o.numerator + i);
      const __m256d m = _mm256_load_pd(o.denominator + i);
      const __m256d y0 = _mm256_load_pd(o.reciprocal + i);
      const __m256d y = _mm256_fmadd_pd(y0, _mm256_fnmadd_pd(m, y0, one), y0);
      const __m256d q0 = _mm256_mul_pd(n, y);
      const __m256d q = _mm256_fmadd_pd(_mm256_fnmadd_pd(q0, m, n), y, q0);
      _mm256_store_pd(o.out + i, _mm256_mul_pd(q, scale));
    }
    benchmark::ClobberMemory();
  }
}

using bound_loop = void (*)(bound_operands&, std::size_t pixels);

// The bound of a kernel where one is measured here: the AVX2 kernels' own.
bound_loop bound_of(const correction::kernel_set& k) {
  const correction::cpu_features cpu = correction::detect_cpu_features();
  if (!cpu.avx2 || !cpu.fma) return nullptr;
  if (std::strcmp(k.name, "avx2_div") == 0) return divisions_only;
  if (std::strcmp(k.name, "avx2_rcp") == 0) return fma_ops_only;
  return nullptr;
}
#else
struct bound_operands {};
bound_operands& operands() {
  static bound_operands o;
  return o;
}
using bound_loop = void (*)(bound_operands&, std::size_t pixels);
bound_loop bound_of(const correction::kernel_set&) {
  return nullptr;
}
#endif

// Times the floor and the kernel in each iteration, and the kernel's bound where it has one
// (`vs_bound`: kernel time / bound time).
template <typename Kernel, typename Floor>
void timed_against_floor(benchmark::State& state, const correction::kernel_set& k, Kernel kernel,
                         Floor floor) {
  using clock = std::chrono::steady_clock;
  const bound_loop bound = bound_of(k);
  double floor_seconds = 0;
  double kernel_seconds = 0;
  double bound_seconds = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    floor();
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    kernel();
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    if (bound) bound(operands(), std::size_t{k_side} * k_side);
    const auto t3 = clock::now();
    const double seconds = std::chrono::duration<double>(t2 - t1).count();
    floor_seconds += std::chrono::duration<double>(t1 - t0).count();
    kernel_seconds += seconds;
    bound_seconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(seconds);
  }
  state.counters["vs_floor"] = kernel_seconds / floor_seconds;
  if (bound) state.counters["vs_bound"] = kernel_seconds / bound_seconds;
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
      state, *k, [&] { k->normalize16(d.samples16.data(), d.cal, out.data(), out.size()); },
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
      state, *k, [&] { k->normalize12(d.packed.data(), d.cal, out.data(), d.packed.size()); },
      [&] { stream_floor(d, k->reads_reciprocals(), words.data(), words.size(), out.data()); });
  state.SetLabel(k->name);
}

#if defined(__x86_64__)
// Argument: 0 the divisions, 1 the fused multiply-adds.
void BM_avx2_bound(benchmark::State& state) {
  const correction::cpu_features cpu = correction::detect_cpu_features();
  if (!cpu.avx2 || !cpu.fma) {
    state.SkipWithError("this CPU lacks AVX2 or FMA3");
    return;
  }
  bound_operands& o = operands();
  const std::size_t pixels = std::size_t{k_side} * k_side;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      divisions_only(o, pixels);
    } else {
      fma_ops_only(o, pixels);
    }
  }
  state.SetItemsProcessed(state.iterations() * k_side * k_side);
  state.SetLabel(state.range(0) == 0 ? "avx2_div's divisions" : "avx2_rcp's multiply-adds");
}
BENCHMARK(BM_avx2_bound)->ArgName("of")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
#endif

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
