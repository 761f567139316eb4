// The vector kernels of the normalisation, each in a file of its own built only for the
// processors it is for, with that instruction set's flags. Same contracts as the scalar kernels;
// call them only where the CPU has the instruction set (the checks are in kernels.cpp).
#pragma once

#include "correction/normalize.h"

namespace correction {

#ifdef DRALVEX_X86_KERNELS
// Each path comes in two kinds: with a division per pixel (_div, and AVX2 without a suffix) and
// with the run's reciprocal plane corrected by fused multiply-adds instead.
namespace avx2 {
normalize16_kernel normalize16;
normalize12_kernel normalize12;
// Need FMA3 as well.
normalize16_kernel normalize16_fma;
normalize12_kernel normalize12_fma;
}  // namespace avx2
namespace avx512 {
normalize16_kernel normalize16;
normalize12_kernel normalize12;
normalize16_kernel normalize16_div;
normalize12_kernel normalize12_div;
// Need AVX512-VBMI as well.
normalize12_kernel normalize12_vbmi;
normalize12_kernel normalize12_vbmi_div;
}  // namespace avx512
#endif

#ifdef DRALVEX_NEON_KERNELS
namespace neon {
normalize16_kernel normalize16;
normalize12_kernel normalize12;
}  // namespace neon
#endif

}  // namespace correction
