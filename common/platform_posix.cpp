// The platform functions on POSIX systems: their Linux forms and their portable fallbacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/platform.h"
#include "common/posix_shared.h"

#ifdef DRALVEX_LINUX
#include <sys/mman.h>
#endif

namespace platform {

namespace {

// The name of the file the signal handlers remove. Only one frame's file is open at a time;
// `armed` is set only while the name exists and is this process's.
char armed_name[64];
volatile std::sig_atomic_t armed = 0;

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
  if (armed && ::unlink(armed_name) != 0 && errno != ENOENT) {
    const char* reason = unlink_failure(errno);
    write_text("cannot remove temporary file ");
    write_text(armed_name);
    write_text(": ");
    write_text(reason);
    write_text("\n");
  }
  // The signal stays blocked until this handler returns, then ends the process by default.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr int k_cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

namespace detail {

void handle_unless_ignored(const int* signals, std::size_t count, const struct sigaction& action) {
  for (std::size_t k = 0; k < count; ++k) {
    struct sigaction previous {};
    if (::sigaction(signals[k], nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(signals[k], &action, nullptr);
  }
}

}  // namespace detail

void install_interrupt_cleanup() {
  struct sigaction action {};
  action.sa_handler = remove_and_reraise;
  sigemptyset(&action.sa_mask);
  for (const int s : k_cleanup_signals) sigaddset(&action.sa_mask, s);
  detail::handle_unless_ignored(k_cleanup_signals, std::size(k_cleanup_signals), action);
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

void arm_cleanup(const char* name) {
  std::snprintf(armed_name, sizeof armed_name, "%s", name);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed = 1;
}

void disarm_cleanup() {
  armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

static_assert(sizeof(sigset_t) <= 256 && alignof(sigset_t) <= 16);

interruptions_held::interruptions_held() : saved_{} {
  sigset_t held;
  sigemptyset(&held);
  for (const int s : k_cleanup_signals) sigaddset(&held, s);
  ::sigprocmask(SIG_BLOCK, &held, reinterpret_cast<sigset_t*>(saved_));
}

interruptions_held::~interruptions_held() {
  const int err = errno;
  ::sigprocmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
  errno = err;
}

int repair_standard_streams() {
  int result = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as the lower ones are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
    if (fd == STDOUT_FILENO) result = EBADF;
  }
  return result;
}

bool look_at(const char* path, bool follow, file_kind& kind, file_identity& id) {
  struct stat info {};
  if ((follow ? ::stat(path, &info) : ::lstat(path, &info)) != 0) return false;
  id = detail::identity_of(info);
  kind = S_ISREG(info.st_mode)   ? file_kind::regular
         : S_ISDIR(info.st_mode) ? file_kind::directory
         : S_ISLNK(info.st_mode) ? file_kind::symbolic_link
                                 : file_kind::other;
  return true;
}

bool may_write(const char* path) {
  return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

int create_new_file(const char* name) {
  // Exclusive: a name that exists is somebody else's, never to be written through.
  return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

bool close_file(int fd) {
  return ::close(fd) == 0;
}

bool rename_file(const char* from, const char* to) {
  return std::rename(from, to) == 0;
}

bool remove_file(const char* name) {
  return ::unlink(name) == 0 || errno == ENOENT;
}

void* allocate_aligned(std::size_t alignment, std::size_t bytes) {
  return std::aligned_alloc(alignment, bytes);
}

void release_aligned(void* p) noexcept {
  std::free(p);
}

std::FILE* open_for_reading(const char* path) {
  // Looked at before it is opened: opening a serial port can itself wait for a carrier.
  struct stat info {};
  if (::stat(path, &info) == 0 && S_ISCHR(info.st_mode)) {
    errno = ENODEV;
    return nullptr;
  }
  return std::fopen(path, "rb");
}

void command_line_in_utf8(int&, char**&) {}

long process_id() {
  return static_cast<long>(::getpid());
}

void pause_milliseconds(int milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) {
#ifdef DRALVEX_LINUX
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  if (bytes >= huge_page) ::madvise(p, bytes / huge_page * huge_page, MADV_HUGEPAGE);
#endif
}

void preallocate([[maybe_unused]] int fd, [[maybe_unused]] std::uint64_t bytes) {
#ifdef DRALVEX_LINUX
  // KEEP_SIZE: a file cut short must look short, never full-sized with zeros at its end.
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
#endif
}

std::int64_t regular_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

std::int64_t regular_file_size(std::FILE* file) {
  return regular_file_size(::fileno(file));
}

std::int64_t file_offset(std::FILE* file) {
  return static_cast<std::int64_t>(::ftello(file));
}

void set_file_offset(std::FILE* file, std::int64_t offset) {
  ::fseeko(file, static_cast<off_t>(offset), SEEK_SET);
}

int open_unnamed_file([[maybe_unused]] const char* dir) {
#ifdef DRALVEX_LINUX
  // Such a file can only be named through /proc; without it, it could never be kept.
  static const bool proc_mounted = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc_mounted) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool name_unnamed_file([[maybe_unused]] int fd, [[maybe_unused]] const char* name) {
#ifdef DRALVEX_LINUX
  // Linking a descriptor by its /proc entry needs no privilege (AT_EMPTY_PATH would).
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
#else
  errno = EOPNOTSUPP;
  return false;
#endif
}

bool write_all(int fd, const byte_run* parts, int count) {
  constexpr int most = 8;
  iovec left[most];
  if (count > most) {
    errno = EINVAL;
    return false;
  }
  int n_left = 0;
  for (int i = 0; i < count; ++i) {
    if (parts[i].size > 0) left[n_left++] = iovec{const_cast<void*>(parts[i].data), parts[i].size};
  }
  iovec* next = left;
  while (n_left > 0) {
    const ssize_t n = ::writev(fd, next, n_left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    auto written = static_cast<std::size_t>(n);
    for (; n_left > 0 && written >= next->iov_len; ++next, --n_left) written -= next->iov_len;
    if (n_left > 0) {
      next->iov_base = static_cast<unsigned char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return true;
}

}  // namespace platform
