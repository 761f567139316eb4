// What a name is and which file, on POSIX systems: stat and lstat, the device and inode.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/identity.h"
#include "common/posix_shared.h"

namespace platform {

using detail::reason_of;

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

file_head look_at_input(const std::string& path, std::size_t head_bytes) {
  file_head look;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    look.reason = reason_of(errno);
    return look;
  }
  look.found = true;
  look.regular = S_ISREG(info.st_mode);
  look.socket = S_ISSOCK(info.st_mode);
  // The batch's own standard input, which no conversion has (theirs is the null device): a pipe,
  // a terminal or a socket by any name, or any file by a name that means "this process's
  // standard input". A regular file given by its own name is read by the conversion as any other.
  struct stat input {};
  const bool per_process = path.rfind("/dev/stdin", 0) == 0 || path.rfind("/dev/fd/", 0) == 0 ||
                           path.rfind("/proc/self/", 0) == 0 ||
                           path.rfind("/proc/thread-self/", 0) == 0;
  look.standard_input = ::fstat(0, &input) == 0 && input.st_dev == info.st_dev &&
                        input.st_ino == info.st_ino && (!S_ISREG(info.st_mode) || per_process);
  if (!look.regular) return look;
  look.size = static_cast<std::uint64_t>(info.st_size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    look.reason = reason_of(errno);
    return look;
  }
  look.head.resize(head_bytes);
  std::size_t got = 0;
  while (got < head_bytes) {
    const ssize_t n = ::read(fd, look.head.data() + got, head_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) look.reason = reason_of(errno);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  look.head.resize(got);
  ::close(fd);
  return look;
}

bool keeps_file_numbers(const std::string& path) {
#ifdef __linux__
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  // The kernel's magic numbers of FAT (msdos, vfat), exFAT and FUSE (exfat-fuse, ntfs-3g,
  // fusefat and any other).
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:
    case 0x2011bab0UL:
    case 0x65735546UL:
      return false;
    default:
      return true;
  }
#else
  // Elsewhere nothing tells which file systems make numbers up: the bytes are always compared.
  (void)path;
  return false;
#endif
}

namespace detail {

bool facts_of(const std::string& path, file_facts& facts) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const auto time_text = [](const timespec& t) {
    return std::to_string(static_cast<long long>(t.tv_sec)) + "." + std::to_string(t.tv_nsec);
  };
  facts.regular = S_ISREG(info.st_mode);
  facts.size = static_cast<std::uint64_t>(info.st_size);
#ifdef __APPLE__
  // macOS names the POSIX 2008 times otherwise.
  facts.modified = time_text(info.st_mtimespec);
  facts.changed = time_text(info.st_ctimespec);
#else
  facts.modified = time_text(info.st_mtim);
  facts.changed = time_text(info.st_ctim);
#endif
  facts.file = detail::identity_of(info).text();
  return true;
}

}  // namespace detail

}  // namespace platform
