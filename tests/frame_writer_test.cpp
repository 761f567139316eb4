// TIFF frame writer: the byte layout of written files, agreement with libtiff's own file output,
// read-back of the pixels, the writes a frame makes, and frames that fail or are dropped, which
// must leave no file.
#include "output/frame_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <tiffio.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "tests/output_support.h"

using namespace output_tests;
using namespace test_support;

namespace {

// The value of an IFD entry of type SHORT or LONG with one value stored in the entry itself.
std::uint32_t entry_value(const bytes& file, std::size_t entry) {
  const std::uint16_t type = u16(file, entry + 2);
  return type == 3 ? u16(file, entry + 8) : u32(file, entry + 8);
}

TEST(TiffWriter, FileLayoutIsHeaderStripsInRowOrderThenOneDirectoryOfTwelveTags) {
  struct size_case {
    std::int32_t width, height;
  };
  for (const size_case& c : {size_case{3, 2}, size_case{1, 7}, size_case{5, 1}}) {
    in_temp_dir cwd;
    const auto plane = test_plane(static_cast<std::size_t>(c.width * c.height));
    output::frame_writer writer;
    ASSERT_EQ(write_frame(writer, "a1.tif", c.width, c.height, "dralvex\t0\t/\t3", plane),
              output::write_result::written);
    const bytes file = read_bytes("a1.tif");
    const std::size_t data_bytes = 2 * plane.size();
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(c.width);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));

    ASSERT_GT(file.size(), 8 + data_bytes);
    EXPECT_EQ(file[0], 'I');
    EXPECT_EQ(file[1], 'I');
    EXPECT_EQ(u16(file, 2), 42);
    // Image data right after the header, byte for byte as in memory: 0x1234 is stored 34 12.
    EXPECT_EQ(file[8], 0x34);
    EXPECT_EQ(file[9], 0x12);
    EXPECT_EQ(0, std::memcmp(file.data() + 8, plane.data(), data_bytes));

    const std::uint32_t ifd = u32(file, 4);
    EXPECT_EQ(ifd, 8 + data_bytes);
    ASSERT_EQ(u16(file, ifd), 12);
    const std::uint16_t expected_tags[] = {256, 257, 258, 259, 262, 270,
                                           273, 277, 278, 279, 284, 315};
    for (std::size_t k = 0; k < 12; ++k) {
      EXPECT_EQ(u16(file, ifd + 2 + 12 * k), expected_tags[k]) << k;
    }
    EXPECT_EQ(u32(file, ifd + 2 + 12 * 12), 0u);  // no further directory

    auto entry = [&](std::size_t k) { return ifd + 2 + 12 * k; };
    EXPECT_EQ(entry_value(file, entry(0)), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(entry_value(file, entry(1)), static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(entry_value(file, entry(2)), 16u);
    EXPECT_EQ(entry_value(file, entry(3)), 1u);
    EXPECT_EQ(entry_value(file, entry(4)), 1u);
    EXPECT_EQ(entry_value(file, entry(7)), 1u);
    EXPECT_EQ(entry_value(file, entry(8)), 1u);
    EXPECT_EQ(entry_value(file, entry(10)), 1u);
    // StripOffsets and StripByteCounts: one per row, the strips back to back from byte 8.
    EXPECT_EQ(u32(file, entry(6) + 4), static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(u32(file, entry(9) + 4), static_cast<std::uint32_t>(c.height));
    TIFF* tif = TIFFOpen("a1.tif", "r");
    ASSERT_NE(tif, nullptr);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets), 1);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
    for (std::int32_t r = 0; r < c.height; ++r) {
      EXPECT_EQ(offsets[r], 8 + r * row_bytes);
      EXPECT_EQ(counts[r], row_bytes);
    }
    char* text = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text), 1);
    EXPECT_STREQ(text, "dralvex\t0\t/\t3");
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ARTIST, &text), 1);
    EXPECT_STREQ(text, "dralvex");
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_SOFTWARE, &text), 0);
    TIFFClose(tif);
  }
}

