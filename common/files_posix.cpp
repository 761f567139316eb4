// A conversion's files on POSIX systems: their Linux forms and their portable fallbacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/posix_shared.h"

#ifdef DRALVEX_LINUX
#include <sys/mman.h>
#endif

namespace platform {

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
