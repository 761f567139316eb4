// Flat-field normalisation: dark-plane conditioning and the per-pixel mapping
// (sample - dark) / (direct - dark) x 30000 with exact, defined integer results.
//
// What the driver uses; the kernels themselves and their table are in kernels.h. Every path (the
// scalar reference and the vector kernels of normalize_*.cpp) gives the same bits as
// normalize_pixel. Where the CPU divides slowly, the vector paths divide by none: they multiply by
// a reciprocal made once per run and correct the product into the exactly rounded quotient (see
// reciprocal_plane).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocation.h"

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
static inline std::uint16_t normalize_pixel(std::uint16_t sample, std::uint16_t dark,
                                            std::uint16_t direct) {
  const std::int32_t numerator = std::int32_t{sample} - dark;
  const std::int32_t denominator = std::int32_t{direct} - dark;
  if (denominator == 0) return 0;
  const double quotient = static_cast<double>(numerator) / static_cast<double>(denominator);
  const double scaled = quotient * normalization_scale;
  // |scaled| <= 65535 x 30000, which fits int32.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)));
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

  // Out of line, in baseline code: the kernels of every instruction set call this one
  // definition for their tails, and no copy built for a wider set can stand in for it.
  calibration from(std::size_t pixel) const;
};

// Whether the kernels this CPU takes read a reciprocal plane; when not, calibration::reciprocal
// may be null.
bool reciprocals_needed();

// A run's calibration, prepared once for all its frames: what the kernels read, and the
// reciprocal plane it owns where they read one.
struct prepared_calibration {
  large_buffer<float> reciprocal;
  calibration planes{};
};

// Conditions the dark plane (in place) against the direct plane over pixel_count pixels and makes
// whatever else the kernels this CPU takes read. False, with the size named on standard error,
// when the reciprocal plane cannot be allocated.
[[nodiscard]] bool prepare_calibration(std::uint16_t* dark_plane, const std::uint16_t* direct_plane,
                                       std::int64_t pixel_count, prepared_calibration& prepared);

// Normalises one run of raw sample data by its pixel type: `items` 16-bit samples (type 2) or
// `items` packed bytes starting at a group boundary (type 6), into as many output pixels, against
// the calibration of those pixels (`cal` at the first of them). Writes nothing for other pixel
// types. Lets a frame be normalised piece by piece as it is read.
void normalize_samples(std::int16_t pixel_type, const void* raw, std::size_t items,
                       const calibration& cal, std::uint16_t* out);

}  // namespace correction