TEST(TiffWriter, FilesAreByteForByteThoseLibtiffWritesToAFileItself) {
  for (const bool unnamed : k_temporary_kinds) {
    in_temp_dir cwd;
    output::frame_writer writer(unnamed);  // reused across sizes, large then small, as in a run
    struct size_case {
      std::int32_t width, height;
    };
    for (const size_case c :
         {size_case{1024, 300}, size_case{3, 2}, size_case{640, 480}, size_case{1, 1},
          size_case{7, 0}, size_case{0, 3}, size_case{2, 33000}}) {
      const auto plane =
          test_plane(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height));
      const std::string description = "dralvex\t" + std::to_string(c.width) + "\t/\t9";
      write_with_tiffopen("reference.tif", c.width, c.height, description.c_str(), plane.data());
      ASSERT_EQ(write_frame(writer, "a1.tif", c.width, c.height, description.c_str(), plane),
                output::write_result::written);
      EXPECT_EQ(read_bytes("a1.tif"), read_bytes("reference.tif"))
          << c.width << "x" << c.height << " unnamed " << unnamed;
      // In small pieces, of an odd size; and from a buffer of the caller's.
      ASSERT_EQ(write_frame(writer, "a2.tif", c.width, c.height, description.c_str(), plane, 999),
                output::write_result::written);
      EXPECT_EQ(read_bytes("a2.tif"), read_bytes("reference.tif"));
      ASSERT_EQ(
          write_frame(writer, "a3.tif", c.width, c.height, description.c_str(), plane, 999, false),
          output::write_result::written);
      EXPECT_EQ(read_bytes("a3.tif"), read_bytes("reference.tif"));
    }
    EXPECT_EQ(directory_entries(),
              (std::vector<std::string>{"a1.tif", "a2.tif", "a3.tif", "reference.tif"}));
  }
}

TEST(TiffWriter, FrameDiscardedMidwayLeavesNoFileAndNoMessage) {
  for (const bool unnamed : k_temporary_kinds) {
    in_temp_dir cwd;
    output::frame_writer writer(unnamed);
    const auto plane = test_plane(640);
    testing::internal::CaptureStderr();
    ASSERT_EQ(writer.begin("a1.tif", 640, 300, "d"), output::write_result::written);
    ASSERT_EQ(writer.append(plane.data(), plane.size()), output::write_result::written);
    writer.discard();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(directory_entries().empty()) << unnamed;
    // Nor may a frame begun and left behind by the next one, or by the writer's end.
    ASSERT_EQ(writer.begin("a1.tif", 640, 300, "d"), output::write_result::written);
    ASSERT_EQ(write_frame(writer, "a2.tif", 3, 2, "d", test_plane(6)),
              output::write_result::written);
    ASSERT_EQ(writer.begin("a3.tif", 640, 300, "d"), output::write_result::written);
  }
}

// Fewer or more samples than the frame has are refused, and the file is not named.
TEST(TiffWriter, FrameWithoutAllItsSamplesIsNotCommitted) {
  in_temp_dir cwd;
  output::frame_writer writer;
  const auto plane = test_plane(7);
  testing::internal::CaptureStderr();
  ASSERT_EQ(writer.begin("a1.tif", 3, 2, "d"), output::write_result::written);
  ASSERT_EQ(writer.append(plane.data(), 5), output::write_result::written);
  EXPECT_EQ(writer.commit(), output::write_result::failed);
  ASSERT_EQ(writer.begin("a1.tif", 3, 2, "d"), output::write_result::written);
  EXPECT_EQ(writer.append(plane.data(), 7), output::write_result::failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cannot write a1.tif: Invalid argument\ncannot write a1.tif: Invalid argument\n");
  EXPECT_TRUE(directory_entries().empty());
}

// Where each write of a frame begins in its file and how long it is, while recording; and each
// run of bytes it names, at its address in memory and its offset in the file.
struct write_call {
  long long offset;
  std::size_t size;
};
struct written_run {
  std::uintptr_t address;
  long long offset;
  std::size_t size;
};
std::vector<written_run> recorded_runs;
bool recording_writes = false;
std::vector<write_call> recorded_writes;

// Every write of a frame but its last ends on a page of the file: the bytes past the last page
// boundary are carried to the next write. A write off its boundaries leaves every file right and
// only makes the writes slower, so only this test sees it.
TEST(TiffWriter, EveryWriteButTheLastEndsOnAPageOfTheFile) {
  in_temp_dir cwd;
  output::frame_writer writer;
  const auto plane = test_plane(1000 * 1000);
  recorded_writes.clear();
  recording_writes = true;
  const auto written = write_frame(writer, "a1.tif", 1000, 1000, "dralvex\t0\t/\t1", plane);
  recording_writes = false;
  ASSERT_EQ(written, output::write_result::written);
  ASSERT_GE(recorded_writes.size(), 2u);
  constexpr long long page = 4096;
  long long at = 0;
  for (std::size_t k = 0; k < recorded_writes.size(); ++k) {
    const write_call& w = recorded_writes[k];
    EXPECT_EQ(w.offset, at) << "write " << k;
    at = w.offset + static_cast<long long>(w.size);
    const bool last = k + 1 == recorded_writes.size();
    EXPECT_TRUE(last || at % page == 0) << "write " << k << ": " << w.size << " bytes";
  }
  EXPECT_EQ(at, static_cast<long long>(read_bytes("a1.tif").size()));
}

// Every byte written stands at its file offset within a page of memory, header, samples made in
// the writer's room, carried tail and directory alike, for frame sizes that leave every length
// of carry: the kernel copies such bytes into the page cache up to twice as fast.
TEST(TiffWriter, EveryByteIsWrittenFromItsFileOffsetWithinAPage) {
  in_temp_dir cwd;
  output::frame_writer writer;
  struct size_case {
    std::int32_t width, height;
    std::size_t piece;
  };
  for (const size_case c :
       {size_case{1000, 1000, 131072}, size_case{1023, 77, 999}, size_case{3, 2, 131072},
        size_case{4097, 3, 4095}, size_case{2047, 5, 1}, size_case{7, 0, 131072}}) {
    const auto plane =
        test_plane(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height));
    recorded_runs.clear();
    recording_writes = true;
    const auto written = write_frame(writer, "a1.tif", c.width, c.height, "d", plane, c.piece);
    recording_writes = false;
    ASSERT_EQ(written, output::write_result::written);
    ASSERT_FALSE(recorded_runs.empty());
    std::size_t bytes = 0;
    for (const written_run& run : recorded_runs) {
      EXPECT_EQ(run.address % 4096, static_cast<std::uintptr_t>(run.offset % 4096))
          << c.width << "x" << c.height << ": " << run.size << " bytes at " << run.offset;
      bytes += run.size;
    }
    write_with_tiffopen("reference.tif", c.width, c.height, "d", plane.data());
    EXPECT_EQ(bytes, read_bytes("reference.tif").size());
    EXPECT_EQ(read_bytes("a1.tif"), read_bytes("reference.tif")) << c.width << "x" << c.height;
  }
}

