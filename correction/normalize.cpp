// Scalar reference of the normalisation and dark-plane conditioning.
#include "correction/normalize.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/pixel_types.h"
#include "correction/kernels.h"

namespace correction {

void condition_dark_plane(std::uint16_t* dark_plane, const std::uint16_t* direct_plane,
                          std::int64_t pixel_count) {
  // Written as a select rather than a branch so the compiler vectorises it.
  for (std::int64_t i = 0; i < pixel_count; ++i) {
    const std::uint16_t dark = dark_plane[i];
    const std::uint16_t direct = direct_plane[i];
    dark_plane[i] = direct < dark ? static_cast<std::uint16_t>(direct + dark_margin) : dark;
  }
}

void reciprocal_plane(const std::uint16_t* dark_plane, const std::uint16_t* direct_plane,
                      float* reciprocal, std::int64_t pixel_count) {
  for (std::int64_t i = 0; i < pixel_count; ++i) {
    const std::int32_t m = std::int32_t{direct_plane[i]} - dark_plane[i];
    // Every denominator is exact as a float, so this is 1/m correctly rounded to float. 1/0 is
    // spelled out: the kernels' arithmetic turns it into the NaN that truncates to 0.
    reciprocal[i] = m == 0 ? std::numeric_limits<float>::infinity() : 1.0f / static_cast<float>(m);
  }
}

calibration calibration::from(std::size_t pixel) const {
  return {dark + pixel, direct + pixel, reciprocal ? reciprocal + pixel : nullptr};
}

bool prepare_calibration(std::uint16_t* dark_plane, const std::uint16_t* direct_plane,
                         std::int64_t pixel_count, prepared_calibration& prepared) {
  condition_dark_plane(dark_plane, direct_plane, pixel_count);
  prepared.reciprocal.reset();
  // What the kernels of a CPU with a slow divider read besides the planes.
  if (reciprocals_needed()) {
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(pixel_count, 0));
    prepared.reciprocal = allocate_large<float>(count);
    if (!prepared.reciprocal) {
      std::fprintf(stderr, "cannot allocate %zu bytes for the reciprocal plane\n",
                   sizeof(float) * count);
      return false;
    }
    reciprocal_plane(dark_plane, direct_plane, prepared.reciprocal.get(), pixel_count);
  }
  prepared.planes = {dark_plane, direct_plane, prepared.reciprocal.get()};
  return true;
}

namespace scalar {

// The reference keeps its division: without a hardware fused multiply-add the correction of a
// reciprocal costs more than the division it replaces.
void normalize16(const std::uint16_t* samples, const calibration& cal, std::uint16_t* out,
                 std::size_t n) {
  const std::uint16_t* dark = cal.dark;
  const std::uint16_t* direct = cal.direct;
  for (std::size_t i = 0; i < n; ++i) out[i] = normalize_pixel(samples[i], dark[i], direct[i]);
}

void normalize12(const unsigned char* packed, const calibration& cal, std::uint16_t* out,
                 std::size_t byte_count) {
  const std::uint16_t* dark = cal.dark;
  const std::uint16_t* direct = cal.direct;
  std::size_t pixel = 0;
  std::size_t j = 0;
  for (; j + 3 <= byte_count; j += 3, pixel += 2) {
    out[pixel] =
        normalize_pixel(packed_first(packed[j], packed[j + 1]), dark[pixel], direct[pixel]);
    out[pixel + 1] = normalize_pixel(packed_second(packed[j + 1], packed[j + 2]), dark[pixel + 1],
                                     direct[pixel + 1]);
  }
  if (j < byte_count) {
    // Odd pixel count: the last pixel's second byte is not in the frame; its nibble counts as 0.
    const unsigned char b1 = j + 1 < byte_count ? packed[j + 1] : 0;
    out[pixel] = normalize_pixel(packed_first(packed[j], b1), dark[pixel], direct[pixel]);
  }
}

}  // namespace scalar

void normalize_samples(std::int16_t pixel_type, const void* raw, std::size_t items,
                       const calibration& cal, std::uint16_t* out) {
  const kernel_set& kernels = select_kernels();
  if (pixel_type == pixel_type_16bit) {
    kernels.normalize16(static_cast<const std::uint16_t*>(raw), cal, out, items);
  } else if (pixel_type == pixel_type_packed12) {
    kernels.normalize12(static_cast<const unsigned char*>(raw), cal, out, items);
  }
}

}  // namespace correction
