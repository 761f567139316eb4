// Scalar reference of the normalisation, dark-plane conditioning and the choice of vector path.
#include "correction/normalize.h"

#include <cstdint>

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

namespace scalar {

void normalize16(const std::uint16_t* samples, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = normalize_pixel(samples[i], dark[i], direct[i]);
}

void normalize12(const unsigned char* packed, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t byte_count) {
  std::size_t pixel = 0;
  std::size_t j = 0;
  for (; j + 3 <= byte_count; j += 3, pixel += 2) {
    out[pixel] = normalize_pixel(packed_first(packed[j], packed[j + 1]), dark[pixel], direct[pixel]);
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

const normalize_kernels& scalar_kernels() {
  static const normalize_kernels kernels{"scalar", scalar::normalize16, scalar::normalize12};
  return kernels;
}

// The CPU checks live here, in baseline code, so nothing built for a wider instruction set runs
// before they pass.
const normalize_kernels* avx2_kernels() {
  static const normalize_kernels kernels{"avx2", avx2::normalize16, avx2::normalize12};
  return __builtin_cpu_supports("avx2") ? &kernels : nullptr;
}

const normalize_kernels* avx512_kernels() {
  static const normalize_kernels kernels{"avx512", avx512::normalize16, avx512::normalize12};
  const bool supported = __builtin_cpu_supports("avx512f") &&
                         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  return supported ? &kernels : nullptr;
}

const normalize_kernels* avx512_vbmi_kernels() {
  static const normalize_kernels kernels{"avx512vbmi", avx512::normalize16,
                                         avx512::normalize12_vbmi};
  return avx512_kernels() && __builtin_cpu_supports("avx512vbmi") ? &kernels : nullptr;
}

const normalize_kernels& select_kernels() {
  static const normalize_kernels& best = [] () -> const normalize_kernels& {
    if (const normalize_kernels* k = avx512_vbmi_kernels()) return *k;
    if (const normalize_kernels* k = avx512_kernels()) return *k;
    if (const normalize_kernels* k = avx2_kernels()) return *k;
    return scalar_kernels();
  }();
  return best;
}

void normalize_frame(std::int16_t pixel_type, const std::uint16_t* frame_samples,
                     const unsigned char* frame_packed, std::int32_t frame_read_count,
                     const std::uint16_t* dark_plane, const std::uint16_t* direct_plane,
                     std::uint16_t* corrected_plane) {
  normalize_frame_part(pixel_type, frame_samples, frame_packed, frame_read_count, dark_plane,
                       direct_plane, corrected_plane, 0, SIZE_MAX);
}

void normalize_frame_part(std::int16_t pixel_type, const std::uint16_t* frame_samples,
                          const unsigned char* frame_packed, std::int32_t frame_read_count,
                          const std::uint16_t* dark_plane, const std::uint16_t* direct_plane,
                          std::uint16_t* corrected_plane, std::size_t first_pixel,
                          std::size_t pixel_count) {
  if (frame_read_count <= 0) return;
  const auto count = static_cast<std::size_t>(frame_read_count);
  const normalize_kernels& kernels = select_kernels();
  if (pixel_type == 2) {
    if (first_pixel >= count) return;
    const std::size_t n = pixel_count < count - first_pixel ? pixel_count : count - first_pixel;
    kernels.normalize16(frame_samples + first_pixel, dark_plane + first_pixel,
                        direct_plane + first_pixel, corrected_plane + first_pixel, n);
  } else if (pixel_type == 6) {
    // Whole groups of two pixels and three bytes: first_pixel is even, and so is the count
    // except at the frame's end.
    const std::size_t first_byte = first_pixel / 2 * 3;
    if (first_byte >= count) return;
    const std::size_t rest = count - first_byte;
    const std::size_t groups = pixel_count / 2 + pixel_count % 2;
    const std::size_t bytes = groups > rest / 3 ? rest : groups * 3;
    kernels.normalize12(frame_packed + first_byte, dark_plane + first_pixel,
                        direct_plane + first_pixel, corrected_plane + first_pixel, bytes);
  }
}

}  // namespace correction
