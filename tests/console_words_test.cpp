// dralvex's console lines read back as dralvex-batch reads them: each printed by dralvex's own
// functions into a log, then read against the names dralvex was given, so that a line reworded
// on one side only fails here, and no name can make a line say what it did not.
#include "common/console_words.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// What `print` writes, as a log holds it.
std::string printed(const std::function<void(std::FILE*)>& print) {
  test_support::temp_dir dir;
  const std::string path = dir.file("dralvex.log");
  std::FILE* log = std::fopen(path.c_str(), "wb");
  EXPECT_NE(log, nullptr);
  if (!log) return {};
  print(log);
  std::fclose(log);
  const test_support::bytes content = test_support::read_bytes(path);
  return std::string(content.begin(), content.end());
}

// A run's lines before its frames, as dralvex prints them for `names`.
void print_head(std::FILE* to, const console_words::conversion_names& names, bool packed12,
                long long images) {
  console_words::print_calibration_image(to, true, names.dark.c_str());
  console_words::print_calibration_image(to, false, names.direct.c_str());
  console_words::print_sequence(to, names.sequence.c_str(), packed12, images);
  console_words::print_notice(to);
}

// A whole run as dralvex prints it, down to the last line of each way it ends.
TEST(ConsoleWords, EveryLineTheBatchReadsIsReadBackFromDralvexsOwnPrinting) {
  const console_words::conversion_names names{"/w/r: 1(16 bits) 9 images.his", "/d/a3.tif", "i"};
  const std::string ended = printed([&](std::FILE* to) {
    print_head(to, names, false, 3);
    console_words::print_frame_written(to, "a1.tif");
    console_words::print_frame_written(to, "a2.tif");
    console_words::print_frame_written(to, "a3.tif");
    std::fputs("\n", to);
    console_words::print_unannounced(to, names.sequence.c_str(), 7, 3);
  });
  console_words::conversion_log read = console_words::read_conversion_log(ended, names);
  EXPECT_EQ(read.announced, 3u);
  EXPECT_EQ(read.frames, (std::vector<std::string>{"a1.tif", "a2.tif", "a3.tif"}));
  EXPECT_EQ(read.unannounced, "7 frames after the 3 its first header announces were not converted");
  EXPECT_EQ(read.failure, std::nullopt);
  EXPECT_EQ(read.cannot_open, "");

  read = console_words::read_conversion_log(printed([&](std::FILE* to) {
                                              print_head(to, names, false, 0);
                                              std::fputs("\n", to);
                                              console_words::print_unannounced(
                                                  to, names.sequence.c_str(), 1, 0);
                                            }),
                                            names);
  EXPECT_EQ(read.unannounced, "1 frame after the 0 its first header announces was not converted");

  read = console_words::read_conversion_log(printed([&](std::FILE* to) {
                                              print_head(to, names, true, 40);
                                              console_words::print_frame_written(to, "a01.tif");
                                              console_words::print_frame_written(to, "a02.tif");
                                              console_words::print_failure(
                                                  to, status::frame_samples_short);
                                            }),
                                            names);
  EXPECT_EQ(read.announced, 40u);
  EXPECT_EQ(read.frames, (std::vector<std::string>{"a01.tif", "a02.tif"}));
  EXPECT_EQ(read.failure, status::frame_samples_short);
  EXPECT_EQ(read.last_line, "something wrong -- return value is -14");

  const console_words::conversion_names missing{"/w/s for input.his", "/d", "/i"};
  read = console_words::read_conversion_log(printed([&](std::FILE* to) {
                                              console_words::print_cannot_open(
                                                  to, missing.sequence.c_str());
                                              console_words::print_failure(to, status::cannot_open);
                                            }),
                                            missing);
  EXPECT_EQ(read.failure, status::cannot_open);
  EXPECT_EQ(read.cannot_open, "can not open /w/s for input.his for input");
  EXPECT_EQ(read.announced, std::nullopt);
}

