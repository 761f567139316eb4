// AVX2 path of the normalisation for CPUs with FMA3: 4 doubles per vector, 8 pixels per step, a
// reciprocal corrected by fused multiply-adds in place of the division (see reciprocal_plane).
//
// Built with -mavx2 -mfma and entered only after a CPU check; like every vector file it shares
// no inline function or template with baseline code, and its tails go through the out-of-line
// scalar functions.
#include <immintrin.h>

#include "correction/avx2_shared.h"
#include "correction/kernels.h"
#include "correction/normalize.h"

namespace correction::avx2_fma {
namespace {

// n / m correctly rounded for 4 lanes, from the float reciprocal y0 of m: refined once,
// y = y0 + y0 (1 - m y0), then q0 = n y corrected by its exact remainder, q0 + (n - q0 m) y.
// m = 0: y0 is infinite, 1 - 0 x inf is NaN, and so is the quotient.
inline __m256d quotient4(__m256d n, __m256d m, const float* reciprocal) {
  const __m256d y0 = _mm256_cvtps_pd(_mm_loadu_ps(reciprocal));
  const __m256d y = _mm256_fmadd_pd(y0, _mm256_fnmadd_pd(m, y0, _mm256_set1_pd(1.0)), y0);
  const __m256d q0 = _mm256_mul_pd(n, y);
  return _mm256_fmadd_pd(_mm256_fnmadd_pd(q0, m, n), y, q0);
}

// Normalises 8 pixels whose samples are the 8 u16 lanes of `samples`.
inline __m128i normalize8(__m128i samples, const calibration& cal, std::size_t pixel) {
  const avx2_shared::differences8 x = avx2_shared::differences(samples, cal, pixel);
  const __m256d q_lo = quotient4(x.numerator_lo, x.denominator_lo, cal.reciprocal + pixel);
  const __m256d q_hi = quotient4(x.numerator_hi, x.denominator_hi, cal.reciprocal + pixel + 4);
  return avx2_shared::scaled_low16(q_lo, q_hi);
}

}  // namespace

void normalize16_rcp(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                     std::size_t n) {
  avx2_shared::normalize16_loop(samples, cal, out, n, normalize8);
}

void normalize12_rcp(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                     std::size_t byte_count) {
  avx2_shared::normalize12_loop(packed, cal, out, byte_count, normalize8);
}

}  // namespace correction::avx2_fma
