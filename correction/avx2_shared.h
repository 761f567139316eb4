// What both AVX2 kernel files share: the unpacking of packed 12-bit pixels, the differences
// before the quotient and the end of the rule after it, and the loops around each file's
// 16-pixel step. Included only by files built with -mavx2; everything here has internal linkage, so
// no copy of it can stand in for baseline code.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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
  // Odd words x 16 lose their top nibble; then every word >> 4.
  const __m256i lift = _mm256_set1_epi32(0x00100001);
  return _mm256_srli_epi16(_mm256_mullo_epi16(words, lift), 4);
}

// 16 pixels as four vectors of 4 doubles, in the order the in-lane unpacks of a 256-bit vector of
// 16 samples leave them: v[0] holds pixels 0, 1, 8, 9; v[1] 2, 3, 10, 11; v[2] 4, 5, 12, 13;
// v[3] 6, 7, 14, 15. The kernels work in this order and low16 puts the results back in pixel
// order. On AMD's cores the widening by pmovzx and the conversions vcvtdq2pd, vcvttpd2dq cross
// the 128-bit lanes and take more of the pipes the divider sits on than the division leaves
// free; the unpacks, the bitwise operations and the additions used here do not.
struct pixels16 {
  __m256d v[4];
};

// 2^52 + x, exactly, for each of the 16 u16 lanes x of `w`: x is unpacked under the high word of
// 2^52 (0x43300000), which makes a double whose mantissa holds it.
[[gnu::always_inline]] inline pixels16 biased(__m256i w) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i exponent = _mm256_set1_epi32(0x43300000);
  const __m256i lo = _mm256_unpacklo_epi16(w, zero);  // pixels 0-3 | 8-11 as u32
  const __m256i hi = _mm256_unpackhi_epi16(w, zero);  // 4-7 | 12-15
  return {{_mm256_castsi256_pd(_mm256_unpacklo_epi32(lo, exponent)),
           _mm256_castsi256_pd(_mm256_unpackhi_epi32(lo, exponent)),
           _mm256_castsi256_pd(_mm256_unpacklo_epi32(hi, exponent)),
           _mm256_castsi256_pd(_mm256_unpackhi_epi32(hi, exponent))}};
}

inline __m256i load16(const std::uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The exact differences sample - dark (numerators) and direct - dark (denominators) of the 16
// pixels from `pixel` whose samples are the 16 u16 lanes of `samples`, as doubles: differences of
// two doubles 2^52 + x, exact, as every integer below 2^53 is.
struct differences16 {
  pixels16 numerator, denominator;
};
[[gnu::always_inline]] inline differences16 differences(__m256i samples, const calibration& cal,
                                                        std::size_t pixel) {
  const pixels16 s = biased(samples);
  const pixels16 d = biased(load16(cal.dark + pixel));
  const pixels16 r = biased(load16(cal.direct + pixel));
  differences16 x;
  for (int k = 0; k < 4; ++k) {
    x.numerator.v[k] = _mm256_sub_pd(s.v[k], d.v[k]);
    x.denominator.v[k] = _mm256_sub_pd(r.v[k], d.v[k]);
  }
  return x;
}

// The 16 results of the quotients `q`: x 30000.0, truncated, low 16 bits, in pixel order. The
// truncated value t (|t| < 2^31) plus 1.5 x 2^52 is a double whose low 32 bits hold t in two's
// complement. An infinite or NaN quotient (zero denominator) stays infinite or NaN, whose low
// bits are 0, the rule's 0 (x86's NaN of 0/0 has none set).
[[gnu::always_inline]] inline __m256i low16(const pixels16& q) {
  const __m256d scale = _mm256_set1_pd(normalization_scale);
  const __m256d integer_bias = _mm256_set1_pd(6755399441055744.0);  // 1.5 x 2^52
  const __m256i mask = _mm256_set1_epi64x(0xFFFF);
  __m256i t[4];
  for (int k = 0; k < 4; ++k) {
    const __m256d truncated =
        _mm256_round_pd(_mm256_mul_pd(q.v[k], scale), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    t[k] = _mm256_and_si256(_mm256_castpd_si256(_mm256_add_pd(truncated, integer_bias)), mask);
  }
  // Each 32-bit lane holds a value below 65536, which the unsigned-saturating packs keep; they
  // undo the unpacks of `biased`, lane by lane.
  return _mm256_packus_epi32(_mm256_packus_epi32(t[0], t[1]), _mm256_packus_epi32(t[2], t[3]));
}

// The loops of both AVX2 kernel files around their own step, `step(samples, cal, pixel)`, which
// normalises the 16 pixels from `pixel` whose samples are the 16 u16 lanes of `samples`; the
// tails go through the scalar reference.
template <typename Step>
inline void normalize16_loop(const std::uint16_t* samples, const calibration& cal,
                             std::uint16_t* out, std::size_t n, Step step) {
  // A copy of our own: the vector stores may alias anything, and would have the planes' addresses
  // read again from `cal` for every 16 pixels.
  const calibration planes = cal;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), step(load16(samples + i), planes, i));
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
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + pixel),
                        step(unpack12(packed + j), planes, pixel));
  }
  scalar::normalize12(packed + j, cal.from(pixel), out + pixel, byte_count - j);
}

}  // namespace avx2_shared

}  // namespace
}  // namespace correction
