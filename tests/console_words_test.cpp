// dralvex's console lines read back as dralvex-batch reads them: each printed by dralvex's own
// functions into a log, then read, so that a line reworded on one side only fails here.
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

// A whole run as dralvex prints it, down to the last line of each way it ends.
TEST(ConsoleWords, EveryLineTheBatchReadsIsReadBackFromDralvexsOwnPrinting) {
  const std::string ended = printed([](std::FILE* to) {
    std::fputs("dark image: /d/a3.tif\ndirect image: i\n", to);
    console_words::print_sequence(to, "/w/r: 1(16 bits) 9 images.his", false, 3);
    std::fputs("tiff files are normalized between 0 - 30000. \n", to);
    console_words::print_frame_written(to, "a1.tif");
    console_words::print_frame_written(to, "a2.tif");
    console_words::print_frame_written(to, "a3.tif");
    std::fputs("\n", to);
    console_words::print_unannounced(to, "/w/r: 1(16 bits) 9 images.his", 7, 3);
  });
  console_words::conversion_log read = console_words::read_conversion_log(ended);
  EXPECT_EQ(read.announced, 3u);
  EXPECT_EQ(read.frames, (std::vector<std::string>{"a1.tif", "a2.tif", "a3.tif"}));
  EXPECT_EQ(read.unannounced, "7 frames after the 3 its first header announces were not converted");
  EXPECT_EQ(read.failure, std::nullopt);
  EXPECT_EQ(read.cannot_open, "");

  read = console_words::read_conversion_log(
      printed([](std::FILE* to) { console_words::print_unannounced(to, "x.his", 1, 0); }));
  EXPECT_EQ(read.unannounced, "1 frame after the 0 its first header announces was not converted");

  read = console_words::read_conversion_log(printed([](std::FILE* to) {
    console_words::print_sequence(to, "p.his", true, 40);
    console_words::print_frame_written(to, "a01.tif");
    console_words::print_frame_written(to, "a02.tif");
    console_words::print_failure(to, status::frame_samples_short);
  }));
  EXPECT_EQ(read.announced, 40u);
  EXPECT_EQ(read.frames, (std::vector<std::string>{"a01.tif", "a02.tif"}));
  EXPECT_EQ(read.failure, status::frame_samples_short);
  EXPECT_EQ(read.last_line, "something wrong -- return value is -14");

  read = console_words::read_conversion_log(printed([](std::FILE* to) {
    console_words::print_cannot_open(to, "/w/s for input.his");
    console_words::print_failure(to, status::cannot_open);
  }));
  EXPECT_EQ(read.failure, status::cannot_open);
  EXPECT_EQ(read.cannot_open, "can not open /w/s for input.his for input");
  EXPECT_EQ(read.announced, std::nullopt);
}

// A log still being written: its last line is not whole yet, and counts only as a frame's name
// once that is whole; lines that merely look like dralvex's do not count.
TEST(ConsoleWords, PartsOfLinesAndLookalikesAreNotTaken) {
  struct row {
    const char* log;
    std::optional<std::uint64_t> announced;
    std::vector<std::string> frames;
    const char* last;
  };
  const row rows[] = {
      {"", std::nullopt, {}, ""},
      {"read /w/x.his(16 bits) 40", std::nullopt, {}, "read /w/x.his(16 bits) 40"},
      {"read /w/x.his(16 bits) 9 images", std::nullopt, {}, "read /w/x.his(16 bits) 9 images"},
      {"read /w/x.his(16 bits) 3 images\na1.tif \rx2.t", 3, {"a1.tif"}, "x2.t"},
      {"read /w/x.his(16 bits) images\n", std::nullopt, {}, "read /w/x.his(16 bits) images"},
      {"read /w/x.his(8 bits) 3 images\n", std::nullopt, {}, "read /w/x.his(8 bits) 3 images"},
      {"a1.tif \r\n\n", std::nullopt, {"a1.tif"}, "a1.tif "},
      {"dark image: /d/a3.tif \n", std::nullopt, {}, "dark image: /d/a3.tif "},
  };
  for (const row& r : rows) {
    const console_words::conversion_log read = console_words::read_conversion_log(r.log);
    EXPECT_EQ(read.announced, r.announced) << r.log;
    EXPECT_EQ(read.frames, r.frames) << r.log;
    EXPECT_EQ(read.last_line, r.last) << r.log;
  }
  EXPECT_EQ(console_words::read_conversion_log("something wrong -- return value is x").failure,
            std::nullopt);
  EXPECT_EQ(console_words::read_conversion_log("its first header announces were not converted\n")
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
