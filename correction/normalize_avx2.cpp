// AVX2 path of the normalisation with a division: 4 doubles per division, 8 pixels per step. For
// AVX2 CPUs without FMA3; the others take normalize_avx2_fma.cpp.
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

// Normalises 8 pixels whose samples are the 8 u16 lanes of `samples`, from pixel `pixel`.
inline __m128i normalize8(__m128i samples, const calibration& cal, std::size_t pixel) {
  // Exact integer differences, then the same double operations as normalize_pixel.
  const avx2_shared::differences8 x = avx2_shared::differences(samples, cal, pixel);
  const __m256d q_lo = _mm256_div_pd(x.numerator_lo, x.denominator_lo);
  const __m256d q_hi = _mm256_div_pd(x.numerator_hi, x.denominator_hi);
  return avx2_shared::scaled_low16(q_lo, q_hi);
}

}  // namespace

void normalize16_div(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                     std::size_t n) {
  avx2_shared::normalize16_loop(samples, cal, out, n, normalize8);
}

void normalize12_div(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                     std::size_t byte_count) {
  avx2_shared::normalize12_loop(packed, cal, out, byte_count, normalize8);
}

}  // namespace correction::avx2
