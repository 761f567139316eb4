// Calibration image reader: the single "IM" images that give each pixel's dark and direct level.
//
// File layout, all numbers little-endian:
//   64-byte header: "IM", comment_length (u16), width (u16), height (u16), 56 bytes not interpreted
//   comment_length bytes of comment, no terminator
//   width x height unsigned 16-bit samples, row after row; anything after them is ignored
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/allocation.h"

struct Vorna_Header {
  unsigned char id[2] = {};
  std::uint16_t comment_length = 0;
  // Read unsigned (0 to 65535) for both the sample count and the plane, so the two always agree.
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  unsigned char uninterpreted[56] = {};
  std::unique_ptr<char[]> comment;  // comment_length bytes and a NUL
};

// A calibration plane: width x height samples in file order, owned by the caller.
struct calibration_plane {
  large_buffer<std::uint16_t> samples;
  std::size_t count = 0;
};

// Reads the image at `path` into `plane`. Returns status::ok or a nonzero status after printing
// its diagnostic ("can not open ..." on stdout, everything else on stderr); on failure `plane`
// is left untouched and nothing stays open or allocated.
[[nodiscard]] int load_calibration_image(const char* path, calibration_plane& plane);
