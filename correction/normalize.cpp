// Scalar reference of the normalisation, dark-plane conditioning and the choice of vector path.
#include "correction/normalize.h"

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
  const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return supported ? &kernels : nullptr;
}

const normalize_kernels* avx512_vbmi_kernels() {
  static const normalize_kernels kernels{"avx512vbmi", avx512::normalize16,
                                         avx512::normalize12_vbmi};
  return avx512_kernels() && __builtin_cpu_supports("avx512vbmi") ? &kernels : nullptr;
}

const normalize_kernels& select_kernels() {
  static const normalize_kernels& best = []() -> const normalize_kernels& {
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
  if (frame_read_count <= 0) return;
  const void* raw = pixel_type == 2 ? static_cast<const void*>(frame_samples)
                                    : static_cast<const void*>(frame_packed);
  normalize_samples(pixel_type, raw, static_cast<std::size_t>(frame_read_count), dark_plane,
                    direct_plane, corrected_plane);
}

void normalize_samples(std::int16_t pixel_type, const void* raw, std::size_t items,
                       const std::uint16_t* dark, const std::uint16_t* direct, std::uint16_t* out) {
  const normalize_kernels& kernels = select_kernels();
  if (pixel_type == 2) {
    kernels.normalize16(static_cast<const std::uint16_t*>(raw), dark, direct, out, items);
  } else if (pixel_type == 6) {
    kernels.normalize12(static_cast<const unsigned char*>(raw), dark, direct, out, items);
  }
}

}  // namespace correction
