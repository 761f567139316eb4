// The writer's in-memory file: libtiff encodes each frame into it with the frame's plane in place
// where the strips go, and the file then goes to disk in large writes. A detail of the frame
// writer, declared here for it and for its tests.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>

#include "common/allocation.h"
#include "output/tiff_writer.h"

namespace output::detail {

// An in-memory file that libtiff writes into; reused from frame to frame so its pages are
// touched once per run, not once per frame.
struct tiff_sink {
  large_buffer<unsigned char> data;
  // The samples of a plane that is filled as it is written pass through here, one write's worth
  // at a time, so the plane's own pages in `data` are never touched.
  large_buffer<std::uint16_t> pieces;
  std::size_t capacity = 0;
  std::size_t size = 0;      // bytes of the file so far
  std::size_t position = 0;  // libtiff's current offset
  bool failed = false;       // an allocation failed; the file is incomplete
  bool misplaced = false;    // a write would have moved or overwritten a plane inside the buffer
  // Bytes of a plane inside the buffer that only its own rows may land on.
  std::size_t guard_begin = 0;
  std::size_t guard_end = 0;
  // The buffer that was current when an encoding began, kept alive if the sink grows meanwhile,
  // since rows of a plane inside it may still be on their way.
  large_buffer<unsigned char> retired;
};

// A plane of `samples` samples inside the sink, exactly where libtiff puts the first strip
// (right after the 8-byte header), so that libtiff encodes the frame without copying its rows.
// Room is kept for a directory of `rows` strips after it. Null when the buffers cannot be
// allocated. Call it again for every frame: the plane may move when the sink grows.
std::uint16_t* frame_plane(tiff_sink& sink, std::size_t samples, std::size_t rows);

// Makes the ten tag settings and writes every row of `plane` as one raw strip into an open
// handle. Rows are handed over unchanged, in the machine's byte order. Returns false as soon
// as libtiff reports a failure.
[[nodiscard]] bool encode_tiff_frame(TIFF* tif, std::int32_t width, std::int32_t height,
                                     const char* description, const std::uint16_t* plane);

enum class sink_result { written, encode_failed, write_failed, filler_gave_up };

// Encodes the frame into the sink and writes the file to `fd` (`name` only names it in libtiff's
// messages). With a filler, the samples come from it: for the plane that frame_plane gave, piece
// by piece as the file is written, leaving the plane itself untouched; for any other plane, all
// of them into the plane before it is encoded. write_failed leaves errno set.
[[nodiscard]] sink_result write_frame_to(tiff_sink& sink, int fd, const char* name,
                                         std::int32_t width, std::int32_t height,
                                         const char* description, const std::uint16_t* plane,
                                         const plane_filler* filler);

}  // namespace output::detail
