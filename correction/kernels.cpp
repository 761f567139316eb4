// The table of normalisation kernels and the choice among them. The CPU checks live here, in
// baseline code, so that nothing built for a wider instruction set runs before they pass. A new
// kernel is a file of its own (declared in kernels.h, built by CMakeLists.txt) and one
// entry below.
#include "correction/kernels.h"

#include <cstring>

#include "correction/normalize.h"
#ifdef DRALVEX_X86_KERNELS
#include <cpuid.h>
#endif

namespace correction {

namespace {

bool always(const cpu_features&) {
  return true;
}

#ifdef DRALVEX_X86_KERNELS
bool has_avx2(const cpu_features& cpu) {
  return cpu.avx2;
}
bool has_avx2_fma(const cpu_features& cpu) {
  return cpu.avx2 && cpu.fma;
}
// Every AVX-512 CPU has fused multiply-adds.
bool has_avx512(const cpu_features& cpu) {
  return cpu.avx512;
}
bool has_avx512_vbmi(const cpu_features& cpu) {
  return cpu.avx512 && cpu.avx512vbmi;
}
#endif

using enum kernel_kind;

// Best first: within a path the reciprocal kind before the division kind, which selection takes
// only where the division is slow.
constexpr kernel_set k_kernels[] = {
#ifdef DRALVEX_X86_KERNELS
    // The VBMI entries differ from the plain AVX-512 ones only in their packed kernels.
    {"avx512vbmi_rcp", "AVX-512 VBMI", reciprocal, has_avx512_vbmi, avx512::normalize16_rcp,
     avx512::normalize12_vbmi_rcp},
    {"avx512vbmi_div", "AVX-512 VBMI", division, has_avx512_vbmi, avx512::normalize16_div,
     avx512::normalize12_vbmi_div},
    {"avx512_rcp", "AVX-512", reciprocal, has_avx512, avx512::normalize16_rcp,
     avx512::normalize12_rcp},
    {"avx512_div", "AVX-512", division, has_avx512, avx512::normalize16_div,
     avx512::normalize12_div},
    {"avx2_rcp", "AVX2 FMA3", reciprocal, has_avx2_fma, avx2_fma::normalize16_rcp,
     avx2_fma::normalize12_rcp},
    // Also every AVX2 CPU without FMA3 (some virtual machines hide it).
    {"avx2_div", "AVX2", division, has_avx2, avx2::normalize16_div, avx2::normalize12_div},
#endif
#ifdef DRALVEX_NEON_KERNELS
    // Advanced SIMD with double lanes and fused multiply-adds is part of every AArch64 CPU, and
    // their division is slow.
    {"neon_rcp", "NEON", reciprocal, always, neon::normalize16_rcp, neon::normalize12_rcp},
#endif
    {"scalar", "none", division, always, scalar::normalize16, scalar::normalize12},
};

}  // namespace

bool divides_fast(const char* cpuid_vendor) {
  // On AMD's cores the dividers beat the reciprocal route: normalize_bench's avx2_div against
  // avx2_rcp in docs/performance.md's table of kernels, which names its machine. Elsewhere the
  // reciprocal route: an Intel Xeon of the Skylake-SP kind issues one 8-lane vdivpd every 16
  // cycles by Intel's tables (no such machine was at hand to measure).
  return std::strcmp(cpuid_vendor, "AuthenticAMD") == 0;
}

cpu_features detect_cpu_features() {
  cpu_features cpu;
#ifdef DRALVEX_X86_KERNELS
  cpu.avx2 = __builtin_cpu_supports("avx2");
  cpu.fma = __builtin_cpu_supports("fma");
  cpu.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  cpu.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  char vendor[13] = {};
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
  }
  cpu.fast_division = divides_fast(vendor);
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
    if (k.runs_on(cpu) && (k.kind == kernel_kind::division || !cpu.fast_division)) return k;
  }
  return scalar_kernels();
}

const kernel_set& select_kernels() {
  static const kernel_set& best = select_kernels(detect_cpu_features());
  return best;
}

bool runs_here(const kernel_set& k) {
  static const cpu_features cpu = detect_cpu_features();
  return k.runs_on(cpu);
}

bool reciprocals_needed() {
  return select_kernels().reads_reciprocals();
}

}  // namespace correction
