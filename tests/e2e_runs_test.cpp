// The dralvex command run as a process on good input: console output byte for byte, exit status,
// and the TIFF files it leaves in its working directory; the shipped examples.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <tuple>

#include "tests/e2e_support.h"

using namespace test_support;
using namespace e2e;

namespace {

TEST(Command, WrongArgumentCountGivesTheUsageLineAlone) {
  temp_dir dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"a", "b", "c", "d"}}) {
    const run_result r = run_dralvex(args, dir.path());
    EXPECT_EQ(r.out, k_usage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 255);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Command, SixteenBitRunWritesEveryCorrectedFrameWithItsDescription) {
  acquisition a(5, 3, 2, 3, 3);
  const run_result r = a.run();
  EXPECT_EQ(r.out, a.head(3) + k_notice + "a1.tif \ra2.tif \ra3.tif \r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(tif_files(a.out()), (std::vector<std::string>{"a1.tif", "a2.tif", "a3.tif"}));
  for (std::size_t k = 0; k < 3; ++k) {
    const tiff_content t = read_tiff(a.out() + "/a" + std::to_string(k + 1) + ".tif");
    EXPECT_EQ(t.width, 5u);
    EXPECT_EQ(t.height, 3u);
    EXPECT_EQ(t.description, "dralvex\t" + std::to_string(k) + "\t/\t3");
    EXPECT_EQ(t.artist, "dralvex");
    EXPECT_EQ(t.pixels, a.expected(k)) << k;
  }
}

TEST(Command, PackedTwelveBitRunWithAnOddPixelCount) {
  for (const std::int16_t width : {4, 5}) {  // 4 x 3 even, 5 x 3 odd: the last nibble is missing
    acquisition a(width, 3, 6, 2, 2);
    const run_result r = a.run();
    EXPECT_EQ(r.out, a.head(2) + k_notice + "a1.tif \ra2.tif \r\n");
    EXPECT_EQ(r.exit_code, 0);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(read_tiff(a.out() + "/a" + std::to_string(k + 1) + ".tif").pixels, a.expected(k))
          << width << " frame " << k;
    }
  }
}

TEST(Command, TenFramesAreNamedWithTwoDigits) {
  acquisition a(2, 2, 2, 10, 10);
  const run_result r = a.run();
  EXPECT_EQ(r.exit_code, 0);
  const auto names = tif_files(a.out());
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "a01.tif");
  EXPECT_EQ(names.back(), "a10.tif");
}

