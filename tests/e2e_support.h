// What the end-to-end tests share: acquisitions written as files, the command run on them, and
// what it leaves (TIFF files read back through libtiff, directories byte for byte).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "correction/normalize.h"
#include "examples/sample_files.h"
#include "tests/test_support.h"

// Ends a test of what only POSIX systems have when the command under test is a Windows program.
#define DRALVEX_SKIP_ON_WINDOWS(what)                                                       \
  do {                                                                                      \
    if (test_support::command_is_for_windows()) GTEST_SKIP() << what << ": not on Windows"; \
  } while (false)

namespace e2e {

// Whether the command under test was built with the platform layer's portable fallbacks only (no
// unnamed files, no parent-death signal): every system but Linux, and a Linux build configured
// with DRALVEX_PLATFORM_FALLBACKS.
constexpr bool platform_fallbacks_only =
#if defined(__linux__) && !defined(DRALVEX_PLATFORM_FALLBACKS)
    false;
#else
    true;
#endif

using test_support::bytes;
using test_support::run_result;
using test_support::temp_dir;

inline const char* const k_usage = "Usage is 'dralvexn sample.his dark.img direct.img'\n";
inline const char* const k_notice = "tiff files are normalized between 0 - 30000. \n";

// n pseudo-random values of `mask`'s bits from a seed.
std::vector<std::uint16_t> pattern(std::size_t n, std::uint32_t seed, std::uint16_t mask);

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
    test_support::write_bytes(dark_path(), samples::vorna_file(w, h, "dark", dark));
    test_support::write_bytes(direct_path(), samples::vorna_file(w, h, "direct", direct));
    test_support::write_bytes(seq_path(), sequence);
  }
  std::string dark_path() const { return dir.file("dark.img"); }
  std::string direct_path() const { return dir.file("direct.img"); }
  std::string seq_path() const { return dir.file("seq.his"); }
  std::string out() const { return dir.file("out"); }
  run_result run() const {
    return test_support::run_dralvex({seq_path(), dark_path(), direct_path()}, out());
  }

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
tiff_content read_tiff(const std::string& path);

// Every entry of a directory, hidden ones included, with its content (empty for what is not a
// regular file).
std::map<std::string, bytes> directory_contents(const std::string& dir);

// Runs the command on the acquisition with `args`. When the tests run as root, who may write
// any file, it runs as an unprivileged user that owns out/ and what lies in it and may read
// the inputs, so that file permissions mean what they mean to a user.
run_result run_as_user(const acquisition& a, const std::vector<std::string>& args);

std::string slurp_text(const std::string& path);

// Whether the command writes its frames into unnamed files in `dir`.
bool unnamed_files_here(const std::string& dir);

// The environment that preloads, into a native program, the library that stops it just before
// its n-th call that names a file or flushes one (see stop_at_call.cpp), with `settings` such as
// "DRALVEX_TEST_STOP_AT=2".
std::vector<std::string> stopping_environment(std::vector<std::string> settings);

// A sequence sent to the command through a FIFO at the test's pace, once, as a producer would:
// wherever the test stops sending, the command is blocked reading, so that what the test does
// next meets the run at that point. The test holds the FIFO open for reading and writing, so that
// the command meets the end of the stream only once finish() closes it.
class paced_sequence {
 public:
  // Makes the FIFO `path`, to be given to the command as its sequence.
  paced_sequence(bytes sequence, const std::string& path);
  ~paced_sequence();
  paced_sequence(const paced_sequence&) = delete;
  paced_sequence& operator=(const paced_sequence&) = delete;
  // The command now reading it; its end stops every wait.
  void started(int pid) { pid_ = pid; }
  // Sends the sequence up to byte `end` and waits until the command has read every byte sent.
  // False, with the test failed, when the deadline passes or the command has ended first.
  bool send_until(std::size_t end);
  // Sends the rest of the sequence and closes the FIFO.
  bool finish();

 private:
  bool command_ended() const;
  bool send(const unsigned char* data, std::size_t size);
  bool all_read();
  bytes sequence_;
  std::size_t sent_ = 0;
  int fd_ = -1, pid_ = -1;
};

// Whether Wine keeps the file `path` hidden (FILE_ATTRIBUTE_HIDDEN, which it stores in the
// extended attribute user.DOSATTRIB).
bool hidden_under_wine(const std::string& path);

// ".a0042.tif.<pid>-<n>.tmp": the hidden name of a frame's file written by process `pid`.
bool is_hidden_name_of(const std::string& name, int pid);

}  // namespace e2e
