// The vector kernels of the normalisation, each in a file of its own built only for the
// processors it is for, with that instruction set's flags. Same contracts as the scalar kernels;
// call them only where the CPU has the instruction set (the checks are in kernels.cpp).
#pragma once

#include "correction/normalize.h"

namespace correction {

#ifdef DRALVEX_X86_KERNELS
namespace avx2 {
normalize16_kernel normalize16;
normalize12_kernel normalize12;
}  // namespace avx2
namespace avx512 {
normalize16_kernel normalize16;
normalize12_kernel normalize12;
// Needs AVX512-VBMI as well.
normalize12_kernel normalize12_vbmi;
}  // namespace avx512
#endif

#ifdef DRALVEX_NEON_KERNELS
namespace neon {
normalize16_kernel normalize16;
normalize12_kernel normalize12;
}  // namespace neon
#endif

}  // namespace correction
