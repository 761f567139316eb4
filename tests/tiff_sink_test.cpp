// The writer's in-memory file: the file libtiff writes, kept but for its strips, whatever libtiff
// passes as their bytes; and a libtiff that lays the strips out otherwise fails the frame instead
// of writing a wrong file. This binary is linked with TIFFWriteRawStrip wrapped, so a test can
// have libtiff write the strips in other ways.
#include "output/tiff_sink.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <vector>

#include "output/frame_writer.h"
#include "tests/output_support.h"

using namespace output_tests;
using namespace test_support;

namespace {

// How the wrapped TIFFWriteRawStrip hands the strips to libtiff.
enum class strip_writes {
  as_given,         // unchanged
  other_buffer,     // each row's bytes from a buffer of the test's own, not the one it was given
  reversed,         // all strips at the first call, the last row first
  directory_first,  // a directory written before the first strip
  wider,            // every strip two bytes longer
  last_missing,     // the last row's strip never written
  written_over,     // after the last strip, four bytes written where the first one lies
  uneven,           // the first strip two bytes longer, the second two shorter: the total kept
  counts_uneven,    // strips as given, but the first count two more, the second two less
};
strip_writes wrapped_strips = strip_writes::as_given;

TEST(TiffSink, KeepsTheFileButItsStripsWhateverBytesLibtiffIsGivenForThem) {
  in_temp_dir cwd;
  const std::int32_t width = 641;
  for (const strip_writes how : {strip_writes::as_given, strip_writes::other_buffer}) {
    output::detail::tiff_sink sink;
    // Room for 5 rows only at first: the sink grows while libtiff writes the directory.
    ASSERT_TRUE(output::detail::reserve_frame(sink, width, 5));
    for (const std::int32_t height : {300, 5, 2000}) {
      SCOPED_TRACE(height);
      const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
      write_with_tiffopen("reference.tif", width, height, "in sink", test_plane(n).data());
      const bytes reference = read_bytes("reference.tif");

      wrapped_strips = how;
      const bool encoded = output::detail::encode_frame(sink, "a1.tif", width, height, "in sink");
      wrapped_strips = strip_writes::as_given;
      ASSERT_TRUE(encoded);
      ASSERT_EQ(sink.size, reference.size());
      EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + 8, sink.data.get()));
      const auto tail = static_cast<std::ptrdiff_t>(8 + 2 * n);
      ASSERT_EQ(output::detail::after_strips_size(sink), reference.size() - 8 - 2 * n);
      EXPECT_TRUE(std::equal(reference.begin() + tail, reference.end(),
                             output::detail::after_strips(sink)));
    }
  }
}

TEST(TiffSink, LibtiffThatLaysTheStripsOutOtherwiseFailsTheFrame) {
  const std::vector<std::uint16_t> plane = test_plane(37 * 11);
  for (const strip_writes how :
       {strip_writes::reversed, strip_writes::directory_first, strip_writes::wider,
        strip_writes::last_missing, strip_writes::written_over, strip_writes::uneven,
        strip_writes::counts_uneven}) {
    SCOPED_TRACE(static_cast<int>(how));
    in_temp_dir cwd;
    output::frame_writer writer;
    testing::internal::CaptureStderr();
    wrapped_strips = how;
    const auto result = write_frame(writer, "a1.tif", 37, 11, "d", plane);
    wrapped_strips = strip_writes::as_given;
    EXPECT_EQ(result, output::write_result::failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot write a1.tif: TIFF encoding failed\n");
    EXPECT_TRUE(directory_entries().empty());
    // The same writer's next frame, laid out as expected, is written.
    ASSERT_EQ(write_frame(writer, "a2.tif", 37, 11, "d", plane), output::write_result::written);
    write_with_tiffopen("reference.tif", 37, 11, "d", plane.data());
    EXPECT_EQ(read_bytes("a2.tif"), read_bytes("reference.tif"));
  }
}

}  // namespace

extern "C" tmsize_t __real_TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, tmsize_t cc);
extern "C" tmsize_t __wrap_TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, tmsize_t cc) {
  switch (wrapped_strips) {
    case strip_writes::as_given:
      break;
    case strip_writes::other_buffer: {
      std::vector<unsigned char> row(static_cast<std::size_t>(cc), 0x5A);
      return __real_TIFFWriteRawStrip(tif, strip, row.data(), cc);
    }
    case strip_writes::reversed: {
      if (strip != 0) return cc;
      uint32_t rows = 0;
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
      for (uint32_t r = rows; r-- > 0;) {
        if (__real_TIFFWriteRawStrip(tif, r, data, cc) != cc) return -1;
      }
      return cc;
    }
    case strip_writes::directory_first:
      if (strip == 0 && TIFFCheckpointDirectory(tif) != 1) return -1;
      break;
    case strip_writes::wider: {
      std::vector<unsigned char> row(static_cast<std::size_t>(cc) + 2);
      return __real_TIFFWriteRawStrip(tif, strip, row.data(), cc + 2) == cc + 2 ? cc : -1;
    }
    case strip_writes::last_missing: {
      uint32_t rows = 0;
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
      if (strip + 1 == rows) return cc;
      break;
    }
    case strip_writes::uneven: {
      if (strip > 1) break;
      std::vector<unsigned char> row(static_cast<std::size_t>(cc) + 2);
      const tmsize_t size = strip == 0 ? cc + 2 : cc - 2;
      return __real_TIFFWriteRawStrip(tif, strip, row.data(), size) == size ? cc : -1;
    }
    case strip_writes::counts_uneven: {
      if (strip != 1 || __real_TIFFWriteRawStrip(tif, strip, data, cc) != cc) break;
      // The counts libtiff will write into the directory, as it holds them.
      uint64_t* counts = nullptr;
      if (TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || !counts) return -1;
      counts[0] += 2;
      counts[1] -= 2;
      return cc;
    }
    case strip_writes::written_over: {
      uint32_t rows = 0;
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
      if (strip + 1 != rows || __real_TIFFWriteRawStrip(tif, strip, data, cc) != cc) break;
      // Through the procedures libtiff itself writes the file with.
      unsigned char other[4] = {1, 2, 3, 4};
      TIFFGetSeekProc(tif)(TIFFClientdata(tif), 8, SEEK_SET);
      return TIFFGetWriteProc(tif)(TIFFClientdata(tif), other, 4) == 4 ? cc : -1;
    }
  }
  return __real_TIFFWriteRawStrip(tif, strip, data, cc);
}
