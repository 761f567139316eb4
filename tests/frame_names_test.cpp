// Frame file names and the description each file carries.
#include "common/frame_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

// Checks frame names and descriptions against literal strings, then checks that is_frame_file_name
// accepts what frame_file_name produces and refuses near misses. Names number frames from one,
// descriptions from zero.
std::string name_of(std::uint32_t number, std::uint32_t count) {
  char buf[32];
  frame_names::frame_file_name(buf, sizeof buf, number, count);
  return buf;
}

TEST(FrameNames, DigitCountFollowsTheFrameCount) {
  struct name_case {
    std::uint32_t image_count, number;
    const char* expected;
  };
  // Counts on both sides of a power of ten show the padding change: 99 needs two digits, 100
  // three, so frame 1 becomes a001. Padding stops at seven digits: with 12000000 frames, number
  // 9999999 gets no leading zero.
  constexpr name_case cases[] = {
      {0, 1, "a1.tif"},
      {1, 1, "a1.tif"},
      {9, 9, "a9.tif"},
      {10, 1, "a01.tif"},
      {10, 10, "a10.tif"},
      {99, 99, "a99.tif"},
      {100, 1, "a001.tif"},
      {100, 100, "a100.tif"},
      {9999, 5, "a0005.tif"},
      {10000, 5, "a00005.tif"},
      {999999, 1, "a000001.tif"},
      {1000000, 1, "a0000001.tif"},
      {1000000, 1000000, "a1000000.tif"},
      {12000000, 9999999, "a9999999.tif"},
      {12000000, 10000000, "a10000000.tif"},
      {4294967295u, 4294967295u, "a4294967295.tif"},
  };
  for (const name_case& c : cases) {
    EXPECT_EQ(name_of(c.number, c.image_count), c.expected) << c.image_count << " " << c.number;
  }
}

TEST(FrameNames, DescriptionNamesTheZeroBasedFrameWithinTheRun) {
  char buf[frame_names::description_buffer_size];
  frame_names::frame_description(buf, sizeof buf, 4, 200);
  EXPECT_STREQ(buf, "dralvex\t4\t/\t200");
  // The largest 32-bit count with its last index gives ten digits twice, which must still fit
  // description_buffer_size.
  frame_names::frame_description(buf, sizeof buf, 4294967294u, 4294967295u);
  EXPECT_STREQ(buf, "dralvex\t4294967294\t/\t4294967295");
}

// One naming rule for the writer and the batch: every name the writer makes is a frame's name,
// past 7 digits too, and nothing else is.
TEST(FrameNames, FrameFileNameIsWhatTheWriterMakes) {
  // The longest name takes 16 bytes: the letter, ten digits, ".tif" and the terminator.
  char name[32];
  for (const auto& [number, count] : {std::pair<std::uint32_t, std::uint32_t>{1, 1},
                                      {42, 100},
                                      {1, 10000000},
                                      {10000000, 10000000},
                                      {4294967295u, 4294967295u}}) {
    frame_names::frame_file_name(name, sizeof name, number, count);
    EXPECT_TRUE(frame_names::is_frame_file_name(name)) << name;
  }
  // The first has a leading zero in eight digits, which padding to seven cannot produce; the
  // second is one past the largest 32-bit number.
  for (const char* other : {"a00000001.tif", "a4294967296.tif", "a12345678901.tif", "a.tif",
                            "a1.tiff", "b1.tif", "a1x.tif", "A1.tif", ".a1.tif.1-2.tmp"}) {
    EXPECT_FALSE(frame_names::is_frame_file_name(other)) << other;
  }
}

}  // namespace