TEST(TiffWriter, PixelsReadBackThroughLibtiffEqualThePlane) {
  in_temp_dir cwd;
  const std::int32_t width = 37, height = 11;
  const auto plane = test_plane(width * height);
  output::frame_writer writer;
  ASSERT_EQ(write_frame(writer, "a1.tif", width, height, "d", plane),
            output::write_result::written);
  TIFF* tif = TIFFOpen("a1.tif", "r");
  ASSERT_NE(tif, nullptr);
  std::vector<std::uint16_t> row(width);
  for (std::int32_t r = 0; r < height; ++r) {
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), static_cast<std::uint32_t>(r)), 1);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), plane.begin() + r * width)) << r;
  }
  TIFFClose(tif);
}

// A full disk is played by a file size limit: writes past it fail with EFBIG once SIGXFSZ is
// ignored, as the command ignores it.
TEST(TiffWriter, FailedCreateOrWriteIsReportedAndLeavesNoFile) {
  for (const bool unnamed : k_temporary_kinds) {
    SCOPED_TRACE(unnamed ? "unnamed" : "hidden name");
    in_temp_dir cwd;
    const auto plane = test_plane(100 * 100);
    output::frame_writer writer(unnamed);
    write_bytes("a1.tif", bytes(10, 0x55));

    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const rlimit small{16384, previous.rlim_max};
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    const auto result = write_frame(writer, "a1.tif", 100, 100, "d", plane);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(result, output::write_result::failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot write a1.tif: File too large\n");
    // The file that had the name before keeps it, and nothing else is left.
    EXPECT_EQ(read_bytes("a1.tif"), bytes(10, 0x55));
    EXPECT_EQ(directory_entries(), std::vector<std::string>{"a1.tif"});

    std::filesystem::create_directory("a2.tif");
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_frame(writer, "a2.tif", 3, 2, "d", test_plane(6)),
              output::write_result::failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot create a2.tif: Is a directory\n");
    EXPECT_TRUE(std::filesystem::is_directory("a2.tif"));
  }
}

}  // namespace

extern "C" ssize_t __real_writev(int fd, const struct iovec* parts, int count);
extern "C" ssize_t __wrap_writev(int fd, const struct iovec* parts, int count) {
  if (recording_writes) {
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) size += parts[i].iov_len;
    const auto offset = static_cast<long long>(::lseek(fd, 0, SEEK_CUR));
    recorded_writes.push_back({offset, size});
    long long at = offset;
    for (int i = 0; i < count; ++i) {
      recorded_runs.push_back(
          {reinterpret_cast<std::uintptr_t>(parts[i].iov_base), at, parts[i].iov_len});
      at += static_cast<long long>(parts[i].iov_len);
    }
  }
  return __real_writev(fd, parts, count);
}
