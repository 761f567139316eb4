// Flat-field normalisation: dark-plane conditioning and the per-pixel mapping
// (sample - dark) / (direct - dark) x 30000 with exact, defined integer results.
//
// Every path (the scalar reference and the vector kernels of kernels.cpp) gives the same bits as
// normalize_pixel. Where the CPU divides slowly, the vector paths divide by none: they multiply by
// a reciprocal made once per run and correct the product into the exactly rounded quotient (see
// reciprocal_plane).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace correction {

constexpr double normalization_scale = 30000.0;
constexpr std::uint16_t dark_margin = 10;

// Where direct < dark, sets dark to direct + dark_margin modulo 65536, so that such a pixel has a
// defined, nonzero denominator. Touches pixels 0 to pixel_count - 1; nothing when pixel_count <= 0.
void condition_dark_plane(std::uint16_t* dark_plane, const std::uint16_t* direct_plane,
                          std::int64_t pixel_count);

// The reference rule. The differences are exact; the quotient is rounded to double before it is
// scaled (scaling first, or a reciprocal, changes some results); truncation toward zero; the low
// 16 bits are kept, so nothing is clamped. A zero denominator gives 0, as a hardware truncation of
// the non-finite quotient (0x80000000) would.
inline std::uint16_t normalize_pixel(std::uint16_t sample, std::uint16_t dark,
                                     std::uint16_t direct) {
  const std::int32_t numerator = std::int32_t{sample} - dark;
  const std::int32_t denominator = std::int32_t{direct} - dark;
  if (denominator == 0) return 0;
  const double quotient = static_cast<double>(numerator) / static_cast<double>(denominator);
  const double scaled = quotient * normalization_scale;
  // |scaled| <= 65535 x 30000, which fits int32.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)));
}

// The 12-bit values of a packed group b0 b1 b2: pixel 2k = b0:high nibble of b1,
// pixel 2k+1 = low nibble of b1:b2.
inline std::uint16_t packed_first(unsigned char b0, unsigned char b1) {
  return static_cast<std::uint16_t>((b0 << 4) | (b1 >> 4));
}
inline std::uint16_t packed_second(unsigned char b1, unsigned char b2) {
  return static_cast<std::uint16_t>(((b1 & 0x0F) << 8) | b2);
}

// Fills reciprocal[i] with 1 / (direct[i] - dark[i]) rounded to float, +-infinity where the two
// are equal, for i < pixel_count; nothing when pixel_count <= 0. Made once per run, after
// condition_dark_plane, for the kernels: a float, refined once in double precision
// (y = y0 + y0 (1 - m y0)), is close enough to 1/m that q0 = n y, r = n - q0 m (exact, by a
// fused multiply-add) and q = q0 + r y give the correctly rounded n / m for every numerator and
// denominator of 16-bit samples, as the division does; a zero denominator still gives NaN.
void reciprocal_plane(const std::uint16_t* dark_plane, const std::uint16_t* direct_plane,
                      float* reciprocal, std::int64_t pixel_count);

// What the kernels read for each pixel besides its sample, each pointer at the same first pixel:
// the conditioned dark plane, the direct plane and their reciprocal plane (null when the kernels
// in use read none: reciprocals_needed()).
struct calibration {
  const std::uint16_t* dark;
  const std::uint16_t* direct;
  const float* reciprocal;

  calibration from(std::size_t pixel) const {
    return {dark + pixel, direct + pixel, reciprocal ? reciprocal + pixel : nullptr};
  }
};

// Pixels yielded by `byte_count` packed bytes: two per whole group, one for a partial group.
constexpr std::size_t packed_pixel_count(std::size_t byte_count) {
  return 2 * (byte_count / 3) + (byte_count % 3 != 0 ? 1 : 0);
}

// out[i] = normalize_pixel(samples[i], cal.dark[i], cal.direct[i]) for i < n.
using normalize16_kernel = void(const std::uint16_t* samples, const calibration& cal,
                                std::uint16_t* out, std::size_t n);
// Unpacks `byte_count` packed bytes and normalises the packed_pixel_count(byte_count) pixels.
// A last pixel whose second byte lies beyond the buffer takes 0 for its missing low nibble.
using normalize12_kernel = void(const unsigned char* packed, const calibration& cal,
                                std::uint16_t* out, std::size_t byte_count);
using normalize16_fn = normalize16_kernel*;
using normalize12_fn = normalize12_kernel*;

// What a CPU offers the kernels. On x86-64: AVX2, FMA3, AVX-512 (F, BW, VL and DQ together),
// AVX512-VBMI, and whether its vector division beats the reciprocal route. Elsewhere all false:
// the NEON path is part of the AArch64 baseline.
struct cpu_features {
  bool avx2 = false;
  bool fma = false;
  bool avx512 = false;
  bool avx512vbmi = false;
  bool fast_division = false;
};
// The running CPU's. The instruction sets do not tell the divider's speed: fast_division is set
// for AMD's CPUs, whose division kernels were measured faster than the reciprocal ones, and not
// for Intel's and others, where the reciprocal route was measured faster.
cpu_features detect_cpu_features();

// One implementation of the normalisation. Every entry gives the same bits as normalize_pixel.
struct kernel_set {
  const char* name;                        // "avx512vbmi", "avx512vbmi_div", "avx2_fma", ...
  bool (*supported)(const cpu_features&);  // whether the entry suits a CPU with these features
  normalize16_fn normalize16;
  normalize12_fn normalize12;
  bool reads_reciprocals;  // whether the kernels read calibration::reciprocal
};

// Every implementation this build holds, best first; the last is the scalar reference, which
// every CPU supports.
std::span<const kernel_set> all_kernels();
const kernel_set& scalar_kernels();
// The first entry a CPU with `cpu` supports.
const kernel_set& select_kernels(const cpu_features& cpu);
// The first entry this CPU supports, chosen once.
const kernel_set& select_kernels();
// Whether this CPU can run `k` (the division and the reciprocal kind of a path alike).
bool runs_here(const kernel_set& k);
// Whether the kernels this CPU takes read a reciprocal plane; when not, calibration::reciprocal
// may be null.
bool reciprocals_needed();

// Fills corrected_plane from one frame by its pixel type: 2 reads frame_read_count samples,
// 6 walks frame_read_count packed bytes; any other type writes nothing. The planes must hold at
// least the pixels that frame_read_count gives.
void normalize_frame(std::int16_t pixel_type, const std::uint16_t* frame_samples,
                     const unsigned char* frame_packed, std::int32_t frame_read_count,
                     const calibration& cal, std::uint16_t* corrected_plane);

// Normalises one run of raw sample data by its pixel type: `items` 16-bit samples (type 2) or
// `items` packed bytes starting at a group boundary (type 6), into as many output pixels, against
// the calibration of those pixels (`cal` at the first of them). Writes nothing for other pixel
// types. Lets a frame be normalised piece by piece as it is read.
void normalize_samples(std::int16_t pixel_type, const void* raw, std::size_t items,
                       const calibration& cal, std::uint16_t* out);

// Every kernel of every path is declared this way, with the contracts above.
namespace scalar {
normalize16_kernel normalize16;
normalize12_kernel normalize12;
}  // namespace scalar

}  // namespace correction
