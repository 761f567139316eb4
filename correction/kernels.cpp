// The table of normalisation kernels and the choice among them. The CPU checks live here, in
// baseline code, so that nothing built for a wider instruction set runs before they pass. A new
// kernel is a file of its own (declared in kernels.h, built by CMakeLists.txt) and one
// entry below.
#include "correction/kernels.h"

#include "correction/normalize.h"

namespace correction {

namespace {

bool always(const cpu_features&) {
  return true;
}

#ifdef DRALVEX_X86_KERNELS
// Each path has a division kind, for every CPU with its instruction set, and before it a
// reciprocal kind for those whose division is slow. Every AVX-512 CPU has fused multiply-adds.
bool has_avx2(const cpu_features& cpu) {
  return cpu.avx2;
}
bool has_avx2_fma_slow_division(const cpu_features& cpu) {
  return cpu.avx2 && cpu.fma && !cpu.fast_division;
}
bool has_avx512(const cpu_features& cpu) {
  return cpu.avx512;
}
bool has_avx512_slow_division(const cpu_features& cpu) {
  return cpu.avx512 && !cpu.fast_division;
}
bool has_avx512_vbmi(const cpu_features& cpu) {
  return cpu.avx512 && cpu.avx512vbmi;
}
bool has_avx512_vbmi_slow_division(const cpu_features& cpu) {
  return cpu.avx512 && cpu.avx512vbmi && !cpu.fast_division;
}
#endif

constexpr kernel_set k_kernels[] = {
#ifdef DRALVEX_X86_KERNELS
    // The VBMI entries differ from the plain AVX-512 ones only in their packed kernels.
    {"avx512vbmi", has_avx512_vbmi_slow_division, avx512::normalize16, avx512::normalize12_vbmi,
     true},
    {"avx512vbmi_div", has_avx512_vbmi, avx512::normalize16_div, avx512::normalize12_vbmi_div,
     false},
    {"avx512", has_avx512_slow_division, avx512::normalize16, avx512::normalize12, true},
    {"avx512_div", has_avx512, avx512::normalize16_div, avx512::normalize12_div, false},
    {"avx2_fma", has_avx2_fma_slow_division, avx2::normalize16_fma, avx2::normalize12_fma, true},
    // Also every AVX2 CPU without FMA3 (some virtual machines hide it).
    {"avx2", has_avx2, avx2::normalize16, avx2::normalize12, false},
#endif
#ifdef DRALVEX_NEON_KERNELS
    // Advanced SIMD with double lanes and fused multiply-adds is part of every AArch64 CPU, and
    // their division is slow.
    {"neon", always, neon::normalize16, neon::normalize12, true},
#endif
    {"scalar", always, scalar::normalize16, scalar::normalize12, false},
};

}  // namespace

cpu_features detect_cpu_features() {
  cpu_features cpu;
#ifdef DRALVEX_X86_KERNELS
  cpu.avx2 = __builtin_cpu_supports("avx2");
  cpu.fma = __builtin_cpu_supports("fma");
  cpu.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  cpu.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  // Measured with normalize_bench: on an AMD EPYC (Zen 4) the division kernels run 1.4x as fast
  // as the reciprocal ones; on an Intel Xeon (Skylake-SP class), whose vdivpd issues every 16
  // cycles, the reciprocal route was 1.3-1.5x as fast as the division.
  cpu.fast_division = __builtin_cpu_is("amd");
#endif
  return cpu;
}

std::span<const kernel_set> all_kernels() {
  return k_kernels;
}

const kernel_set& scalar_kernels() {
  return k_kernels[std::size(k_kernels) - 1];
}

const kernel_set& select_kernels(const cpu_features& cpu) {
  for (const kernel_set& k : k_kernels) {
    if (k.supported(cpu)) return k;
  }
  return scalar_kernels();
}

const kernel_set& select_kernels() {
  static const kernel_set& best = select_kernels(detect_cpu_features());
  return best;
}

bool runs_here(const kernel_set& k) {
  // Either kind of a path runs wherever its instruction sets are.
  static const cpu_features cpu = detect_cpu_features();
  cpu_features slow = cpu, fast = cpu;
  slow.fast_division = false;
  fast.fast_division = true;
  return k.supported(slow) || k.supported(fast);
}

bool reciprocals_needed() {
  return select_kernels().reads_reciprocals;
}

}  // namespace correction
