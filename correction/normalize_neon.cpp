// NEON path of the normalisation (AArch64 Advanced SIMD): 2 doubles per vector, 8 pixels per
// step, a reciprocal corrected by fused multiply-adds in place of the division (see
// reciprocal_plane); packed 12-bit groups are split into their three bytes by one
// de-interleaving load.
//
// Advanced SIMD is part of every AArch64 CPU, so this file needs no flags and no CPU check. Tails
// go through the out-of-line scalar functions, like every vector path's.
#include <arm_neon.h>

#include "correction/kernels.h"
#include "correction/normalize.h"

namespace correction::neon {
namespace {

// Two pixels: exact integer differences widened to 64-bit lanes, the correctly rounded quotient
// from the float reciprocal of the denominator (refined once, y = y0 + y0 (1 - m y0), then
// q0 = n y corrected by its exact remainder, q0 + (n - q0 m) y), one double multiplication,
// truncation toward zero, as normalize_pixel does.
inline int32x2_t normalize2(int32x2_t numerator, int32x2_t denominator, const float* reciprocal) {
  const float64x2_t n = vcvtq_f64_s64(vmovl_s32(numerator));
  const float64x2_t m = vcvtq_f64_s64(vmovl_s32(denominator));
  const float64x2_t y0 = vcvt_f64_f32(vld1_f32(reciprocal));
  const float64x2_t y = vfmaq_f64(y0, y0, vfmsq_f64(vdupq_n_f64(1.0), m, y0));
  const float64x2_t q0 = vmulq_f64(n, y);
  const float64x2_t q = vfmaq_f64(q0, vfmsq_f64(n, q0, m), y);
  const float64x2_t scaled = vmulq_f64(q, vdupq_n_f64(normalization_scale));
  // Every finite result fits 32 bits, so the low half of the 64-bit truncation is exact.
  return vmovn_s64(vcvtq_s64_f64(scaled));
}

// Normalises 8 pixels whose samples are the lanes of `samples`.
inline uint16x8_t normalize8(uint16x8_t samples, const calibration& cal, std::size_t pixel) {
  const uint16x8_t d = vld1q_u16(cal.dark + pixel);
  const uint16x8_t r = vld1q_u16(cal.direct + pixel);
  const float* y = cal.reciprocal + pixel;
  const int32x4_t num_lo = vreinterpretq_s32_u32(vsubl_u16(vget_low_u16(samples), vget_low_u16(d)));
  const int32x4_t num_hi = vreinterpretq_s32_u32(vsubl_high_u16(samples, d));
  const int32x4_t den_lo = vreinterpretq_s32_u32(vsubl_u16(vget_low_u16(r), vget_low_u16(d)));
  const int32x4_t den_hi = vreinterpretq_s32_u32(vsubl_high_u16(r, d));
  int32x4_t lo = vcombine_s32(normalize2(vget_low_s32(num_lo), vget_low_s32(den_lo), y),
                              normalize2(vget_high_s32(num_lo), vget_high_s32(den_lo), y + 2));
  int32x4_t hi = vcombine_s32(normalize2(vget_low_s32(num_hi), vget_low_s32(den_hi), y + 4),
                              normalize2(vget_high_s32(num_hi), vget_high_s32(den_hi), y + 6));
  // A zero denominator gives an infinite or NaN quotient, which this truncation saturates
  // (unlike x86's 0x80000000); the rule's 0 is put in its place.
  lo = vandq_s32(lo, vreinterpretq_s32_u32(vtstq_s32(den_lo, den_lo)));
  hi = vandq_s32(hi, vreinterpretq_s32_u32(vtstq_s32(den_hi, den_hi)));
  // Narrowing keeps the low 16 bits: the modulo-65536 store.
  return vcombine_u16(vmovn_u32(vreinterpretq_u32_s32(lo)), vmovn_u32(vreinterpretq_u32_s32(hi)));
}

}  // namespace

void normalize16_rcp(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                     std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) vst1q_u16(out + i, normalize8(vld1q_u16(samples + i), cal, i));
  scalar::normalize16(samples + i, cal.from(i), out + i, n - i);
}

void normalize12_rcp(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                     std::size_t byte_count) {
  std::size_t j = 0;
  std::size_t pixel = 0;
  // 8 groups of b0 b1 b2, 24 bytes, 16 pixels per step.
  for (; j + 24 <= byte_count; j += 24, pixel += 16) {
    const uint8x8x3_t g = vld3_u8(packed + j);
    // Pixel 2k = b0:high nibble of b1, pixel 2k+1 = low nibble of b1:b2.
    const uint16x8_t even = vorrq_u16(vshll_n_u8(g.val[0], 4), vmovl_u8(vshr_n_u8(g.val[1], 4)));
    const uint16x8_t odd =
        vorrq_u16(vshll_n_u8(vand_u8(g.val[1], vdup_n_u8(0x0F)), 8), vmovl_u8(g.val[2]));
    const uint16x8x2_t ordered = vzipq_u16(even, odd);
    vst1q_u16(out + pixel, normalize8(ordered.val[0], cal, pixel));
    vst1q_u16(out + pixel + 8, normalize8(ordered.val[1], cal, pixel + 8));
  }
  scalar::normalize12(packed + j, cal.from(pixel), out + pixel, byte_count - j);
}

}  // namespace correction::neon
