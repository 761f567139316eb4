// AVX-512 path of the normalisation: 8 doubles per division (zmm), 16 pixels per step, with a
// packed 12-bit variant for CPUs that also have AVX512-VBMI.
//
// Built with -mavx512f -mavx512bw -mavx512vl -mavx512dq and entered only after a CPU check. Like
// the AVX2 file it calls no inline function or template shared with baseline code; tails go through
// the out-of-line scalar functions.
#include <immintrin.h>

#include "correction/kernel_paths.h"
#include "correction/normalize.h"

namespace correction::avx512 {
namespace {

// Normalises 16 pixels whose samples are the 16 int32 lanes of `s`.
inline __m256i normalize16_lanes(__m512i s, const std::uint16_t* dark,
                                 const std::uint16_t* direct) {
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

// Unpacks the 16 pixels of 24 packed bytes straight into int32 lanes. The masked load reads
// exactly those 24 bytes (masked-off lanes are never touched, so nothing past the buffer is
// read); vpermd gives each 128-bit lane the 8 bytes around its two groups; the byte shuffle
// builds (b0 << 8 | b1) for even pixels and (b1 << 8 | b2) for odd ones, which a shift by 4
// (even) and the 12-bit mask turn into the values.
inline __m512i unpack12(const unsigned char* p) {
  const __m512i raw = _mm512_maskz_loadu_epi32(0x003F, p);
  const __m512i spread = _mm512_setr_epi32(0, 1, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 4, 5, 0, 0);
  // Lanes 0 and 2 hold their groups at byte 0 of the lane, lanes 1 and 3 at byte 2.
  const __m128i at0 = _mm_setr_epi8(1, 0, -1, -1, 2, 1, -1, -1, 4, 3, -1, -1, 5, 4, -1, -1);
  const __m128i at2 = _mm_setr_epi8(3, 2, -1, -1, 4, 3, -1, -1, 6, 5, -1, -1, 7, 6, -1, -1);
  const __m512i order = _mm512_inserti32x4(
      _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(at0), at2, 1), at0, 2), at2, 3);
  const __m512i pairs = _mm512_shuffle_epi8(_mm512_permutexvar_epi32(spread, raw), order);
  const __m512i shifts = _mm512_setr_epi32(4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0);
  return _mm512_and_si512(_mm512_srlv_epi32(pairs, shifts), _mm512_set1_epi32(0x0FFF));
}

// Normalises 8 pixels of 16-bit samples in 64-bit lanes. A sample v zero-extended into a lane
// and or-ed with the bits of 2^52 reads as the double 2^52 + v, so one double subtraction gives
// the exact difference, saving the int32 widening and conversions of the path above (measured
// about 10% faster here). The results are the same: the differences are the same doubles, and
// truncated to int64 instead of int32 they keep the same low 16 bits, since every finite result
// lies within +-65535 x 30000, and an infinite or NaN one gives 0x8000000000000000, low bits 0.
// `v` holds the 8 sample values, one in each 64-bit lane.
inline __m128i normalize8_lanes(__m512i v, const std::uint16_t* dark, const std::uint16_t* direct) {
  const __m512i two52 = _mm512_set1_epi64(0x4330000000000000);
  const auto as_double = [two52](const std::uint16_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm512_castsi512_pd(_mm512_or_si512(_mm512_cvtepu16_epi64(w), two52));
  };
  const __m512d s = _mm512_castsi512_pd(_mm512_or_si512(v, two52));
  const __m512d d = as_double(dark);
  const __m512d r = as_double(direct);
  const __m512d q = _mm512_div_pd(_mm512_sub_pd(s, d), _mm512_sub_pd(r, d));
  const __m512i t = _mm512_cvttpd_epi64(_mm512_mul_pd(q, _mm512_set1_pd(normalization_scale)));
  return _mm512_cvtepi64_epi16(t);
}

inline __m128i normalize8_samples(const std::uint16_t* samples, const std::uint16_t* dark,
                                  const std::uint16_t* direct) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
  return normalize8_lanes(_mm512_cvtepu16_epi64(v), dark, direct);
}

// Byte permutes that bring, for pixels 0-7 and 8-15 of 24 packed bytes, each pixel's two bytes
// into the low bytes of its 64-bit lane: (b0 << 8 | b1) for even pixels, (b1 << 8 | b2) for odd.
struct packed_order {
  alignas(64) unsigned char bytes[2][64];
  constexpr packed_order() : bytes{} {
    for (int half = 0; half < 2; ++half) {
      for (int k = 0; k < 8; ++k) {
        const int group = 3 * (4 * half + k / 2);
        bytes[half][8 * k] = static_cast<unsigned char>(group + (k % 2 == 0 ? 1 : 2));
        bytes[half][8 * k + 1] = static_cast<unsigned char>(group + (k % 2 == 0 ? 0 : 1));
      }
    }
  }
};
constexpr packed_order packed_orders;

// The 8 pixels of one half of 24 packed bytes, each in its 64-bit lane: a shift by 4 (even
// pixels) and the 12-bit mask finish what the byte permute began.
__attribute__((target("avx512vbmi"))) inline __m512i unpack8_vbmi(__m512i raw, int half) {
  const __m512i order = _mm512_load_si512(packed_orders.bytes[half]);
  const __m512i pairs = _mm512_maskz_permutexvar_epi8(0x0303030303030303ull, order, raw);
  const __m512i shifts = _mm512_setr_epi64(4, 0, 4, 0, 4, 0, 4, 0);
  return _mm512_and_si512(_mm512_srlv_epi64(pairs, shifts), _mm512_set1_epi64(0x0FFF));
}

}  // namespace

void normalize16(const std::uint16_t* samples, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i lo = normalize8_samples(samples + i, dark + i, direct + i);
    const __m128i hi = normalize8_samples(samples + i + 8, dark + i + 8, direct + i + 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
  }
  scalar::normalize16(samples + i, dark + i, direct + i, out + i, n - i);
}

__attribute__((target("avx512vbmi"))) void normalize12_vbmi(const unsigned char* packed,
                                                            const std::uint16_t* dark,
                                                            const std::uint16_t* direct,
                                                            std::uint16_t* out,
                                                            std::size_t byte_count) {
  std::size_t j = 0;
  std::size_t pixel = 0;
  for (; j + 24 <= byte_count; j += 24, pixel += 16) {
    // Exactly the 24 bytes: masked-off bytes are never read, so nothing past the buffer is.
    const __m512i raw = _mm512_maskz_loadu_epi8(0xFFFFFF, packed + j);
    const __m128i lo = normalize8_lanes(unpack8_vbmi(raw, 0), dark + pixel, direct + pixel);
    const __m128i hi = normalize8_lanes(unpack8_vbmi(raw, 1), dark + pixel + 8, direct + pixel + 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + pixel),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
  }
  scalar::normalize12(packed + j, dark + pixel, direct + pixel, out + pixel, byte_count - j);
}

void normalize12(const unsigned char* packed, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t byte_count) {
  std::size_t j = 0;
  std::size_t pixel = 0;
  for (; j + 24 <= byte_count; j += 24, pixel += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + pixel),
                        normalize16_lanes(unpack12(packed + j), dark + pixel, direct + pixel));
  }
  scalar::normalize12(packed + j, dark + pixel, direct + pixel, out + pixel, byte_count - j);
}

}  // namespace correction::avx512
