// A directory held by its log and put on the disk, for dralvex-batch: the log open and locked
// while a batch converts into its directory, and the flush of the files, the directory and its
// entry. locks_and_flushes_posix.cpp (Linux: one syncfs per file system) and
// locks_and_flushes_windows.cpp implement them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A conversion's console log, open and locked while it lives: the lock says that a batch is
// converting into its directory, and the system drops it when the batch ends in any way. Never
// inherited by another conversion.
class held_log {
 public:
  enum class result { held, busy, no_locks, failed };
  held_log() = default;
  ~held_log();
  held_log(const held_log&) = delete;
  held_log& operator=(const held_log&) = delete;
  // Opens and locks the log `path`, then empties it. busy: another process holds it (nothing was
  // changed); no_locks: the file system offers no locks, the log is open and emptied anyway;
  // failed: `reason` says why.
  result open(const std::string& path, std::string& reason);
  void close();
  // Writes `text` whole where the log stands (what the conversion prints follows it); false with
  // the system's reason.
  bool write(const std::string& text, std::string& reason);
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// A directory to put on the disk: its files (its held log, named `log_name` there, among them),
// the directory and its entry in its parent.
struct flush_request {
  std::string dir;
  std::string log_name;
  const held_log* log = nullptr;
  bool flushed = false;
  std::string reason;  // why not, as the system says
};
// Flushes every requested directory, the directories of one file system together where the
// system can (Linux: one syncfs, on the log opened first, which reports any write that failed
// since that log was opened); in order of the requests.
void flush_directories(std::vector<flush_request>& requests);

}  // namespace platform
