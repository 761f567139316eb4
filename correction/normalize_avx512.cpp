// AVX-512 path of the normalisation: 8 doubles per vector (zmm), 16 pixels per step, a reciprocal
// corrected by fused multiply-adds in place of the division, with a packed 12-bit variant for
// CPUs that also have AVX512-VBMI.
//
// Built with -mavx512f -mavx512bw -mavx512vl -mavx512dq and entered only after a CPU check. Like
// the AVX2 file it calls no inline function or template shared with baseline code; tails go through
// the out-of-line scalar functions.
#include <immintrin.h>

#include "correction/kernels.h"
#include "correction/normalize.h"

namespace correction::avx512 {
namespace {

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
// the exact difference without int32 widening and conversions. Truncated to int64 instead of
// int32, every result keeps the same low 16 bits, since every finite result lies within
// +-65535 x 30000, and an infinite or NaN one gives 0x8000000000000000, low bits 0.
// `v` holds the 8 sample values, one in each 64-bit lane.
template <bool divide>
inline __m128i normalize8_lanes(__m512i v, const calibration& cal, std::size_t pixel) {
  const __m512i two52 = _mm512_set1_epi64(0x4330000000000000);
  const auto as_double = [two52](const std::uint16_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm512_castsi512_pd(_mm512_or_si512(_mm512_cvtepu16_epi64(w), two52));
  };
  const __m512d s = _mm512_castsi512_pd(_mm512_or_si512(v, two52));
  const __m512d d = as_double(cal.dark + pixel);
  const __m512d n = _mm512_sub_pd(s, d);
  const __m512d m = _mm512_sub_pd(as_double(cal.direct + pixel), d);
  __m512d q;
  if constexpr (divide) {
    q = _mm512_div_pd(n, m);
  } else {
    // The float reciprocal refined once: y = y0 + y0 (1 - m y0), then the quotient corrected
    // by its exact remainder, q = q0 + (n - q0 m) y, which is n / m correctly rounded (see
    // reciprocal_plane). m = 0: y0 is infinite, 1 - 0 x inf is NaN, and so is q.
    const __m512d y0 = _mm512_cvtps_pd(_mm256_loadu_ps(cal.reciprocal + pixel));
    const __m512d y = _mm512_fmadd_pd(y0, _mm512_fnmadd_pd(m, y0, _mm512_set1_pd(1.0)), y0);
    const __m512d q0 = _mm512_mul_pd(n, y);
    q = _mm512_fmadd_pd(_mm512_fnmadd_pd(q0, m, n), y, q0);
  }
  const __m512i t = _mm512_cvttpd_epi64(_mm512_mul_pd(q, _mm512_set1_pd(normalization_scale)));
  return _mm512_cvtepi64_epi16(t);
}

template <bool divide>
inline __m128i normalize8_samples(const std::uint16_t* samples, const calibration& cal,
                                  std::size_t pixel) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + pixel));
  return normalize8_lanes<divide>(_mm512_cvtepu16_epi64(v), cal, pixel);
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

template <bool divide>
void normalize16_with(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                      std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i lo = normalize8_samples<divide>(samples, cal, i);
    const __m128i hi = normalize8_samples<divide>(samples, cal, i + 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
  }
  scalar::normalize16(samples + i, cal.from(i), out + i, n - i);
}

template <bool divide>
__attribute__((target("avx512vbmi"))) void normalize12_vbmi_with(const unsigned char* packed,
                                                                 const calibration& cal,
                                                                 std::uint16_t* out,
                                                                 std::size_t byte_count) {
  std::size_t j = 0;
  std::size_t pixel = 0;
  for (; j + 24 <= byte_count; j += 24, pixel += 16) {
    // Exactly the 24 bytes: masked-off bytes are never read, so nothing past the buffer is.
    const __m512i raw = _mm512_maskz_loadu_epi8(0xFFFFFF, packed + j);
    const __m128i lo = normalize8_lanes<divide>(unpack8_vbmi(raw, 0), cal, pixel);
    const __m128i hi = normalize8_lanes<divide>(unpack8_vbmi(raw, 1), cal, pixel + 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + pixel),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
  }
  scalar::normalize12(packed + j, cal.from(pixel), out + pixel, byte_count - j);
}

template <bool divide>
void normalize12_with(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                      std::size_t byte_count) {
  std::size_t j = 0;
  std::size_t pixel = 0;
  for (; j + 24 <= byte_count; j += 24, pixel += 16) {
    const __m512i values = unpack12(packed + j);
    const __m128i lo =
        normalize8_lanes<divide>(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(values)), cal, pixel);
    const __m128i hi = normalize8_lanes<divide>(
        _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(values, 1)), cal, pixel + 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + pixel),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
  }
  scalar::normalize12(packed + j, cal.from(pixel), out + pixel, byte_count - j);
}

}  // namespace

void normalize16_rcp(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                     std::size_t n) {
  normalize16_with<false>(samples, cal, out, n);
}

void normalize12_vbmi_rcp(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                          std::size_t byte_count) {
  normalize12_vbmi_with<false>(packed, cal, out, byte_count);
}

void normalize16_div(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                     std::size_t n) {
  normalize16_with<true>(samples, cal, out, n);
}

void normalize12_vbmi_div(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                          std::size_t byte_count) {
  normalize12_vbmi_with<true>(packed, cal, out, byte_count);
}

void normalize12_rcp(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                     std::size_t byte_count) {
  normalize12_with<false>(packed, cal, out, byte_count);
}

void normalize12_div(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                     std::size_t byte_count) {
  normalize12_with<true>(packed, cal, out, byte_count);
}

}  // namespace correction::avx512
