// The dralvex command run as a process on broken input: files that cannot be read, sequences that
// end early or change their layout, calibration images too small; the status and message of
// each, and the files of the frames before.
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

#include "tests/e2e_support.h"

using namespace test_support;
using namespace e2e;

namespace {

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

// An input that is no file to read gets the system's reason beside its status, which stays
// what it was: a directory reads as nothing (a header cut short), a socket cannot be opened.
TEST(Command, InputsThatAreNoFilesGetTheSystemsReason) {
  DRALVEX_SKIP_ON_WINDOWS("a directory cannot be opened there, and sockets have no names");
  acquisition a(3, 2, 2, 1, 1);
  const std::string dir = a.out() + "/in.his";
  std::filesystem::create_directory(dir);
  const std::string socket_path = a.out() + "/s.his";
  ASSERT_TRUE(make_socket(socket_path));
  const std::string before =
      "dark image: " + a.dark_path() + "\ndirect image: " + a.direct_path() + "\n";
  struct reason_case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const reason_case cases[] = {
      {{dir, a.dark_path(), a.direct_path()},
       before + "something wrong -- return value is -21",
       "Error [his header 64bytes]t\n" + dir + ": Is a directory\n"},
      {{a.seq_path(), dir, a.direct_path()},
       "something wrong -- return value is -1",
       "EOF in " + dir + " (header)\n" + dir + ": Is a directory\n"},
      {{socket_path, a.dark_path(), a.direct_path()},
       before + "can not open " + socket_path +
           " for input\nsomething wrong -- return value is -10",
       socket_path + ": No such device or address\n"},
  };
  for (const reason_case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const run_result r = run_dralvex(c.args, a.out());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 255);
  }
}

// A character device named as an input is refused before anything is read from it: a terminal
// or a serial port would keep the run waiting for good, /dev/null and its kind give what no camera
// wrote. On Windows the device names do so in any folder and with any extension.
TEST(Command, InputsThatAreDevicesAreRefusedBeforeAnythingIsRead) {
  struct device_case {
    int which;  // 0 dark, 1 direct, 2 sequence
    const char* posix;
    const char* windows;
  };
  const device_case cases[] = {
      {0, "/dev/null", "con"}, {1, "/dev/zero", "aux.img"}, {2, "/dev/urandom", "nul.his"}};
  for (const device_case& c : cases) {
    const std::string device = command_is_for_windows() ? c.windows : c.posix;
    SCOPED_TRACE(device);
    acquisition a(3, 2, 2, 1, 1);
    std::vector<std::string> args{a.seq_path(), a.dark_path(), a.direct_path()};
    args[c.which == 2 ? 0 : static_cast<std::size_t>(c.which) + 1] = device;
    const run_result r = run_dralvex(args, a.out());
    std::string out;
    if (c.which >= 1) out += "dark image: " + a.dark_path() + "\n";
    if (c.which >= 2) out += "direct image: " + a.direct_path() + "\n";
    EXPECT_EQ(r.out, out + "can not open " + device +
                         " for input\nsomething wrong -- return value is -10");
    EXPECT_EQ(r.err, device + " is a device, not a file: not read\n");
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
  DRALVEX_SKIP_ON_WINDOWS("a sequence read from a pipe as /dev/stdin");
  acquisition a(512, 300, 2, 3, 3);
  const std::size_t frame_bytes = a.sequence.size() / 3;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Sent once, as a producer would: two whole frames, and the third cut inside its second piece.
  // A command that stops reading early makes the write fail (EPIPE), rather than hang the test.
  std::thread feeder([&] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::size_t end = 2 * frame_bytes + 64 + 7 + 280001;
    for (std::size_t from = 0; from < end;) {
      const ssize_t n = ::write(ends[1], a.sequence.data() + from, end - from);
      if (n <= 0) break;
      from += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  run_options options;
  options.stdin_fd = ends[0];
  const run_result r = run_program(dralvex_binary(), {"/dev/stdin", a.dark_path(), a.direct_path()},
                                   a.out(), options);
  ::close(ends[0]);
  feeder.join();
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

}  // namespace
