// Temporary files for frames, their commit by rename, and their removal on every other path,
// interruptions by signal included.
#include "output/frame_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/platform.h"

namespace output {

namespace {

// The hidden name of the file being written, for the signal handler. Only one frame's file is
// open at a time; `armed` is set only while the name may exist in the directory.
char interrupted_name[64];
volatile std::sig_atomic_t armed = 0;

void arm(const char* name) {
  std::memcpy(interrupted_name, name, sizeof interrupted_name);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed = 1;
}

void disarm() {
  armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Holds off the signals whose handler removes the armed name while a name is created and armed,
// or renamed or removed and disarmed: the handler then never sees a name armed that is not ours
// (a create that failed with EEXIST found somebody else's file) or a name of ours not armed.
class interrupts_held {
 public:
  interrupts_held() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    ::sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~interrupts_held() {
    const int err = errno;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    errno = err;
  }
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  sigset_t previous_{};
};

void write_text(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// strerror is not async-signal-safe: the reasons an unlink can fail, spelled as strerror does.
const char* unlink_failure(int err) {
  switch (err) {
    case EACCES:
      return "Permission denied";
    case EPERM:
      return "Operation not permitted";
    case EROFS:
      return "Read-only file system";
    case EBUSY:
      return "Device or resource busy";
    case EIO:
      return "Input/output error";
    case EISDIR:
      return "Is a directory";
    default:
      return "unexpected error";
  }
}

extern "C" void remove_and_reraise(int signal) {
  if (armed && ::unlink(interrupted_name) != 0 && errno != ENOENT) {
    const char* reason = unlink_failure(errno);
    write_text("cannot remove temporary file ");
    write_text(interrupted_name);
    write_text(": ");
    write_text(reason);
    write_text("\n");
  }
  // The signal stays blocked until this handler returns, then ends the process by default.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

bool report_unremovable(const char* name) {
  if (::unlink(name) == 0 || errno == ENOENT) return true;
  std::fprintf(stderr, "cannot remove temporary file %s: %s\n", name, std::strerror(errno));
  return false;
}

bool create_hidden(int& fd, const char* name) {
  // Exclusive: a name that exists is somebody else's, never to be written through.
  fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  return fd >= 0;
}

bool name_unnamed(int& fd, const char* name) {
  return platform::name_unnamed_file(fd, name);
}

bool same_file(const struct stat& info, const std::vector<file_identity>& inputs) {
  for (const file_identity& f : inputs) {
    if (f.device == info.st_dev && f.inode == info.st_ino) return true;
  }
  return false;
}

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction action {};
  action.sa_handler = remove_and_reraise;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // A signal ignored at start (nohup, a background job) stays ignored.
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

frame_file::~frame_file() {
  discard();
}

bool frame_file::take_hidden_name(bool (*create)(int& fd, const char* name)) {
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(hidden_name_, sizeof hidden_name_, ".%s.%ld-%u.tmp", final_name_,
                  static_cast<long>(::getpid()), serial++);
    // Armed only once the name is ours, with the signals held, so that no moment is left where
    // it exists unknown to the handler and the handler never removes a file it did not create.
    const interrupts_held held;
    if (create(fd_, hidden_name_)) {
      arm(hidden_name_);
      named_ = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool frame_file::open(const char* final_name, bool unnamed) {
  discard();
  std::snprintf(final_name_, sizeof final_name_, "%s", final_name);
  if (unnamed) {
    fd_ = platform::open_unnamed_file(".");
    if (fd_ >= 0) return true;
    // Only a file system without unnamed files sends us to the hidden name; anything else (no
    // permission, no space) would fail there too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  return take_hidden_name(create_hidden);
}

bool frame_file::commit() {
  if (!named_) {
    // An unnamed file: straight to the final name when that is free, which leaves no moment
    // where a hidden name could be left behind; else to a hidden name, renamed over the old file.
    if (platform::name_unnamed_file(fd_, final_name_)) {
      const int fd = std::exchange(fd_, -1);
      if (::close(fd) == 0) return true;
      const int err = errno;
      ::unlink(final_name_);
      errno = err;
      return false;
    }
    if (errno != EEXIST || !take_hidden_name(name_unnamed)) return discard_keeping_errno();
  }
  // Closed first: a close that fails (NFS reports a failed write there) must leave the old file
  // under its name.
  if (::close(std::exchange(fd_, -1)) != 0) return discard_keeping_errno();
  const interrupts_held held;
  if (std::rename(hidden_name_, final_name_) != 0) return discard_keeping_errno();
  named_ = false;
  disarm();
  return true;
}

bool frame_file::discard_keeping_errno() {
  const int err = errno;
  discard();
  errno = err;
  return false;
}

void frame_file::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!named_) return;
  const interrupts_held held;
  report_unremovable(hidden_name_);
  named_ = false;
  disarm();
}

void add_input_identity(const char* path, std::vector<file_identity>& inputs) {
  struct stat info {};
  if (::stat(path, &info) == 0) inputs.push_back({info.st_dev, info.st_ino});
  if (::lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
    inputs.push_back({info.st_dev, info.st_ino});
  }
}

bool may_replace(const char* name, const std::vector<file_identity>& inputs) {
  struct stat info {};
  if (::lstat(name, &info) != 0) return true;  // nothing there, or creating will say why
  struct stat target {};
  if (same_file(info, inputs) ||
      (S_ISLNK(info.st_mode) && ::stat(name, &target) == 0 && same_file(target, inputs))) {
    std::fprintf(stderr, "%s is an input file of this run; not replaced\n", name);
    return false;
  }
  int err = 0;
  if (S_ISDIR(info.st_mode)) {
    err = EISDIR;
  } else if (S_ISREG(info.st_mode) && ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
    // A file the user may not write is not replaced, as opening it for writing would refuse.
    err = errno;
  }
  if (err == 0) return true;
  std::fprintf(stderr, "cannot create %s: %s\n", name, std::strerror(err));
  return false;
}

}  // namespace output
