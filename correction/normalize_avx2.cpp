// AVX2 path of the normalisation with a division: 4 doubles per division, 16 pixels per step. For
// AMD's CPUs, whose dividers beat the reciprocal route, and AVX2 CPUs without FMA3; the others
// take normalize_avx2_fma.cpp.
//
// This file is built with -mavx2 and entered only after a CPU check. It must not instantiate
// inline functions or templates that baseline code also uses (the linker keeps one copy, which
// could then be this file's AVX2 code), so tails go through the out-of-line scalar functions.
#include <immintrin.h>

#include "correction/avx2_shared.h"
#include "correction/kernels.h"
#include "correction/normalize.h"

namespace correction::avx2 {
namespace {

// Normalises the 16 pixels from `pixel` whose samples are the 16 u16 lanes of `samples`.
[[gnu::always_inline]] inline __m256i normalize16(__m256i samples, const calibration& cal,
                                                  std::size_t pixel) {
  // Exact integer differences, then the same double operations as normalize_pixel.
  const avx2_shared::differences16 x = avx2_shared::differences(samples, cal, pixel);
  avx2_shared::pixels16 q;
  for (int k = 0; k < 4; ++k) q.v[k] = _mm256_div_pd(x.numerator.v[k], x.denominator.v[k]);
  return avx2_shared::low16(q);
}

}  // namespace

void normalize16_div(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                     std::size_t n) {
  avx2_shared::normalize16_loop(samples, cal, out, n, normalize16);
}

void normalize12_div(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                     std::size_t byte_count) {
  avx2_shared::normalize12_loop(packed, cal, out, byte_count, normalize16);
}

}  // namespace correction::avx2
