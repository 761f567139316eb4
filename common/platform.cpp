// The Linux forms of the platform functions and their portable fallbacks.
#include "common/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if defined(__linux__) && !defined(DRALVEX_PLATFORM_FALLBACKS)
#define DRALVEX_LINUX 1
#include <sys/mman.h>
#endif

namespace platform {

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

}  // namespace platform
