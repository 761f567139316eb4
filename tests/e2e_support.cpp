// The end-to-end tests' shared helpers.
#include "tests/e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

using namespace test_support;

namespace e2e {

// Makes repeatable inputs for the end-to-end tests, runs the command under other users or
// environments, and reads back what it leaves as pixels or raw bytes. Pacing a run goes through
// paced_sequence: send_until passes bytes to send, which fills the FIFO, then all_read waits for
// it to drain. Both waits watch command_ended, which needs the pid from started; without it, only
// the deadline ends a wait on a dead command.
std::vector<std::uint16_t> pattern(std::size_t n, std::uint32_t seed, std::uint16_t mask) {
  std::vector<std::uint16_t> v(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the sample is taken from bit
    // 12 upward.
    s = static_cast<std::uint16_t>((x >> 12) & mask);
  }
  return v;
}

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
  // The string belongs to the TIFF handle, so it is copied before TIFFClose; an absent tag leaves
  // the field empty.
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1) c.description = text;
  if (TIFFGetField(tif, TIFFTAG_ARTIST, &text) == 1) c.artist = text;
  // Widening before the multiplication keeps a large width times height from wrapping in 32 bits.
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

std::map<std::string, bytes> directory_contents(const std::string& dir) {
  std::map<std::string, bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] =
        entry.is_regular_file() ? read_bytes(entry.path().string()) : bytes{};
  }
  return files;
}

run_result run_as_user(const acquisition& a, const std::vector<std::string>& args) {
  // Only root can change owners and switch user; anyone else already meets ordinary file
  // permissions.
  if (::geteuid() != 0) return run_dralvex(args, a.out());
  namespace fs = std::filesystem;
  constexpr uid_t nobody = 65534;
  fs::permissions(a.dir.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  for (const auto& p : {a.dark_path(), a.direct_path(), a.seq_path()}) {
    fs::permissions(p, fs::perms::others_read, fs::perm_options::add);
  }
  // lchown changes a symbolic link itself, never the file it points to.
  EXPECT_EQ(::lchown(a.out().c_str(), nobody, nobody), 0);
  for (const auto& entry : fs::directory_iterator(a.out())) {
    EXPECT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  }
  // A copy of the command, since the build tree may lie where that user cannot enter.
  const std::string command = a.dir.file("dralvex");
  // A second run on the same acquisition finds the copy and reuses it.
  if (!fs::exists(command)) {
    fs::copy_file(dralvex_binary(), command);
    fs::permissions(command, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  run_options options;
  options.uid = static_cast<int>(nobody);
  options.copy_of_command = true;
  return run_program(command, args, a.out(), options);
}

std::string slurp_text(const std::string& path) {
  const bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

bool unnamed_files_here(const std::string& dir) {
  if (platform_fallbacks_only) return false;
  // An O_TMPFILE file has no name and vanishes on close, so the probe leaves nothing in the
  // directory.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool hidden_under_wine(const std::string& path) {
  // The read is one byte shorter than the zeroed buffer, so the text stays terminated for strtoul.
  // A value of "0x22" has bit 0x2 set and counts as hidden; a missing attribute gives -1 and does
  // not.
  char value[32] = {};
  const ssize_t n = ::getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  return n > 0 && (std::strtoul(value, nullptr, 16) & 0x2) != 0;
}

bool is_hidden_name_of(const std::string& name, int pid) {
  const std::string middle = ".tif." + std::to_string(pid) + "-";
  const auto at = name.find(middle);
  // For pid 7, ".a1.tif.7-12.tmp" has its middle at 3, digits from 10, and the first non-digit at
  // 12, which is the size 16 less 4.
  return name.rfind(".a", 0) == 0 && at != std::string::npos && name.size() > 4 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0 &&
         name.find_first_not_of("0123456789", at + middle.size()) == name.size() - 4;
}

std::vector<std::string> stopping_environment(std::vector<std::string> settings) {
  settings.push_back(std::string("LD_PRELOAD=") + DRALVEX_STOP_AT_CALL);
  // The sanitizer runtime would otherwise insist on coming first.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  // Appended last, so it overrides an earlier setting of the same option while the caller's other
  // options stay.
  settings.push_back("ASAN_OPTIONS=" + std::string(asan_options ? asan_options : "") +
                     ":verify_asan_link_order=0");
  return settings;
}

// Opening the FIFO for both directions does not wait for the command to open its end, and the read
// end held here keeps writes from raising SIGPIPE if the command exits.
paced_sequence::paced_sequence(bytes sequence, const std::string& path)
    : sequence_(std::move(sequence)) {
  // Non-blocking: writes wait on poll, with the deadline, rather than for good on a command
  // that stopped reading.
  if (::mkfifo(path.c_str(), 0600) != 0 ||
      (fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
    ADD_FAILURE() << "cannot make the FIFO " << path << ": " << std::strerror(errno);
  }
}

paced_sequence::~paced_sequence() {
  if (fd_ >= 0) ::close(fd_);
}

bool paced_sequence::command_ended() const {
  // Looked at, not reaped: the test still waits for its status.
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 for a child still running, leaving si_pid zero; hence the
  // zeroed info and the comparison.
  return pid_ > 0 &&
         ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool paced_sequence::send(const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  bool ended = false;
  const bool waited = test_support::wait_until(
      [&] {
        // A full pipe gives -1 and leaves done as it was; a partial write resumes from where it
        // stopped.
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        if (done == size) return true;
        ended = command_ended();
        pollfd writable{fd_, POLLOUT, 0};
        if (!ended) ::poll(&writable, 1, 10);
        // An ended command also stops the wait, so the result below must test ended as well as
        // waited.
        return ended;
      },
      "the command to read its sequence past byte " + std::to_string(sent_));
  if (ended) ADD_FAILURE() << "the command ended before reading byte " << sent_ + done;
  return waited && !ended;
}

bool paced_sequence::all_read() {
  bool ended = false;
  const bool waited = test_support::wait_until(
      [&] {
        int unread = 0;
        // Emptiness is checked before the command's end, so a command that took every byte and
        // then exited counts as success.
        if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0) return true;
        return ended = command_ended();
      },
      "the command to read its sequence up to byte " + std::to_string(sent_));
  if (ended) ADD_FAILURE() << "the command ended before reading up to byte " << sent_;
  return waited && !ended;
}

bool paced_sequence::send_until(std::size_t end) {
  end = std::min(end, sequence_.size());
  // With 300 bytes in all and 100 sent, an end of 500 is cut to 300 and sends 200. An end already
  // passed sends nothing but still waits for the drain.
  if (end > sent_) {
    if (!send(sequence_.data() + sent_, end - sent_)) return false;
    sent_ = end;
  }
  return all_read();
}

bool paced_sequence::finish() {
  // The result is kept so that the FIFO is closed even after a failed send.
  const bool sent = send_until(sequence_.size());
  ::close(std::exchange(fd_, -1));
  return sent;
}

}  // namespace e2e
