// AVX2 path of the normalisation: 4 doubles per division, 8 pixels per step.
//
// This file is built with -mavx2 and entered only after a CPU check. It must not instantiate
// inline functions or templates that baseline code also uses (the linker keeps one copy, which
// could then be this file's AVX2 code), so tails go through the out-of-line scalar functions.
#include <immintrin.h>

#include "correction/kernel_paths.h"
#include "correction/normalize.h"

namespace correction::avx2 {
namespace {

// Normalises 8 pixels whose samples are the 8 u16 lanes of `samples`.
inline __m128i normalize8(__m128i samples, const std::uint16_t* dark, const std::uint16_t* direct) {
  const __m256i s = _mm256_cvtepu16_epi32(samples);
  const __m256i d = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dark)));
  const __m256i r =
      _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(direct)));
  // Exact integer differences, then the same double operations as normalize_pixel.
  const __m256i num = _mm256_sub_epi32(s, d);
  const __m256i den = _mm256_sub_epi32(r, d);
  const __m256d scale = _mm256_set1_pd(normalization_scale);
  const __m256d q_lo = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(num)),
                                     _mm256_cvtepi32_pd(_mm256_castsi256_si128(den)));
  const __m256d q_hi = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(num, 1)),
                                     _mm256_cvtepi32_pd(_mm256_extracti128_si256(den, 1)));
  // A zero denominator makes the quotient infinite or NaN; truncation then yields 0x80000000,
  // whose low 16 bits are the 0 the rule asks for.
  const __m128i t_lo = _mm256_cvttpd_epi32(_mm256_mul_pd(q_lo, scale));
  const __m128i t_hi = _mm256_cvttpd_epi32(_mm256_mul_pd(q_hi, scale));
  // Keep the low 16 bits of each int32: masked values are 0..65535, so the unsigned-saturating
  // pack passes them unchanged.
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  return _mm_packus_epi32(_mm_and_si128(t_lo, low16), _mm_and_si128(t_hi, low16));
}

// Spreads the 12 packed bytes of each 128-bit lane into 8 u16 words, in pixel order:
// even pixels take (b0 << 8 | b1) >> 4, odd pixels (b1 << 8 | b2) & 0xFFF.
inline __m256i unpack12(__m256i bytes) {
  const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2,
                                         1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i words = _mm256_shuffle_epi8(bytes, order);
  const __m256i even = _mm256_srli_epi16(words, 4);
  const __m256i odd = _mm256_and_si256(words, _mm256_set1_epi16(0x0FFF));
  return _mm256_blend_epi16(even, odd, 0xAA);
}

}  // namespace

void normalize16(const std::uint16_t* samples, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), normalize8(s, dark + i, direct + i));
  }
  scalar::normalize16(samples + i, dark + i, direct + i, out + i, n - i);
}

void normalize12(const unsigned char* packed, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t byte_count) {
  std::size_t j = 0;
  std::size_t pixel = 0;
  // 16 pixels from 24 bytes per step; the second 16-byte load reaches 4 bytes past the group,
  // so the loop stops while those bytes still lie inside the buffer.
  for (; j + 28 <= byte_count; j += 24, pixel += 16) {
    const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(packed + j + 12),
                                              reinterpret_cast<const __m128i*>(packed + j));
    const __m256i values = unpack12(bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pixel),
                     normalize8(_mm256_castsi256_si128(values), dark + pixel, direct + pixel));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + pixel + 8),
        normalize8(_mm256_extracti128_si256(values, 1), dark + pixel + 8, direct + pixel + 8));
  }
  scalar::normalize12(packed + j, dark + pixel, direct + pixel, out + pixel, byte_count - j);
}

}  // namespace correction::avx2
