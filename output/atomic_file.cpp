// Temporary files for frames, their commit by rename, and their removal on every other path,
// interruptions by signal included.
#include "output/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/files.h"
#include "common/processes.h"

namespace output {

namespace {

// How long a name another program holds is tried again, in milliseconds.
constexpr int k_held_name_wait_ms = 2000;

void report_unremovable(const char* name) {
  if (platform::remove_file(name)) return;
  std::fprintf(stderr, "cannot remove temporary file %s: %s\n", name, std::strerror(errno));
}

bool create_hidden(int& fd, const char* name) {
  fd = platform::create_new_file(name);
  return fd >= 0;
}

bool name_unnamed(int& fd, const char* name) {
  return platform::name_unnamed_file(fd, name);
}

}  // namespace

atomic_file::~atomic_file() {
  discard();
}

bool atomic_file::take_hidden_name(bool (*create)(int& fd, const char* name)) {
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(hidden_name_, sizeof hidden_name_, ".%s.%ld-%u.tmp", final_name_,
                  platform::process_id(), serial++);
    // Armed only once the name is ours, with the signals held, so that no moment is left where
    // it exists unknown to the handler and the handler never removes a file it did not create.
    const platform::interruptions_held held;
    if (create(fd_, hidden_name_)) {
      platform::arm_cleanup(hidden_name_);
      named_ = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool atomic_file::open(const char* final_name, bool unnamed) {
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

bool atomic_file::commit() {
  if (!named_) {
    // An unnamed file: straight to the final name when that is free, which leaves no moment
    // where a hidden name could be left behind; else to a hidden name, renamed over the old file.
    if (platform::name_unnamed_file(fd_, final_name_)) {
      if (platform::close_file(std::exchange(fd_, -1))) return true;
      const int err = errno;
      (void)platform::remove_file(final_name_);
      errno = err;
      return false;
    }
    if (errno != EEXIST || !take_hidden_name(name_unnamed)) return discard_keeping_errno();
  }
  // Closed first: a close that fails (NFS reports a failed write there) must leave the old file
  // under its name.
  if (!platform::close_file(std::exchange(fd_, -1))) return discard_keeping_errno();
  // A name another program holds open (on Windows a viewer, or a virus scanner or indexer that
  // looks at every new file for a moment) refuses the move while it does: tried again for about
  // two seconds, long enough for a scanner, short enough not to stall a run behind a viewer.
  // The waits are outside the held section, so that Ctrl-C is served during them.
  int waited = 0;
  for (int pause = 10;; pause = pause < 200 ? 2 * pause : 250) {
    {
      const platform::interruptions_held held;
      if (platform::rename_file(hidden_name_, final_name_)) {
        named_ = false;
        platform::disarm_cleanup();
        return true;
      }
      if (errno != platform::name_held_elsewhere || waited >= k_held_name_wait_ms) {
        return discard_keeping_errno();
      }
    }
    platform::pause_milliseconds(pause);
    waited += pause;
  }
}

bool atomic_file::discard_keeping_errno() {
  const int err = errno;
  discard();
  errno = err;
  return false;
}

void atomic_file::discard() {
  if (fd_ >= 0) (void)platform::close_file(fd_);
  fd_ = -1;
  if (!named_) return;
  const platform::interruptions_held held;
  report_unremovable(hidden_name_);
  named_ = false;
  platform::disarm_cleanup();
}

}  // namespace output