TEST(Command, ZeroFramesWritesNoFile) {
  acquisition a(3, 2, 2, 1, 0);
  const run_result r = a.run();
  EXPECT_EQ(r.out, a.head(0) + k_notice + "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(tif_files(a.out()).empty());
}

TEST(Command, OtherPixelTypesPrintNoReportLineAndGiveZeroFrames) {
  acquisition a(3, 2, 9, 2, 2);
  const run_result r = a.run();
  EXPECT_EQ(r.out, a.head(2) + k_notice + "a1.tif \ra2.tif \r\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_tiff(a.out() + "/a2.tif").pixels, std::vector<std::uint16_t>(6, 0));
}

// Pixel i of a frame is sample i of each calibration image, whatever the images' shape.
TEST(Command, CalibrationImagesLargerThanAFrameAreUsedSampleBySample) {
  acquisition a(4, 3, 2, 1, 1);
  const std::vector<std::uint16_t> dark = pattern(20, 5, 0x3FF), direct = pattern(20, 6, 0xFFFF);
  write_bytes(a.dark_path(), samples::vorna_file(5, 4, "", dark));
  write_bytes(a.direct_path(), samples::vorna_file(10, 2, "", direct));
  const run_result r = a.run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  a.dark.assign(dark.begin(), dark.begin() + 12);
  a.direct.assign(direct.begin(), direct.begin() + 12);
  EXPECT_EQ(read_tiff(a.out() + "/a1.tif").pixels, a.expected(0));
  // Exactly a frame's pixels is enough too.
  write_bytes(a.direct_path(), samples::vorna_file(6, 2, "", a.direct));
  EXPECT_EQ(a.run().exit_code, 0);
}

TEST(Command, LongSequencePathBehavesLikeAShortOne) {
  acquisition a(3, 2, 2, 1, 1);
  std::string deep = a.dir.path();
  for (int k = 0; k < 6; ++k) {
    deep += "/" + std::string(60, static_cast<char>('a' + k));
    std::filesystem::create_directory(deep);
  }
  const std::string seq = deep + "/seq.his";
  std::filesystem::copy_file(a.seq_path(), seq);
  ASSERT_GT(seq.size(), 380u);
  run_result r = run_dralvex({seq, a.dark_path(), a.direct_path()}, a.out());
  EXPECT_EQ(r.out, "dark image: " + a.dark_path() + "\ndirect image: " + a.direct_path() +
                       "\nread " + seq + "(16 bits) 1 images\n" + k_notice + "a1.tif \r\n");
  EXPECT_EQ(r.exit_code, 0);
  const std::string missing = deep + "/missing.his";
  r = run_dralvex({missing, a.dark_path(), a.direct_path()}, a.out());
  EXPECT_EQ(r.out, "dark image: " + a.dark_path() + "\ndirect image: " + a.direct_path() +
                       "\ncan not open " + missing +
                       " for input\nsomething wrong -- return value is -10");
}

TEST(Examples, GeneratorReproducesTheShippedFiles) {
  temp_dir dir;
  const run_result g = run_program(generator_binary(), {dir.path()}, dir.path());
  ASSERT_EQ(g.exit_code, 0) << g.err;
  for (const char* bits : {"sample16_", "sample12_"}) {
    for (const char* name : {"dark.img", "direct.img", "sequence.his"}) {
      const std::string file = std::string(bits) + name;
      EXPECT_EQ(read_bytes(dir.file(file)), read_bytes(source_dir() + "/examples/" + file)) << file;
    }
  }
}

TEST(Examples, ShippedSequencesConvert) {
  for (const std::string bits : {"16", "12"}) {
    temp_dir out;
    const std::string base = source_dir() + "/examples/sample" + bits + "_";
    const run_result r =
        run_dralvex({base + "sequence.his", base + "dark.img", base + "direct.img"}, out.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tif_files(out.path()).size(), 4u);
  }
}

// A word for the shell, in single quotes.
std::string shell_word(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command under test as the shell starts it: through its runner (an emulator), if any.
std::string shell_command() {
  const std::string runner = command_runner();
  return (runner.empty() ? "" : shell_word(runner) + " ") + shell_word(dralvex_binary());
}

// Runs `line` in bash in `cwd`, where $S, $D and $I are the sequence and the two calibration
// images and C runs the command under test. Its status is that of the line's last command.
run_result run_shell(const std::string& line, const acquisition& a, const std::string& cwd) {
  const std::string script = "S=" + shell_word(a.seq_path()) + " D=" + shell_word(a.dark_path()) +
                             " I=" + shell_word(a.direct_path()) + "\nC() { " + shell_command() +
                             " \"$@\"; }\n" + line;
  return run_program("/bin/bash", {"-c", script}, cwd);
}

// What a producer sends once through a pipe, a FIFO or a process substitution is converted as the
// same bytes in a regular file are: the same files byte for byte, the same lines but the name.
TEST(Pipe, SequenceReadOnceGivesTheFilesOfARegularFile) {
  DRALVEX_SKIP_ON_WINDOWS("pipes as /dev/stdin and /dev/fd, FIFOs");
  struct producer_case {
    const char* what;
    const char* name;  // the sequence's name on the command line
    const char* line;
  };
  const producer_case producers[] = {
      {"a pipe from cat", "/dev/stdin", R"(cat "$S" | C /dev/stdin "$D" "$I")"},
      {"gzip -dc", "/dev/stdin",
       R"(gzip -c "$S" > s.gz && gzip -dc s.gz | C /dev/stdin "$D" "$I")"},
      {"zstd -dc, as the README shows it", "/dev/stdin",
       R"(zstd -q -c "$S" > s.zst && zstd -dc s.zst | C /dev/stdin "$D" "$I")"},
      {"zstd -dc in a process substitution", "/dev/fd/3",
       R"(zstd -q -c "$S" > s.zst && C /dev/fd/3 "$D" "$I" 3< <(zstd -dc s.zst))"},
      {"a FIFO with one writer", "fifo.his",
       R"(mkfifo fifo.his && { cat "$S" > fifo.his & } && C fifo.his "$D" "$I")"},
  };
  // Frames of two pieces each; the packed ones of an odd pixel count.
  for (const auto& [width, height, type] :
       {std::tuple<std::int16_t, std::int16_t, std::int16_t>{512, 300, 2}, {511, 301, 6}}) {
    acquisition a(width, height, type, 3, 3);
    const run_result file = a.run();
    ASSERT_EQ(file.exit_code, 0) << file.err;
    const auto reference = directory_contents(a.out());
    ASSERT_EQ(reference.size(), 3u);
    for (const producer_case& p : producers) {
      SCOPED_TRACE(std::string(p.what) + ", pixel type " + std::to_string(type));
      temp_dir cwd;
      const run_result r = run_shell(p.line, a, cwd.path());
      std::string expected_out = file.out;
      expected_out.replace(expected_out.find("read " + a.seq_path()) + 5, a.seq_path().size(),
                           p.name);
      EXPECT_EQ(r.out, expected_out);
      EXPECT_EQ(r.err, file.err);
      EXPECT_EQ(r.exit_code, 0);
      auto written = directory_contents(cwd.path());
      for (const char* own : {"s.gz", "s.zst", "fifo.his"}) written.erase(own);
      EXPECT_EQ(written, reference);
    }
  }
}

// Reading stops after the announced frames, as the first header's count says; whole frames of
// the sequence's layout after them are named on standard error, and the run still succeeds. A
// stream is never read past its frames: it may never end.
TEST(Command, FramesPastTheAnnouncedCountAreNamedButNotConverted) {
  struct tail_case {
    const char* what;
    std::uint32_t in_file, announced;
    std::size_t junk;
    bool through_pipe;
    const char* err;  // after the sequence's path
  };
  const tail_case cases[] = {
      {"twelve frames announcing five", 12, 5, 0, false,
       ": 7 frames after the 5 its first header announces were not converted\n"},
      {"a count of 0 over three frames", 3, 0, 0, false,
       ": 3 frames after the 0 its first header announces were not converted\n"},
      {"one frame past the count", 3, 2, 0, false,
       ": 1 frame after the 2 its first header announces was not converted\n"},
      {"40 junk bytes after the last frame", 3, 3, 40, false, nullptr},
      {"twelve frames announcing five, through a pipe", 12, 5, 0, true, nullptr},
  };
  for (const tail_case& c : cases) {
    SCOPED_TRACE(c.what);
    acquisition a(4, 3, 2, c.in_file, c.announced);
    a.sequence.resize(a.sequence.size() + c.junk, 0x5A);
    a.save();
    run_result r;
    if (c.through_pipe) {
      DRALVEX_SKIP_ON_WINDOWS("a pipe as /dev/stdin");
      r = run_shell(R"(cat "$S" | C /dev/stdin "$D" "$I")", a, a.out());
    } else {
      r = a.run();
    }
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, c.err ? a.seq_path() + c.err : "");
    std::string progress;
    std::vector<std::string> names;
    for (std::uint32_t k = 1; k <= c.announced; ++k) {
      names.push_back((c.announced < 10 ? "a" : "a0") + std::to_string(k) + ".tif");
      progress += names.back() + " \r";
    }
    EXPECT_EQ(tif_files(a.out()), names);
    if (!c.through_pipe) {
      EXPECT_EQ(r.out, a.head(c.announced) + k_notice + progress + "\n");
    }
  }
}

}  // namespace
