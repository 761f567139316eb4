// The calibration image's header as stored: 64 bytes, "IM", then little-endian 16-bit fields
// (the comment's length, the width, the height) and bytes no program interprets; the comment and
// width x height 16-bit samples follow. Decoded here alone: the reader reads an image by it, and
// the batch checks by it that an image holds what its header announces before any conversion
// reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/little_endian.h"

namespace calibration_header {

constexpr std::size_t k_bytes = 64;

struct fields {
  bool begins_with_im = false;
  std::uint16_t comment_length = 0;
  // Unsigned (0 to 65535) for both the sample count and the plane, so the two always agree.
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The fields of the k_bytes header at `raw`.
inline fields decode(const unsigned char* raw) {
  fields f;
  f.begins_with_im = raw[0] == 'I' && raw[1] == 'M';
  f.comment_length = le16(raw + 2);
  f.width = le16(raw + 4);
  f.height = le16(raw + 6);
  return f;
}

// The bytes a whole image with these fields takes: its header, its comment and its samples.
inline std::uint64_t image_bytes(const fields& f) {
  return k_bytes + std::uint64_t{f.comment_length} +
         2 * std::uint64_t{f.width} * std::uint64_t{f.height};
}

}  // namespace calibration_header
