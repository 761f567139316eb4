// Output of one corrected frame: its description text, its file name and the TIFF file itself,
// an uncompressed 16-bit greyscale image with one row per strip.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/large_buffer.h"

namespace output {

constexpr std::size_t description_buffer_size = 150;

// "dralvex\t<n>\t/\t<image_count>", NUL-terminated, with the 0-based frame index n.
void frame_description(char* buffer, std::size_t size, std::uint32_t frame_index,
                       std::uint32_t image_count);

// "a<number>.tif" with the 1-based frame number zero-padded to the digit count of image_count
// (at most 7 digits; a longer number is printed whole). The buffer needs 16 bytes.
void frame_file_name(char* buffer, std::size_t size, std::uint32_t frame_number,
                     std::uint32_t image_count);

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

// Puts samples first to first + count - 1 of the plane being written into `into[0]` to
// `into[count - 1]`, in order, each sample once. Lets the writer have a frame computed piece by
// piece right before each piece goes to the file, while it is still in cache; `first` is always
// even. Returns false when the samples cannot be had; the filler has then reported why.
struct plane_filler {
  bool (*fill)(void* context, std::size_t first, std::size_t count, std::uint16_t* into);
  void* context;
};

constexpr int write_failed = -1;   // the file could not be created or written; reported
constexpr int filler_failed = -2;  // the filler gave up; the file was removed, nothing reported

// Writes the frame to `output_name` in the current directory, replacing any file of that name.
// With a filler, the samples come from it: for the plane that frame_plane gave, piece by piece
// as the file is written, leaving the plane itself untouched; for any other plane, all of them
// into the plane before it is encoded. Returns 0, write_failed after a message on stderr naming the
// file and the reason, or filler_failed; a file that was created but not completely written is
// removed.
[[nodiscard]] int write_tiff_frame(tiff_sink& sink, const char* output_name, std::int32_t width,
                                   std::int32_t height, const char* description,
                                   const std::uint16_t* plane,
                                   const plane_filler* filler = nullptr);

}  // namespace output
