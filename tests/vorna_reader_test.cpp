// Calibration image reader: layout, every status with its messages and streams, truncation at
// every byte, and the unsigned reading of the size fields.
#include "readers/vorna_reader.h"

#include <gtest/gtest.h>

#include "common/status.h"
#include "tests/test_support.h"

using namespace test_support;

namespace {

// What one call of the reader leaves behind: its return value, the text it put on each stream, and
// the plane it filled. The tests can then check all of them after the capture has ended.
struct load_result {
  int status;
  std::string out;
  std::string err;
  calibration_plane plane;
};

// Both captures start before the reader runs and are ended straight after it, so nothing the test
// itself prints gets mixed in. GoogleTest allows one capture per stream at a time, so each must be
// ended before the next load.
load_result load(const std::string& path) {
  load_result r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = load_calibration_image(path.c_str(), r.plane);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Sample i is 4660 + 977 * i, kept modulo 65536: sample 62 is 65234 and sample 63 wraps to 675.
// The step is odd, so no value repeats within 65536 samples and a shifted or swapped sample shows
// up.
std::vector<std::uint16_t> ramp(std::size_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(0x1234 + 977 * i);
  return v;
}

TEST(VornaReader, FourByTwoImageWithCommentGivesItsSamplesInFileOrder) {
  temp_dir dir;
  const auto values = ramp(8);
  const bytes file = samples::vorna_file(4, 2, "abc", values);
  // 64 header bytes, 3 of comment and 8 samples of 2 bytes each.
  ASSERT_EQ(file.size(), 83u);
  write_bytes(dir.file("d.img"), file);
  const load_result r = load(dir.file("d.img"));
  EXPECT_EQ(r.status, status::ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.plane.count, 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.plane.samples[i], values[i]) << i;
}

TEST(VornaReader, SizesAndCommentLengthsAreReadUnsigned) {
  struct size_case {
    std::uint16_t width, height;
    std::size_t comment;
  };
  // 40000 would be negative as a signed 16-bit value; 1100 x 1000 samples are more than 2 MiB,
  // but not a whole number of huge pages.
  const size_case cases[] = {{40000, 1, 0}, {1, 40000, 5}, {3, 2, 40000},
                             {0, 5, 0},     {5, 0, 2},     {1100, 1000, 1}};
  for (const size_case& c : cases) {
    temp_dir dir;
    // Widened before multiplying, so the product is computed in std::size_t and not in int.
    const auto values = ramp(std::size_t{c.width} * c.height);
    bytes file = samples::vorna_file(c.width, c.height, std::string(c.comment, 'c'), values);
    file.push_back(0xEE);  // bytes after the samples are ignored
    write_bytes(dir.file("d.img"), file);
    const load_result r = load(dir.file("d.img"));
    ASSERT_EQ(r.status, status::ok) << c.width << "x" << c.height << " comment " << c.comment;
    ASSERT_EQ(r.plane.count, values.size());
    // For the cases with a zero side the range is empty, so the comparison holds without reading
    // through the pointer.
    EXPECT_TRUE(std::equal(values.begin(), values.end(), r.plane.samples.get()));
  }
}

TEST(VornaReader, MissingFileIsReportedOnStdout) {
  temp_dir dir;
  const std::string path = dir.file("none.img");
  const load_result r = load(path);
  EXPECT_EQ(r.status, status::cannot_open);
  // Unlike the format errors tested below, this message is expected on stdout, with stderr empty.
  EXPECT_EQ(r.out, "can not open " + path + " for input\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.plane.samples);
}

TEST(VornaReader, IdOtherThanImIsRejected) {
  // "Im" and "iM" each have one correct byte, so checking only one of the two would let a wrong id
  // through.
  for (const char* id : {"im", "MI", "Im", "iM"}) {
    temp_dir dir;
    bytes file = samples::vorna_file(2, 1, "", {1, 2});
    file[0] = static_cast<unsigned char>(id[0]);
    file[1] = static_cast<unsigned char>(id[1]);
    write_bytes(dir.file("d.img"), file);
    const load_result r = load(dir.file("d.img"));
    EXPECT_EQ(r.status, status::not_vorna) << id;
    EXPECT_EQ(r.err, "This is not VorNa image file.\nFile name = " + dir.file("d.img") + "\n");
  }
  temp_dir dir;
  bytes file = samples::vorna_file(2, 1, "", {1, 2});
  file[1] = 0;  // "I" followed by NUL
  write_bytes(dir.file("d.img"), file);
  EXPECT_EQ(load(dir.file("d.img")).status, status::not_vorna);
}

// Cuts a valid file at every length and checks which piece the reader says is short.
TEST(VornaReader, TruncationAtEveryByteGivesTheStatusOfThePieceItEndsIn) {
  temp_dir dir;
  const std::string path = dir.file("d.img");
  const bytes full = samples::vorna_file(3, 2, "hello", ramp(6));  // 64 + 5 + 12 bytes
  // Starts with an empty file, which must count as a short header and not as one that cannot be
  // opened, and stops one byte before the complete 81.
  for (std::size_t len = 0; len < full.size(); ++len) {
    write_bytes(path, bytes(full.begin(), full.begin() + static_cast<long>(len)));
    const load_result r = load(path);
    EXPECT_EQ(r.out, "") << len;
    EXPECT_FALSE(r.plane.samples) << len;
    // A cut exactly at a boundary belongs to the next piece: 64 bytes hold the whole header, so
    // the comment is what is short.
    if (len < 64) {
      EXPECT_EQ(r.status, status::vorna_header_short) << len;
      EXPECT_EQ(r.err, "EOF in " + path + " (header)\n");
    } else if (len < 69) {
      EXPECT_EQ(r.status, status::comment_short) << len;
      EXPECT_EQ(r.err, "EOF found (comment)\nFile name = " + path + "\n");
    } else {
      EXPECT_EQ(r.status, status::vorna_samples_short) << len;
      // Complete samples before the cut; half a sample does not count. At 72 bytes, 3 follow the
      // comment and the message says 1.
      const std::size_t whole = (len - 69) / 2;
      EXPECT_EQ(r.err, " Error reading " + path + " at " + std::to_string(whole) +
                           "\nFile name = " + path + "\n");
    }
  }
}

}  // namespace
