// AVX2 path of the normalisation for CPUs with FMA3: 4 doubles per vector, 16 pixels per step, a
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
[[gnu::always_inline]] inline __m256d quotient4(__m256d n, __m256d m, __m128 y0_float) {
  const __m256d y0 = _mm256_cvtps_pd(y0_float);
  const __m256d y = _mm256_fmadd_pd(y0, _mm256_fnmadd_pd(m, y0, _mm256_set1_pd(1.0)), y0);
  const __m256d q0 = _mm256_mul_pd(n, y);
  return _mm256_fmadd_pd(_mm256_fnmadd_pd(q0, m, n), y, q0);
}

// Normalises the 16 pixels from `pixel` whose samples are the 16 u16 lanes of `samples`.
[[gnu::always_inline]] inline __m256i normalize16(__m256i samples, const calibration& cal,
                                                  std::size_t pixel) {
  const avx2_shared::differences16 x = avx2_shared::differences(samples, cal, pixel);
  // The reciprocals in the order of the differences (pixels16): pairs of floats taken from
  // pixels 0-7 and 8-15 by in-lane unpacks.
  const __m256d r0 = _mm256_castps_pd(_mm256_loadu_ps(cal.reciprocal + pixel));
  const __m256d r1 = _mm256_castps_pd(_mm256_loadu_ps(cal.reciprocal + pixel + 8));
  const __m256 lo = _mm256_castpd_ps(_mm256_unpacklo_pd(r0, r1));  // 0,1,8,9 | 4,5,12,13
  const __m256 hi = _mm256_castpd_ps(_mm256_unpackhi_pd(r0, r1));  // 2,3,10,11 | 6,7,14,15
  const __m128 y0[4] = {_mm256_castps256_ps128(lo), _mm256_castps256_ps128(hi),
                        _mm256_extractf128_ps(lo, 1), _mm256_extractf128_ps(hi, 1)};
  avx2_shared::pixels16 q;
  for (int k = 0; k < 4; ++k) q.v[k] = quotient4(x.numerator.v[k], x.denominator.v[k], y0[k]);
  return avx2_shared::low16(q);
}

}  // namespace

void normalize16_rcp(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                     std::size_t n) {
  avx2_shared::normalize16_loop(samples, cal, out, n, normalize16);
}

void normalize12_rcp(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                     std::size_t byte_count) {
  avx2_shared::normalize12_loop(packed, cal, out, byte_count, normalize16);
}

}  // namespace correction::avx2_fma
