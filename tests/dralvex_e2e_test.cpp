// The dralvex command run as a process on fixture files: console output byte for byte, exit
// status, and the TIFF files it leaves in its working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "common/platform.h"
#include "correction/normalize.h"
#include "tests/test_support.h"

using namespace test_support;

namespace {

const char* const k_usage = "Usage is 'dralvexn sample.his dark.img direct.img'\n";
const char* const k_notice = "tiff files are normalized between 0 - 30000. \n";

std::vector<std::uint16_t> pattern(std::size_t n, std::uint32_t seed, std::uint16_t mask) {
  std::vector<std::uint16_t> v(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::uint16_t>((x >> 12) & mask);
  }
  return v;
}

// A working directory holding dark.img, direct.img and seq.his, with an empty out/ to run in.
struct acquisition {
  temp_dir dir;
  std::int16_t width, height, pixel_type;
  std::vector<std::uint16_t> dark, direct;
  std::vector<std::vector<std::uint16_t>> frames;
  bytes sequence;

  acquisition(std::int16_t w, std::int16_t h, std::int16_t type, std::uint32_t frame_count,
              std::uint32_t announced)
      : width(w), height(h), pixel_type(type) {
    const auto n = static_cast<std::size_t>(w * h);
    const std::uint16_t mask = type == 6 ? 0x0FFF : 0xFFFF;
    dark = pattern(n, 1, static_cast<std::uint16_t>(mask / 8));
    direct = pattern(n, 2, mask);
    for (std::uint32_t k = 0; k < frame_count; ++k) {
      frames.push_back(pattern(n, 10 + k, mask));
      samples::append_his_frame(sequence, w, h, type, announced, "frame " + std::to_string(k),
                                frames.back());
    }
    std::filesystem::create_directory(out());
    save();
  }
  void save() {
    const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
    write_bytes(dark_path(), samples::vorna_file(w, h, "dark", dark));
    write_bytes(direct_path(), samples::vorna_file(w, h, "direct", direct));
    write_bytes(seq_path(), sequence);
  }
  std::string dark_path() const { return dir.file("dark.img"); }
  std::string direct_path() const { return dir.file("direct.img"); }
  std::string seq_path() const { return dir.file("seq.his"); }
  std::string out() const { return dir.file("out"); }
  run_result run() const { return run_dralvex({seq_path(), dark_path(), direct_path()}, out()); }

  std::string head(std::uint32_t announced) const {
    const char* bits = pixel_type == 6 ? "(12 bits) " : "(16 bits) ";
    std::string s = "dark image: " + dark_path() + "\ndirect image: " + direct_path() + "\n";
    if (pixel_type == 2 || pixel_type == 6) {
      s += "read " + seq_path() + bits + std::to_string(announced) + " images\n";
    }
    return s;
  }
  // What frame k must become, by the reference rule (12-bit values are those the file holds).
  std::vector<std::uint16_t> expected(std::size_t k) const {
    std::vector<std::uint16_t> d = dark;
    correction::condition_dark_plane(d.data(), direct.data(), static_cast<std::int64_t>(d.size()));
    std::vector<std::uint16_t> out(d.size(), 0);
    if (pixel_type != 2 && pixel_type != 6) return out;
    for (std::size_t i = 0; i < d.size(); ++i) {
      std::uint16_t v = frames[k][i];
      if (pixel_type == 6 && i % 2 == 0 && i + 1 == d.size()) v &= 0xFF0;  // missing last nibble
      out[i] = correction::normalize_pixel(v, d[i], direct[i]);
    }
    return out;
  }
};

struct tiff_content {
  std::uint32_t width = 0, height = 0;
  std::string description, artist;
  std::vector<std::uint16_t> pixels;
};

// A file that cannot be read whole fails the test, rather than reading as zeros.
tiff_content read_tiff(const std::string& path) {
  tiff_content c;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return c;
  }
  char* text = nullptr;
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &c.width), 1) << path;
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &c.height), 1) << path;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1) c.description = text;
  if (TIFFGetField(tif, TIFFTAG_ARTIST, &text) == 1) c.artist = text;
  c.pixels.resize(std::size_t{c.width} * c.height);
  for (std::uint32_t r = 0; r < c.height; ++r) {
    if (TIFFReadScanline(tif, c.pixels.data() + std::size_t{r} * c.width, r) != 1) {
      ADD_FAILURE() << "libtiff cannot read row " << r << " of " << path;
      break;
    }
  }
  TIFFClose(tif);
  return c;
}

