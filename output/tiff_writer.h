// Output of one corrected frame: its description text, its file name and the TIFF file itself,
// an uncompressed 16-bit greyscale image with one row per strip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tiffio.h>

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
  std::unique_ptr<unsigned char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;      // bytes of the file so far
  std::size_t position = 0;  // libtiff's current offset
  bool failed = false;       // an allocation failed; the file is incomplete
};

// Makes the ten tag settings and writes every row of `plane` as one raw strip into an open
// handle. Rows are handed over unchanged, in the machine's byte order. Returns false as soon
// as libtiff reports a failure.
[[nodiscard]] bool encode_tiff_frame(TIFF* tif, std::int32_t width, std::int32_t height,
                                     const char* description, const std::uint16_t* plane);

// Writes the frame to `output_name` in the current directory, replacing any file of that name.
// Returns 0, or nonzero after a message on stderr naming the file and the reason; a file that was
// created but not completely written is removed.
[[nodiscard]] int write_tiff_frame(tiff_sink& sink, const char* output_name, std::int32_t width,
                                   std::int32_t height, const char* description,
                                   const std::uint16_t* plane);

}  // namespace output
