// A directory held by its log and put on the disk, on POSIX systems: the lock is flock on the
// log; Linux flushes with one syncfs per file system, other systems file by file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/locks_and_flushes.h"
#include "common/names.h"
#include "common/posix_shared.h"

namespace platform {

using detail::reason_of;

held_log::~held_log() {
  close();
}

void held_log::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool held_log::write(const std::string& text, std::string& reason) {
  const byte_run part{text.data(), text.size()};
  if (write_all(static_cast<int>(handle_), &part, 1)) return true;
  reason = reason_of(errno);
  return false;
}

held_log::result held_log::open(const std::string& path, std::string& reason) {
  close();
  // Not through a link, and without waiting for a FIFO's reader.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    const int err = errno;
    const std::string what = detail::not_own_file(err, nullptr);
    reason = what.empty() ? reason_of(err) : path + " " + what + "; not written through";
    return result::failed;
  }
  struct stat info {};
  // Writing through a hard link would empty a file that is not the log (an input, a backup made
  // with cp -al).
  std::string what;
  if (::fstat(fd, &info) != 0 || !(what = detail::not_own_file(0, &info)).empty()) {
    reason = what.empty() ? reason_of(errno) : path + " " + what + "; not written through";
    ::close(fd);
    return result::failed;
  }
  // The conversion writes to it as its standard output, in blocking mode.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A lock of the open file, which the conversion shares through its standard output: the system
  // drops it once both are gone. Network file systems may offer none.
  result got = result::held;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return result::busy;
    }
    if (errno != ENOLCK && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
      reason = reason_of(errno);
      ::close(fd);
      return result::failed;
    }
    got = result::no_locks;
  }
  if (::ftruncate(fd, 0) != 0) {
    reason = reason_of(errno);
    ::close(fd);
    return result::failed;
  }
  handle_ = fd;
  return got;
}

#ifndef DRALVEX_LINUX
namespace {

// Opens `path` (a file or a directory) and puts it on the disk; a FIFO put in a file's place since
// it was listed never holds the batch.
bool flush_path(const std::string& path, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = reason_of(errno);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) reason = reason_of(errno);
  ::close(fd);
  return ok;
}

}  // namespace
#endif

void flush_directories(std::vector<flush_request>& requests) {
#ifdef DRALVEX_LINUX
  // One syncfs per file system, on the log of its group opened first (requests come in the
  // order their logs were opened): it reports every write that failed on that file system since
  // then, so for each directory of the group. A directory's parent entry is on the same file
  // system but where the directory is a mount point.
  std::vector<bool> done(requests.size(), false);
  for (std::size_t first = 0; first < requests.size(); ++first) {
    if (done[first]) continue;
    const int first_fd = static_cast<int>(requests[first].log->handle());
    struct stat first_info {};
    const bool looked = ::fstat(first_fd, &first_info) == 0;
    std::vector<std::size_t> group{first};
    for (std::size_t k = first + 1; looked && k < requests.size(); ++k) {
      struct stat info {};
      if (!done[k] && ::fstat(static_cast<int>(requests[k].log->handle()), &info) == 0 &&
          info.st_dev == first_info.st_dev) {
        group.push_back(k);
      }
    }
    const bool ok = ::syncfs(first_fd) == 0;
    const std::string reason = ok ? std::string() : reason_of(errno);
    for (const std::size_t k : group) {
      done[k] = true;
      requests[k].flushed = ok;
      requests[k].reason = reason;
    }
  }
#else
  for (flush_request& r : requests) {
    std::vector<std::string> names;
    if (!regular_files(r.dir, names)) {
      r.reason = reason_of(errno);
      continue;
    }
    bool ok = true;
    for (const std::string& name : names) {
      ok = ok && flush_path(r.dir + "/" + name, r.reason);
    }
    r.flushed = ok && flush_path(r.dir, r.reason) && flush_path(r.dir + "/..", r.reason);
  }
#endif
}

}  // namespace platform