// Every entry of a directory, hidden ones included, with its content (empty for what is not a
// regular file).
std::map<std::string, bytes> directory_contents(const std::string& dir) {
  std::map<std::string, bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] =
        entry.is_regular_file() ? read_bytes(entry.path().string()) : bytes{};
  }
  return files;
}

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

TEST(Command, UnreadableInputsEndTheRunWithTheirStatus) {
  struct input_case {
    const char* what;
    int broken;  // 0 dark, 1 direct, 2 sequence
    bool missing;
    std::size_t size;  // bytes of 'x' written in its place, when not missing
    int status;
    const char* err;  // with %s for the path
  };
  const input_case cases[] = {
      {"missing dark", 0, true, 0, -10, ""},
      {"missing direct", 1, true, 0, -10, ""},
      {"missing sequence", 2, true, 0, -10, ""},
      {"dark header short", 0, false, 63, -1, "EOF in %s (header)\n"},
      {"direct not IM", 1, false, 100, -11, "This is not VorNa image file.\nFile name = %s\n"},
      {"dark not IM", 0, false, 100, -11, "This is not VorNa image file.\nFile name = %s\n"},
      {"sequence header short", 2, false, 63, -21, "Error [his header 64bytes]t\n"},
  };
  // Files cut inside a piece or with a rejected header, by their bytes.
  struct content_case {
    const char* what;
    int broken;
    std::size_t keep;  // bytes kept of the valid file, 0 for all
    std::int16_t his_width;
    int status;
    const char* err;
  };
  const content_case content_cases[] = {
      {"dark comment short", 0, 66, 3, -13, "EOF found (comment)\nFile name = %s\n"},
      {"direct samples short", 1, 64 + 6 + 11, 3, 1, " Error reading %s at 5\nFile name = %s\n"},
      {"sequence width negative", 2, 0, -3, -22,
       "negative frame size in HIS header: width -3, height 2\n"},
  };
  for (const content_case& c : content_cases) {
    SCOPED_TRACE(c.what);
    acquisition a(3, 2, 2, 1, 1);
    bytes file;
    std::string path;
    if (c.broken == 2) {
      samples::append_his_frame(file, c.his_width, 2, 2, 1, "x", a.frames[0]);
      path = a.seq_path();
    } else {
      file = samples::vorna_file(3, 2, c.broken == 0 ? "dark" : "direct",
                                 c.broken == 0 ? a.dark : a.direct);
      path = c.broken == 0 ? a.dark_path() : a.direct_path();
    }
    if (c.keep > 0) file.resize(c.keep);
    write_bytes(path, file);
    const run_result r = a.run();
    std::string out;
    if (c.broken >= 1) out += "dark image: " + a.dark_path() + "\n";
    if (c.broken >= 2) out += "direct image: " + a.direct_path() + "\n";
    EXPECT_EQ(r.out, out + "something wrong -- return value is " + std::to_string(c.status));
    std::string err = c.err;
    for (auto at = err.find("%s"); at != std::string::npos; at = err.find("%s"))
      err.replace(at, 2, path);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exit_code, 255);
  }
  for (const input_case& c : cases) {
    SCOPED_TRACE(c.what);
    acquisition a(3, 2, 2, 2, 2);
    const std::string path = c.broken == 0   ? a.dark_path()
                             : c.broken == 1 ? a.direct_path()
                                             : a.seq_path();
    if (c.missing) {
      std::filesystem::remove(path);
    } else {
      write_bytes(path, bytes(c.size, 'x'));
    }
    const run_result r = a.run();
    std::string out;
    if (c.broken >= 1) out += "dark image: " + a.dark_path() + "\n";
    if (c.broken >= 2) out += "direct image: " + a.direct_path() + "\n";
    if (c.missing) out += "can not open " + path + " for input\n";
    out += "something wrong -- return value is " + std::to_string(c.status);
    EXPECT_EQ(r.out, out);
    std::string err = c.err;
    if (const auto at = err.find("%s"); at != std::string::npos) err.replace(at, 2, path);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(tif_files(a.out()).empty());
  }
}

