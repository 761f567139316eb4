// AVX-512 path of the normalisation: 8 doubles per division (zmm), 16 pixels per step.
//
// Built with -mavx512f -mavx512bw -mavx512vl and entered only after a CPU check. Like the AVX2
// file it calls no inline function or template shared with baseline code; tails go through the
// out-of-line scalar functions.
#include <immintrin.h>

#include "correction/normalize.h"

namespace correction::avx512 {
namespace {

// Normalises 16 pixels whose samples are the 16 u16 lanes of `samples`.
inline __m256i normalize16_lanes(__m256i samples, const std::uint16_t* dark,
                                 const std::uint16_t* direct) {
  const __m512i s = _mm512_cvtepu16_epi32(samples);
  const __m512i d =
      _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dark)));
  const __m512i r =
      _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(direct)));
  // Exact integer differences, then the same double operations as normalize_pixel.
  const __m512i num = _mm512_sub_epi32(s, d);
  const __m512i den = _mm512_sub_epi32(r, d);
  const __m512d scale = _mm512_set1_pd(normalization_scale);
  const __m512d q_lo = _mm512_div_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(num)),
                                     _mm512_cvtepi32_pd(_mm512_castsi512_si256(den)));
  const __m512d q_hi = _mm512_div_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(num, 1)),
                                     _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(den, 1)));
  // A zero denominator makes the quotient infinite or NaN; truncation then yields 0x80000000,
  // whose low 16 bits are the 0 the rule asks for.
  const __m256i t_lo = _mm512_cvttpd_epi32(_mm512_mul_pd(q_lo, scale));
  const __m256i t_hi = _mm512_cvttpd_epi32(_mm512_mul_pd(q_hi, scale));
  // vpmovdw keeps the low 16 bits of each int32: the store modulo 65536.
  return _mm512_cvtepi32_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(t_lo), t_hi, 1));
}

// Spreads the 12 packed bytes of each 128-bit lane into 8 u16 words, in pixel order:
// even pixels take (b0 << 8 | b1) >> 4, odd pixels (b1 << 8 | b2) & 0xFFF.
inline __m512i unpack12(__m512i bytes) {
  const __m512i order = _mm512_broadcast_i32x4(
      _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m512i words = _mm512_shuffle_epi8(bytes, order);
  const __m512i even = _mm512_srli_epi16(words, 4);
  const __m512i odd = _mm512_and_si512(words, _mm512_set1_epi16(0x0FFF));
  return _mm512_mask_blend_epi16(0xAAAAAAAA, even, odd);
}

inline __m128i load12(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

void normalize16(const std::uint16_t* samples, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        normalize16_lanes(s, dark + i, direct + i));
  }
  scalar::normalize16(samples + i, dark + i, direct + i, out + i, n - i);
}

void normalize12(const unsigned char* packed, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t byte_count) {
  std::size_t j = 0;
  std::size_t pixel = 0;
  // 32 pixels from 48 bytes per step, one 12-byte group per 128-bit lane; the last 16-byte load
  // reaches 4 bytes past the 48, so the loop stops while those still lie inside the buffer.
  for (; j + 52 <= byte_count; j += 48, pixel += 32) {
    const unsigned char* p = packed + j;
    __m512i bytes = _mm512_castsi128_si512(load12(p));
    bytes = _mm512_inserti32x4(bytes, load12(p + 12), 1);
    bytes = _mm512_inserti32x4(bytes, load12(p + 24), 2);
    bytes = _mm512_inserti32x4(bytes, load12(p + 36), 3);
    const __m512i values = unpack12(bytes);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + pixel),
        normalize16_lanes(_mm512_castsi512_si256(values), dark + pixel, direct + pixel));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + pixel + 16),
                        normalize16_lanes(_mm512_extracti64x4_epi64(values, 1), dark + pixel + 16,
                                          direct + pixel + 16));
  }
  scalar::normalize12(packed + j, dark + pixel, direct + pixel, out + pixel, byte_count - j);
}

}  // namespace correction::avx512

