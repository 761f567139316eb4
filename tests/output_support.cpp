// Helpers for the tests of the frame writer and its parts.
#include "tests/output_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>

namespace output_tests {

// Feeds a plane of 16-bit samples through a frame writer in pieces, and gives tests the means to
// judge what lands on disk. The order is begin, then append for each piece, then commit, which
// runs only while every step has reported written; otherwise the first other result is returned. A
// piece must be above 0 for a non-empty plane, or the loop never advances. The other helpers make
// a sample plane, write a TIFF directly through libtiff, list the working directory and decode
// little-endian fields.
output::write_result write_frame(output::frame_writer& writer, const char* name, std::int32_t width,
                                 std::int32_t height, const char* description,
                                 const std::vector<std::uint16_t>& plane, std::size_t piece,
                                 bool in_writer_room) {
  output::write_result r = writer.begin(name, width, height, description);
  std::vector<std::uint16_t> own(piece);
  for (std::size_t done = 0; r == output::write_result::written && done < plane.size();) {
    const std::size_t n = std::min(piece, plane.size() - done);
    std::uint16_t* buffer = in_writer_room ? writer.next_samples(n) : own.data();
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return output::write_result::no_memory;
    std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(done), n, buffer);
    r = writer.append(buffer, n);
    // Overwrites the caller's buffer after each append, so a writer that kept the pointer instead
    // of using the samples at once would show 0xA5A5 in its output.
    std::fill(own.begin(), own.end(), std::uint16_t{0xA5A5});
    done += n;
  }
  return r == output::write_result::written ? writer.commit() : r;
}

std::vector<std::string> directory_entries() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::uint16_t> test_plane(std::size_t n) {
  std::vector<std::uint16_t> plane(n);
  // Neighbouring samples differ by 257, so a shifted or lost sample shows: 0x1234, 0x1335, 0x1436,
  // wrapping modulo 65536.
  for (std::size_t i = 0; i < n; ++i) plane[i] = static_cast<std::uint16_t>(0x1234 + 0x0101 * i);
  return plane;
}

void write_with_tiffopen(const char* name, std::int32_t width, std::int32_t height,
                         const char* description, const std::uint16_t* plane) {
  TIFF* tif = TIFFOpen(name, "w");
  // A failed assertion returns from this helper alone; the calling test carries on.
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t{1});
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, 1);
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
  TIFFSetField(tif, TIFFTAG_ARTIST, "dralvex");
  if (width > 0) {
    for (std::int32_t r = 0; r < height; ++r) {
      // With one row per strip, the strip number is the row number, and 2 * width is its size in
      // bytes.
      TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(r),
                        const_cast<std::uint16_t*>(plane + r * width), 2 * width);
    }
  }
  TIFFClose(tif);
}

std::uint16_t u16(const bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
std::uint32_t u32(const bytes& b, std::size_t at) {
  // Widening before the shift keeps a high half of 0x8000 or more out of signed int.
  return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16);
}

}  // namespace output_tests