// A sequence that ends early: every complete frame has its file, then the frame reader's status.
TEST(Command, ShortSequenceKeepsTheFilesOfCompleteFrames) {
  struct cut_case {
    std::size_t keep_after_frame2;  // bytes of frame 3 that remain
    int status;
    const char* err;
  };
  // Frame: 64 header + 7 comment ("frame 2") + 12 sample bytes.
  const cut_case cases[] = {{0, -21, "Error [his header 64bytes]t\n"},
                            {63, -21, "Error [his header 64bytes]t\n"},
                            {64 + 3, -13, "EOF found (comment)\n"},
                            {64 + 7 + 5, -14, " Error reading at 2\n"}};
  for (const cut_case& c : cases) {
    acquisition a(3, 2, 2, 3, 3);
    const std::size_t frame_bytes = a.sequence.size() / 3;
    a.sequence.resize(2 * frame_bytes + c.keep_after_frame2);
    a.save();
    const run_result r = a.run();
    EXPECT_EQ(r.out, a.head(3) + k_notice +
                         "a1.tif \ra2.tif \rsomething wrong -- return value is " +
                         std::to_string(c.status));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 255);
    ASSERT_EQ(tif_files(a.out()), (std::vector<std::string>{"a1.tif", "a2.tif"}));
    EXPECT_EQ(read_tiff(a.out() + "/a2.tif").pixels, a.expected(1));
  }
}

TEST(Command, HeaderAnnouncingFourBillionFramesInAShortFileEndsAfterTheFramesThatExist) {
  acquisition a(3, 2, 2, 2, 4294967295u);
  const run_result r = a.run();
  EXPECT_EQ(r.out, a.head(4294967295u) + k_notice +
                       "a0000001.tif \ra0000002.tif \rsomething wrong -- return value is -21");
  EXPECT_EQ(r.err, "Error [his header 64bytes]t\n");
  EXPECT_EQ(r.exit_code, 255);
  ASSERT_EQ(tif_files(a.out()), (std::vector<std::string>{"a0000001.tif", "a0000002.tif"}));
  EXPECT_EQ(read_tiff(a.out() + "/a0000002.tif").description, "dralvex\t1\t/\t4294967295");
}

// Frames larger than the pieces they are read and written in (131072 pixels), whole and cut
// short inside their second piece, where the count of the message is that of the whole frame
// and no file is left. Each piece must be corrected against its own pixels' calibration samples.
TEST(Command, LargeFramesAreConvertedWholeOrReportedWhereTheyEnd) {
  struct large_case {
    std::int16_t width, height, pixel_type;
    std::size_t cut;  // sample bytes of frame 2 left, or 0 for the whole file
    const char* err;
  };
  const large_case cases[] = {
      {300, 300, 2, 0, ""},
      {301, 301, 6, 0, ""},  // odd pixel count: the last piece ends in a short group
      {512, 300, 2, 0, ""},  // 153600 pixels, two pieces
      {513, 301, 6, 0, ""},  // 154413 pixels, two pieces, odd
      {300, 300, 2, 100001, " Error reading at 50000\n"},
      {301, 301, 6, 99999, " Error reading at 99999\n"},
      {512, 300, 2, 280001, " Error reading at 140000\n"},
      {513, 301, 6, 210000, " Error reading at 210000\n"},
  };
  for (const large_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " type " + std::to_string(c.pixel_type) + " cut " +
                 std::to_string(c.cut));
    acquisition a(c.width, c.height, c.pixel_type, 2, 2);
    const std::size_t frame_bytes = a.sequence.size() / 2;
    if (c.cut > 0) {
      a.sequence.resize(frame_bytes + 64 + 7 + c.cut);  // comment "frame 1"
      a.save();
    }
    const run_result r = a.run();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_tiff(a.out() + "/a1.tif").pixels, a.expected(0));
    if (c.cut == 0) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(read_tiff(a.out() + "/a2.tif").pixels, a.expected(1));
    } else {
      EXPECT_EQ(r.out, a.head(2) + k_notice + "a1.tif \rsomething wrong -- return value is -14");
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(directory_contents(a.out()).size(), 1u);
    }
  }
}

