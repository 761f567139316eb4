// What both AVX2 kernel files share: the unpacking of packed 12-bit pixels, the differences
// before the quotient and the end of the rule after it, and the loops around each file's 8-pixel
// step. Included only by files built with -mavx2; everything here has internal linkage, so no copy
// of it can stand in for baseline code.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "correction/kernels.h"

namespace correction {
namespace {
namespace avx2_shared {

// unpack12 reads this many bytes from where it starts: 24 of 16 pixels and 4 more.
constexpr std::size_t group_reach = 28;

// The 16 pixels of the 24 packed bytes at `p`, in pixel order, as u16 words: even pixels take
// (b0 << 8 | b1) >> 4, odd pixels (b1 << 8 | b2) & 0xFFF. Each 128-bit lane spreads its 12 bytes;
// the second 16-byte load reaches 4 bytes past the groups (group_reach).
inline __m256i unpack12(const unsigned char* p) {
  const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12),
                                            reinterpret_cast<const __m128i*>(p));
  const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2,
                                         1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i words = _mm256_shuffle_epi8(bytes, order);
  const __m256i even = _mm256_srli_epi16(words, 4);
  const __m256i odd = _mm256_and_si256(words, _mm256_set1_epi16(0x0FFF));
  return _mm256_blend_epi16(even, odd, 0xAA);
}

// The exact differences sample - dark (numerators) and direct - dark (denominators) of the 8
// pixels from `pixel` whose samples are the 8 u16 lanes of `samples`, exactly converted to double:
// pixels 0-3 in the _lo halves, 4-7 in the _hi ones.
struct differences8 {
  __m256d numerator_lo, denominator_lo, numerator_hi, denominator_hi;
};
inline differences8 differences(__m128i samples, const calibration& cal, std::size_t pixel) {
  const __m256i s = _mm256_cvtepu16_epi32(samples);
  const __m256i d =
      _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cal.dark + pixel)));
  const __m256i r =
      _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cal.direct + pixel)));
  const __m256i num = _mm256_sub_epi32(s, d);
  const __m256i den = _mm256_sub_epi32(r, d);
  return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(num)),
          _mm256_cvtepi32_pd(_mm256_castsi256_si128(den)),
          _mm256_cvtepi32_pd(_mm256_extracti128_si256(num, 1)),
          _mm256_cvtepi32_pd(_mm256_extracti128_si256(den, 1))};
}

// The 8 results of quotients q_lo (pixels 0-3) and q_hi (4-7): x 30000.0, truncated, low 16
// bits. An infinite or NaN quotient (zero denominator) truncates to 0x80000000, whose low 16 bits
// are the rule's 0.
inline __m128i scaled_low16(__m256d q_lo, __m256d q_hi) {
  const __m256d scale = _mm256_set1_pd(normalization_scale);
  const __m128i t_lo = _mm256_cvttpd_epi32(_mm256_mul_pd(q_lo, scale));
  const __m128i t_hi = _mm256_cvttpd_epi32(_mm256_mul_pd(q_hi, scale));
  // Masked to 0..65535, the values pass the unsigned-saturating pack unchanged.
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  return _mm_packus_epi32(_mm_and_si128(t_lo, low16), _mm_and_si128(t_hi, low16));
}

// The loops of both AVX2 kernel files around their own step, `step(samples, cal, pixel)`, which
// normalises the 8 pixels from `pixel` whose samples are the 8 u16 lanes of `samples`; the tails
// go through the scalar reference.
template <typename Step>
inline void normalize16_loop(const std::uint16_t* samples, const calibration& cal,
                             std::uint16_t* out, std::size_t n, Step step) {
  // A copy of our own: the vector stores may alias anything, and would have the planes' addresses
  // read again from `cal` for every 8 pixels.
  const calibration planes = cal;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), step(s, planes, i));
  }
  scalar::normalize16(samples + i, cal.from(i), out + i, n - i);
}

template <typename Step>
inline void normalize12_loop(const unsigned char* packed, const calibration& cal,
                             std::uint16_t* out, std::size_t byte_count, Step step) {
  const calibration planes = cal;
  std::size_t j = 0;
  std::size_t pixel = 0;
  for (; j + group_reach <= byte_count; j += 24, pixel += 16) {
    const __m256i values = unpack12(packed + j);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pixel),
                     step(_mm256_castsi256_si128(values), planes, pixel));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pixel + 8),
                     step(_mm256_extracti128_si256(values, 1), planes, pixel + 8));
  }
  scalar::normalize12(packed + j, cal.from(pixel), out + pixel, byte_count - j);
}

}  // namespace avx2_shared

}  // namespace
}  // namespace correction
