// The pixel types of HIS frames and the layout of packed 12-bit samples, shared by the reader,
// the correction, the driver and the sample writers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::int16_t pixel_type_16bit = 2;     // one little-endian u16 per pixel
constexpr std::int16_t pixel_type_packed12 = 6;  // two pixels in three bytes

// Whether frames of `pixel_type` carry samples; frames of every other type carry none.
constexpr bool has_samples(std::int16_t pixel_type) {
  return pixel_type == pixel_type_16bit || pixel_type == pixel_type_packed12;
}

// Bytes that hold `pixels` packed 12-bit pixels: three for every two. An odd count loses the
// last pixel's low half byte (the files are laid out that way), so pixels 2k and 2k + 1 always
// start at byte 3k.
constexpr std::size_t packed12_bytes(std::size_t pixels) {
  return pixels / 2 * 3 + (pixels % 2 != 0 ? 1 : 0);
}
