// The writer's in-memory file: libtiff encodes each frame's file into it before any sample is
// known, the strips left out. A detail of the frame writer, declared here for it and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocation.h"

namespace output::detail {

// Where a frame's strips begin in its file: right after the 8-byte header, row after row.
constexpr std::size_t header_bytes = 8;

// A frame's file but for its strips: the header, then what follows the strips (the directory and
// its values), from the offset within a page of `data` that they have within a page of the file,
// so that they go to the page cache as fast as the samples (see frame_writer::next_samples).
// Whatever libtiff writes where the strips lie is dropped and counted. Reused from frame to frame,
// so its pages are touched once per run, not once per frame.
struct tiff_sink {
  large_buffer<unsigned char> data;  // page-aligned: the header, then from `after_at` the rest
  std::size_t capacity = 0;
  std::size_t after_at = 0;     // where in `data` the bytes after the strips begin
  std::size_t size = 0;         // of the file so far, strips included
  std::size_t position = 0;     // libtiff's current offset in the file
  std::size_t strip_bytes = 0;  // of the frame's strips together
  std::size_t dropped = 0;      // bytes libtiff wrote where the strips lie
  bool failed = false;          // an allocation failed, or libtiff read where the strips lie
  // What libtiff is given as each row's bytes, which it passes on to the sink without reading.
  large_buffer<unsigned char> row;
  std::size_t row_capacity = 0;
};

// Room for the file of a frame of width x height samples; false when it cannot be allocated.
[[nodiscard]] bool reserve_frame(tiff_sink& sink, std::int32_t width, std::int32_t height);

// Encodes the file of a frame of width x height samples into the sink (`name` only names it in
// libtiff's messages): the ten tag settings and one raw strip per row, as libtiff writes them to a
// file of its own. False when libtiff fails, an allocation fails, or libtiff laid the file out
// otherwise than one strip per row back to back from header_bytes, where the samples are sent.
[[nodiscard]] bool encode_frame(tiff_sink& sink, const char* name, std::int32_t width,
                                std::int32_t height, const char* description);

// The file's bytes after its strips, final once encode_frame succeeded.
inline const unsigned char* after_strips(const tiff_sink& sink) {
  return sink.data.get() + sink.after_at;
}
inline std::size_t after_strips_size(const tiff_sink& sink) {
  return sink.size - header_bytes - sink.strip_bytes;
}

}  // namespace output::detail
