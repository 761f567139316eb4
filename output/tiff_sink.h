// The writer's in-memory file: libtiff encodes each frame into it with the frame's plane in place
// where the strips go, so that the header and directory are known before the samples. A detail of
// the frame writer, declared here for it and for its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocation.h"

namespace output::detail {

// An in-memory file that libtiff writes into; reused from frame to frame so its pages are
// touched once per run, not once per frame.
struct tiff_sink {
  large_buffer<unsigned char> data;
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

// Where a frame's plane lies in its file: right after the 8-byte header.
constexpr std::size_t header_bytes = 8;

enum class encoded {
  around_plane,  // the file is in the sink but for the plane's bytes, which are never read
  whole,         // the file is in the sink, strips included (a plane outside the sink)
  misplaced,     // libtiff would have written onto the plane: encode from a plane outside it
  failed,        // libtiff or an allocation failed
};

// Encodes the frame's file into the sink (`name` only names it in libtiff's messages). With the
// plane frame_plane() gave, the samples are not needed yet: the file's bytes before and after
// the plane (header_bytes to header_bytes + 2 x samples) are final, and the samples go to the
// file from elsewhere. With a plane outside the sink, its rows are copied in.
[[nodiscard]] encoded encode_frame(tiff_sink& sink, const char* name, std::int32_t width,
                                   std::int32_t height, const char* description,
                                   const std::uint16_t* plane);

}  // namespace output::detail
