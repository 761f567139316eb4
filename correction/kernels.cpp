// The table of normalisation kernels and the choice among them. The CPU checks live here, in
// baseline code, so that nothing built for a wider instruction set runs before they pass. A new
// kernel is a file of its own (declared in kernel_paths.h, built by CMakeLists.txt) and one
// entry below.
#include "correction/kernel_paths.h"
#include "correction/normalize.h"

namespace correction {

namespace {

bool always() {
  return true;
}

#ifdef DRALVEX_X86_KERNELS
bool has_avx2() {
  return __builtin_cpu_supports("avx2");
}
bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}
bool has_avx512_vbmi() {
  return has_avx512() && __builtin_cpu_supports("avx512vbmi");
}
#endif

constexpr kernel_set k_kernels[] = {
#ifdef DRALVEX_X86_KERNELS
    // The VBMI entry differs only in its packed kernel.
    {"avx512vbmi", has_avx512_vbmi, avx512::normalize16, avx512::normalize12_vbmi},
    {"avx512", has_avx512, avx512::normalize16, avx512::normalize12},
    {"avx2", has_avx2, avx2::normalize16, avx2::normalize12},
#endif
#ifdef DRALVEX_NEON_KERNELS
    // Advanced SIMD with double lanes is part of every AArch64 CPU.
    {"neon", always, neon::normalize16, neon::normalize12},
#endif
    {"scalar", always, scalar::normalize16, scalar::normalize12},
};

}  // namespace

std::span<const kernel_set> all_kernels() {
  return k_kernels;
}

const kernel_set& scalar_kernels() {
  return k_kernels[std::size(k_kernels) - 1];
}

const kernel_set& select_kernels() {
  static const kernel_set& best = []() -> const kernel_set& {
    for (const kernel_set& k : k_kernels) {
      if (k.supported()) return k;
    }
    return scalar_kernels();
  }();
  return best;
}

}  // namespace correction