// A sequence read through a pipe has no size to check a frame against in advance: a frame cut
// short is found while its file is being written, which then never takes its name.
TEST(Command, FrameCutShortInAPipeIsReportedAndGetsNoFile) {
  acquisition a(512, 300, 2, 3, 3);
  const std::size_t frame_bytes = a.sequence.size() / 3;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The command opens /dev/stdin twice, both times on this one pipe: first for the first header
  // and comment, then for the frames. The second part is sent only once the first is read.
  std::thread feeder([&] {
    const auto send = [&](std::size_t from, std::size_t to) {
      while (from < to) {
        const ssize_t n = ::write(ends[1], a.sequence.data() + from, to - from);
        if (n <= 0) return;
        from += static_cast<std::size_t>(n);
      }
    };
    send(0, 64 + 7);
    for (int unread = 1; unread > 0;) {
      if (::ioctl(ends[1], FIONREAD, &unread) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Two whole frames, and the third cut inside its second piece.
    send(0, 2 * frame_bytes + 64 + 7 + 280001);
    ::close(ends[1]);
  });
  run_options options;
  options.stdin_fd = ends[0];
  const run_result r = run_program(dralvex_binary(), {"/dev/stdin", a.dark_path(), a.direct_path()},
                                   a.out(), options);
  feeder.join();
  ::close(ends[0]);
  EXPECT_EQ(r.out, "dark image: " + a.dark_path() + "\ndirect image: " + a.direct_path() +
                       "\nread /dev/stdin(16 bits) 3 images\n" + k_notice +
                       "a1.tif \ra2.tif \rsomething wrong -- return value is -14");
  EXPECT_EQ(r.err, " Error reading at 140000\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(read_tiff(a.out() + "/a2.tif").pixels, a.expected(1));
  EXPECT_EQ(directory_contents(a.out()).size(), 2u);  // no a3.tif, no temporary file
}

TEST(Command, FrameOfAnotherLayoutEndsTheRunAfterTheFramesBeforeIt) {
  acquisition a(4, 2, 2, 1, 3);
  samples::append_his_frame(a.sequence, 2, 4, 2, 3, "swapped", a.frames[0]);  // same pixel count
  samples::append_his_frame(a.sequence, 4, 2, 6, 3, "packed", a.frames[0]);
  a.save();
  const run_result r = a.run();
  EXPECT_EQ(r.out,
            a.head(3) + k_notice + "a1.tif \ra2.tif \rsomething wrong -- return value is -23");
  EXPECT_EQ(
      r.err,
      "frame 3: pixel type 6, 4 x 2 pixels; the sequence has pixel type 2, 8 pixels per frame\n");
  EXPECT_EQ(r.exit_code, 255);
  const tiff_content swapped = read_tiff(a.out() + "/a2.tif");
  EXPECT_EQ(swapped.width, 2u);
  EXPECT_EQ(swapped.height, 4u);
  EXPECT_EQ(swapped.pixels, a.expected(0));
}

TEST(Command, CalibrationImagesSmallerThanAFrameAreRejected) {
  acquisition a(4, 3, 2, 1, 1);
  a.direct.resize(8);  // a 4 x 2 direct image for 4 x 3 frames
  write_bytes(a.direct_path(), samples::vorna_file(4, 2, "", a.direct));
  const run_result r = a.run();
  EXPECT_EQ(r.out, a.head(1) + "something wrong -- return value is -31");
  EXPECT_EQ(r.err,
            "direct image " + a.direct_path() + " holds 8 pixels, fewer than the 12 of a frame\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(tif_files(a.out()).empty());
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

TEST(Command, OutputThatCannotBeWrittenEndsTheRunAndKeepsWhatHadTheName) {
  struct block_case {
    const char* what;
    long long file_size_limit;
    bool directory;
    const char* err;
  };
  // A file size limit plays a full disk: every write past it fails.
  const block_case cases[] = {
      {"full disk", 1000, false, "cannot write a2.tif: File too large\n"},
      {"directory in the way", -1, true, "cannot create a2.tif: Is a directory\n"},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.what);
    acquisition a(40, 30, 2, 3, 3);  // files of 2400 bytes and more; the console's 300 fit
    write_bytes(a.out() + "/a1.tif", bytes(50, 'x'));
    if (c.directory) {
      std::filesystem::create_directory(a.out() + "/a2.tif");
    } else {
      write_bytes(a.out() + "/a2.tif", bytes(60, 'y'));
    }
    run_options options;
    options.file_size_limit = c.file_size_limit;
    const run_result r = run_program(
        dralvex_binary(), {a.seq_path(), a.dark_path(), a.direct_path()}, a.out(), options);
    const bool first_written = c.file_size_limit < 0;
    EXPECT_EQ(r.out, a.head(3) + k_notice + (first_written ? "a1.tif \r" : "") +
                         "something wrong -- return value is -30");
    EXPECT_EQ(r.err, first_written ? c.err : "cannot write a1.tif: File too large\n");
    EXPECT_EQ(r.exit_code, 255);
    if (first_written) {
      EXPECT_EQ(read_tiff(a.out() + "/a1.tif").pixels, a.expected(0));
      EXPECT_TRUE(std::filesystem::is_directory(a.out() + "/a2.tif"));
    } else {
      EXPECT_EQ(read_bytes(a.out() + "/a1.tif"), bytes(50, 'x'));
      EXPECT_EQ(read_bytes(a.out() + "/a2.tif"), bytes(60, 'y'));
    }
    EXPECT_EQ(directory_contents(a.out()).size(), 2u);  // no third file, no temporary one
  }
}

// Runs the command on the acquisition with `args`. When the tests run as root, who may write
// any file, it runs as an unprivileged user that owns out/ and what lies in it and may read
// the inputs, so that file permissions mean what they mean to a user.
run_result run_as_user(const acquisition& a, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return run_dralvex(args, a.out());
  namespace fs = std::filesystem;
  constexpr uid_t nobody = 65534;
  fs::permissions(a.dir.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  for (const auto& p : {a.dark_path(), a.direct_path(), a.seq_path()}) {
    fs::permissions(p, fs::perms::others_read, fs::perm_options::add);
  }
  EXPECT_EQ(::lchown(a.out().c_str(), nobody, nobody), 0);
  for (const auto& entry : fs::directory_iterator(a.out())) {
    EXPECT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  }
  // A copy of the command, since the build tree may lie where that user cannot enter.
  const std::string command = a.dir.file("dralvex");
  if (!fs::exists(command)) {
    fs::copy_file(dralvex_binary(), command);
    fs::permissions(command, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  return run_program(command, args, a.out(), static_cast<int>(nobody));
}

// What a run does with each kind of thing that already has the name of one of its frames.
TEST(Command, ExistingNamesAreReplacedByNameOrKeptWithAReason) {
  struct existing_case {
    const char* what;
    void (*make)(const acquisition& a, const std::string& name);
    const char* err;  // empty when the name is to be replaced
  };
  const existing_case cases[] = {
      {"regular file",
       [](const acquisition&, const std::string& n) {
         write_bytes(n, {1, 2});
       },
       ""},
      {"read-only file",
       [](const acquisition&, const std::string& n) {
         write_bytes(n, {1, 2});
         ::chmod(n.c_str(), 0444);
       },
       "cannot create a2.tif: Permission denied\n"},
      {"symbolic link to a file",
       [](const acquisition& a, const std::string& n) {
         write_bytes(a.dir.file("victim.txt"), {'v'});
         ASSERT_EQ(::symlink("../victim.txt", n.c_str()), 0);
       },
       ""},
      {"dangling symbolic link",
       [](const acquisition&, const std::string& n) {
         ASSERT_EQ(::symlink("../nowhere.txt", n.c_str()), 0);
       },
       ""},
      {"symbolic link to /dev/full",
       [](const acquisition&, const std::string& n) {
         ASSERT_EQ(::symlink("/dev/full", n.c_str()), 0);
       },
       ""},
      {"hard link to a backup",
       [](const acquisition& a, const std::string& n) {
         write_bytes(a.dir.file("backup.tif"), {'b'});
         ASSERT_EQ(::link(a.dir.file("backup.tif").c_str(), n.c_str()), 0);
       },
       ""},
      {"FIFO",
       [](const acquisition&, const std::string& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0666), 0); },
       ""},
      {"directory",
       [](const acquisition&, const std::string& n) { std::filesystem::create_directory(n); },
       "cannot create a2.tif: Is a directory\n"},
      {"the sequence, hard-linked",
       [](const acquisition& a, const std::string& n) {
         ASSERT_EQ(::link(a.seq_path().c_str(), n.c_str()), 0);
       },
       "a2.tif is an input file of this run; not replaced\n"},
      {"the dark image, through a symbolic link",
       [](const acquisition& a, const std::string& n) {
         ASSERT_EQ(::symlink(a.dark_path().c_str(), n.c_str()), 0);
       },
       "a2.tif is an input file of this run; not replaced\n"},
  };
  for (const existing_case& c : cases) {
    SCOPED_TRACE(c.what);
    acquisition a(3, 2, 2, 3, 3);
    const std::string name = a.out() + "/a2.tif";
    c.make(a, name);
    struct stat before {};
    ASSERT_EQ(::lstat(name.c_str(), &before), 0);
    const run_result r = run_as_user(a, {a.seq_path(), a.dark_path(), a.direct_path()});
    EXPECT_EQ(read_tiff(a.out() + "/a1.tif").pixels, a.expected(0));
    struct stat after {};
    ASSERT_EQ(::lstat(name.c_str(), &after), 0);
    if (*c.err == '\0') {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(read_tiff(name).pixels, a.expected(1));
      EXPECT_EQ(read_tiff(a.out() + "/a3.tif").pixels, a.expected(2));
    } else {
      EXPECT_EQ(r.out, a.head(3) + k_notice + "a1.tif \rsomething wrong -- return value is -30");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_FALSE(file_exists(a.out() + "/a3.tif"));
    }
    // What the old name pointed to, or shared its content with, is untouched.
    if (file_exists(a.dir.file("victim.txt"))) {
      EXPECT_EQ(read_bytes(a.dir.file("victim.txt")), bytes{'v'});
    }
    if (file_exists(a.dir.file("backup.tif"))) {
      EXPECT_EQ(read_bytes(a.dir.file("backup.tif")), bytes{'b'});
    }
    EXPECT_FALSE(file_exists(a.dir.file("nowhere.txt")));
    EXPECT_EQ(read_bytes(a.seq_path()), a.sequence);
    struct stat full {};
    EXPECT_TRUE(::stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode));
    for (const auto& [entry, content] : directory_contents(a.out())) {
      EXPECT_NE(entry.front(), '.') << "temporary file left: " << entry;
    }
  }
}

// An input in the working directory under the name of a later frame, given by that name.
TEST(Command, InputGivenByTheNameOfAFrameIsNeverOverwritten) {
  acquisition a(3, 2, 2, 3, 3);
  std::filesystem::copy_file(a.dark_path(), a.out() + "/a3.tif");
  const bytes dark = read_bytes(a.dark_path());
  const run_result r = run_dralvex({a.seq_path(), "a3.tif", a.direct_path()}, a.out());
  EXPECT_EQ(r.out, "dark image: a3.tif\ndirect image: " + a.direct_path() + "\nread " +
                       a.seq_path() + "(16 bits) 3 images\n" + k_notice +
                       "a1.tif \ra2.tif \rsomething wrong -- return value is -30");
  EXPECT_EQ(r.err, "a3.tif is an input file of this run; not replaced\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(read_bytes(a.out() + "/a3.tif"), dark);
  EXPECT_EQ(read_tiff(a.out() + "/a2.tif").pixels, a.expected(1));
}

// Console lines that reach nobody make the run fail, but only after every file is written; no
// file of the run may take the number of a closed standard stream.
TEST(Command, StandardOutputThatFailsIsReportedAfterEveryFile) {
  acquisition a(3, 2, 2, 3, 3);
  ASSERT_EQ(a.run().exit_code, 0);
  const auto reference = directory_contents(a.out());
  struct stream_case {
    const char* what;
    run_options options;
    const char* err;
  };
  run_options closed_stdout, full_stdout, all_closed, broken_pipe;
  closed_stdout.close_stdout = true;
  full_stdout.stdout_path = "/dev/full";
  all_closed.close_all = true;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);  // its reader has gone
  broken_pipe.stdout_fd = pipe_ends[1];
  const stream_case cases[] = {
      {"standard output closed", closed_stdout,
       "dralvex: cannot write to standard output: Bad file descriptor\n"},
      {"standard output full", full_stdout,
       "dralvex: cannot write to standard output: No space left on device\n"},
      {"all three closed", all_closed, ""},
      {"a pipe nobody reads", broken_pipe,
       "dralvex: cannot write to standard output: Broken pipe\n"},
  };
  for (const stream_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir out;
    const run_result r = run_program(
        dralvex_binary(), {a.seq_path(), a.dark_path(), a.direct_path()}, out.path(), c.options);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(directory_contents(out.path()), reference);
  }
  ::close(pipe_ends[1]);
}

std::string slurp_text(const std::string& path) {
  const bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// Whether the command writes its frames into unnamed files in `dir`.
bool unnamed_files_here(const std::string& dir) {
  if (platform::fallbacks_only) return false;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ".a0042.tif.<pid>-<n>.tmp": the hidden name of a frame's file written by process `pid`.
bool is_hidden_name_of(const std::string& name, int pid) {
  const std::string middle = ".tif." + std::to_string(pid) + "-";
  const auto at = name.find(middle);
  return name.rfind(".a", 0) == 0 && at != std::string::npos && name.size() > 4 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0 &&
         name.find_first_not_of("0123456789", at + middle.size()) == name.size() - 4;
}

// Runs stopped by a signal at many points: every final name holds a complete file, of this run
// or of the one before, and after the signals that can be caught no temporary file is left.
TEST(Command, InterruptedRunsLeaveOnlyCompleteFiles) {
  acquisition a(64, 64, 2, 1200, 1200);
  const std::vector<std::string> args{a.seq_path(), a.dark_path(), a.direct_path()};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(a.run().exit_code, 0);
  const auto clean_run = std::chrono::steady_clock::now() - started;
  const auto fresh = directory_contents(a.out());
  ASSERT_EQ(fresh.size(), 1200u);
  // The files of an earlier run with other calibration images, to be found whole or replaced.
  acquisition earlier(64, 64, 2, 1200, 1200);
  earlier.sequence = a.sequence;
  earlier.save();
  ASSERT_EQ(earlier.run().exit_code, 0);
  const auto previous = directory_contents(earlier.out());

  const bool unnamed = unnamed_files_here(a.out());
  int interrupted = 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    for (int step = 1; step <= 6; ++step) {
      const bool over_earlier = step % 2 == 0;
      SCOPED_TRACE("signal " + std::to_string(signal) + " step " + std::to_string(step) +
                   (over_earlier ? " over an earlier run" : ""));
      temp_dir out;
      if (over_earlier) {
        for (const auto& [name, content] : previous) write_bytes(out.file(name), content);
      }
      temp_dir console;
      const int pid = start_program(dralvex_binary(), args, out.path(), console.file("stdout"));
      std::this_thread::sleep_for(clean_run * step / 7);
      ::kill(pid, signal);
      const int status = wait_program(pid);
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), signal);
        ++interrupted;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      const auto left = directory_contents(out.path());
      if (!over_earlier) {
        // Each progress line is flushed as it is printed, so a run stopped by a signal has shown
        // the name of every file it finished, but perhaps the last.
        const std::string shown = slurp_text(console.file("stdout"));
        const auto lines = std::count(shown.begin(), shown.end(), '\r');
        const auto finished = std::count_if(
            left.begin(), left.end(), [](const auto& entry) { return entry.first[0] != '.'; });
        EXPECT_GE(lines + 1, finished);
      }
      int hidden = 0;
      for (const auto& [name, content] : left) {
        if (name.front() == '.') {
          // SIGKILL cannot be caught: it may leave the hidden name of the frame being written,
          // which an unnamed file only has while it replaces an existing name.
          EXPECT_EQ(signal, SIGKILL) << "temporary file left: " << name;
          EXPECT_TRUE(is_hidden_name_of(name, pid)) << name;
          EXPECT_TRUE(over_earlier || !unnamed) << "a new name's unnamed file left " << name;
          EXPECT_LE(++hidden, 1) << name;
          continue;
        }
        const bool whole =
            content == fresh.at(name) || (over_earlier && content == previous.at(name));
        EXPECT_TRUE(whole) << name << " is incomplete: " << content.size() << " bytes";
      }
    }
  }
  // Most runs must really have been cut short, or the test would prove nothing.
  EXPECT_GE(interrupted, 12);
}

// Under nohup SIGHUP is ignored when the command starts, and must stay so: hangups mid-run end
// nothing.
TEST(Command, HangupIgnoredAtStartDoesNotEndTheRun) {
  acquisition a(64, 64, 2, 1200, 1200);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(a.run().exit_code, 0);
  const auto clean_run = std::chrono::steady_clock::now() - started;
  const auto reference = directory_contents(a.out());
  temp_dir out;
  const int pid = start_program(dralvex_binary(), {a.seq_path(), a.dark_path(), a.direct_path()},
                                out.path(), "/dev/null", true);
  for (int step = 1; step <= 4; ++step) {
    std::this_thread::sleep_for(clean_run / 6);
    ::kill(pid, SIGHUP);
  }
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(directory_contents(out.path()), reference);
}

TEST(Command, ReadOnlyWorkingDirectoryEndsTheRunWithStatusMinus30) {
  acquisition a(3, 2, 2, 1, 1);
  ASSERT_EQ(::chmod(a.out().c_str(), 0555), 0);
  run_result r;
  if (::geteuid() == 0) {
    // Root writes anywhere; run the command as an unprivileged user that can read the inputs.
    namespace fs = std::filesystem;
    fs::permissions(a.dir.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    for (const auto& p : {a.dark_path(), a.direct_path(), a.seq_path()}) {
      fs::permissions(p, fs::perms::others_read, fs::perm_options::add);
    }
    // A copy of the command, since the build tree may lie where that user cannot enter.
    const std::string command = a.dir.file("dralvex");
    fs::copy_file(dralvex_binary(), command);
    fs::permissions(command, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    r = run_program(command, {a.seq_path(), a.dark_path(), a.direct_path()}, a.out(), 65534);
  } else {
    r = a.run();
  }
  EXPECT_EQ(r.out, a.head(1) + k_notice + "something wrong -- return value is -30");
  EXPECT_EQ(r.err, "cannot create a1.tif: Permission denied\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(tif_files(a.out()).empty());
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

}  // namespace