// Whatever a name holds (line ends, carriage returns, blanks, the words of dralvex's lines, a
// frame's name), in whichever of the three places it stands, the log says what the run did.
TEST(ConsoleWords, NamesOfAnyKindInEveryPlaceAreReadAsTheRunWent) {
  const std::string odd[] = {"/w/run\n1.his",
                             "/w/x\ra9.tif \r.his",
                             "/w/r(16 bits) 9 images\nread /w/r.his(16 bits) 9 images\n.his",
                             "/w/a1.tif \ra2.tif \ra3.tif \r",
                             " /w/ blanks .his ",
                             "/w/s.his: 9 frames after the 1 its first header announces were not "
                             "converted\n"};
  for (const std::string& name : odd) {
    for (int place = 0; place < 3; ++place) {
      console_words::conversion_names names{"/w/s.his", "/d/dark.img", "/d/direct.img"};
      (place == 0 ? names.sequence : place == 1 ? names.dark : names.direct) = name;
      SCOPED_TRACE(name + " in place " + std::to_string(place));
      const std::string log = printed([&](std::FILE* to) {
        print_head(to, names, false, 12);
        console_words::print_frame_written(to, "a01.tif");
        console_words::print_frame_written(to, "a02.tif");
        console_words::print_failure(to, status::frame_samples_short);
      });
      const console_words::conversion_log read = console_words::read_conversion_log(log, names);
      EXPECT_EQ(read.announced, 12u);
      EXPECT_EQ(read.frames, (std::vector<std::string>{"a01.tif", "a02.tif"}));
      EXPECT_EQ(read.unannounced, "");
      EXPECT_EQ(read.failure, status::frame_samples_short);
      // The same log read for another sequence says nothing of it.
      console_words::conversion_names other = names;
      other.sequence += "x";
      EXPECT_EQ(console_words::read_conversion_log(log, other).frames.size(), 0u);
    }
  }
}

// A log still being written: its last line is not whole yet, and counts only as a frame's name
// once that is whole; lines that merely look like dralvex's do not count.
TEST(ConsoleWords, PartsOfLinesAndLookalikesAreNotTaken) {
  struct row {
    std::string log;
    std::optional<std::uint64_t> announced;
    std::vector<std::string> frames;
    const char* last;
  };
  const std::string head = "dark image: /d\ndirect image: /i\nread /w/x.his(";
  const row rows[] = {
      {"", std::nullopt, {}, ""},
      {head + "16 bits) 40", std::nullopt, {}, "read /w/x.his(16 bits) 40"},
      {head + "16 bits) 9 images", std::nullopt, {}, "read /w/x.his(16 bits) 9 images"},
      {head + "16 bits) 3 images\na1.tif \rx2.t", 3, {"a1.tif"}, "x2.t"},
      {head + "16 bits) images\n", std::nullopt, {}, "read /w/x.his(16 bits) images"},
      {head + "8 bits) 3 images\n", std::nullopt, {}, "read /w/x.his(8 bits) 3 images"},
      {head + "16 bits) 3 images\na1.tif \ra1.tif \r\n", 3, {"a1.tif"}, "a1.tif "},
      {"a1.tif \r\n\n", std::nullopt, {}, "a1.tif "},
      {"dark image: /d/a3.tif \n", std::nullopt, {}, "dark image: /d/a3.tif "},
  };
  for (const row& r : rows) {
    const console_words::conversion_log read =
        console_words::read_conversion_log(r.log, {"/w/x.his", "/d", "/i"});
    EXPECT_EQ(read.announced, r.announced) << r.log;
    EXPECT_EQ(read.frames, r.frames) << r.log;
    EXPECT_EQ(read.last_line, r.last) << r.log;
  }
  const console_words::conversion_names names{"/w/x.his", "/d", "/i"};
  EXPECT_EQ(
      console_words::read_conversion_log("something wrong -- return value is x", names).failure,
      std::nullopt);
  EXPECT_EQ(
      console_words::read_conversion_log("its first header announces were not converted\n", names)
          .unannounced,
      "");
}

// The exit statuses the batch explains are dralvex's own, as a parent sees them.
TEST(ConsoleWords, ExitStatusesAsTheParentSeesThem) {
  EXPECT_EQ(console_words::k_failed, 255);
  EXPECT_EQ(console_words::k_reopen_failed, 246);
  EXPECT_EQ(console_words::k_out_of_memory, 1);
}

}  // namespace
