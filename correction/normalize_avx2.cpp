// AVX2 path of the normalisation with a division: 4 doubles per division, 8 pixels per step. For
// AVX2 CPUs without FMA3; the others take normalize_avx2_fma.cpp.
//
// This file is built with -mavx2 and entered only after a CPU check. It must not instantiate
// inline functions or templates that baseline code also uses (the linker keeps one copy, which
// could then be this file's AVX2 code), so tails go through the out-of-line scalar functions.
#include <immintrin.h>

#include "correction/avx2_unpack.h"
#include "correction/kernels.h"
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
  const __m256d q_lo = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(num)),
                                     _mm256_cvtepi32_pd(_mm256_castsi256_si128(den)));
  const __m256d q_hi = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(num, 1)),
                                     _mm256_cvtepi32_pd(_mm256_extracti128_si256(den, 1)));
  return avx2_unpack::scaled_low16(q_lo, q_hi);
}

}  // namespace

void normalize16_div(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                     std::size_t n) {
  const std::uint16_t* dark = cal.dark;
  const std::uint16_t* direct = cal.direct;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), normalize8(s, dark + i, direct + i));
  }
  scalar::normalize16(samples + i, cal.from(i), out + i, n - i);
}

void normalize12_div(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                     std::size_t byte_count) {
  const std::uint16_t* dark = cal.dark;
  const std::uint16_t* direct = cal.direct;
  std::size_t j = 0;
  std::size_t pixel = 0;
  for (; j + avx2_unpack::group_reach <= byte_count; j += 24, pixel += 16) {
    const __m256i values = avx2_unpack::unpack12(packed + j);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pixel),
                     normalize8(_mm256_castsi256_si128(values), dark + pixel, direct + pixel));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + pixel + 8),
        normalize8(_mm256_extracti128_si256(values, 1), dark + pixel + 8, direct + pixel + 8));
  }
  scalar::normalize12(packed + j, cal.from(pixel), out + pixel, byte_count - j);
}

}  // namespace correction::avx2
