// What dralvex-batch needs of the operating system, behind plain names: finding and starting the
// conversions, waiting for them, stopping them with the batch, the lock on a directory, flushing
// a directory to the disk, and names as the system stores them. batch_system_posix.cpp serves
// POSIX systems (Linux adds the parent-death signal and syncfs), batch_system_windows.cpp
// Windows. Paths are UTF-8 everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_plan.h"

namespace batch_system {

// Standard output and error in byte mode, so that the lines end in "\n" on every system and a
// log compares equal across them.
void binary_console();

// The program arguments in UTF-8, wildcards expanded where the shell does not do it (Windows).
std::vector<std::string> arguments(int argc, char** argv);

// Processor cores this process may use; at least 1.
unsigned core_count();
// The most conversions the batch can wait on at once (Windows: 63, as WaitForMultipleObjects
// waits on 64 handles, the stop event among them).
unsigned most_at_once();

// How many conversion logs the batch may hold open at once, the descriptors it needs besides
// them set aside; where the system limits descriptors, the soft limit is first raised to the hard
// one. At least 1.
unsigned most_logs_held();

// `name` as the system would run it: on POSIX systems the first executable file of that name in
// PATH; on Windows name.exe in the folder of this program first, then where Windows looks.
// Absolute; empty when there is none.
std::string find_program(const std::string& name);

// `path` made absolute against the current directory (no links resolved).
std::string absolute(const std::string& path);

// The name a directory made as `name` gets (Windows drops trailing dots and spaces), and whether
// two such names are one directory (Windows: whatever their case).
std::string stored_name(const std::string& name);
bool same_name(const std::string& a, const std::string& b);

// Makes directory `path` and its missing parents; false with the system's reason.
bool make_directories(const std::string& path, std::string& reason);

// The console log of one conversion, DIR/dralvex.log, open and locked while it lives: the lock
// says that a batch is converting into DIR, and the system drops it when the batch ends in any
// way. Never inherited by another conversion.
class held_log {
 public:
  enum class result { held, busy, no_locks, failed };
  held_log() = default;
  ~held_log();
  held_log(const held_log&) = delete;
  held_log& operator=(const held_log&) = delete;
  // Opens and locks the log of `dir`, then empties it. busy: another process holds it (nothing
  // was changed); no_locks: the file system offers no locks, the log is open and emptied
  // anyway; failed: `reason` says why.
  result open(const std::string& dir, std::string& reason);
  void close();
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// A conversion started by start(): the system's process id or handle.
using process = std::intptr_t;

// Starts `program` with `args` in directory `dir`, its standard output and error on `log`, its
// standard input on the null device; it inherits nothing else, and ends when the batch ends.
// False with the reason when it could not be started.
bool start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
           const held_log& log, process& started, std::string& reason);

// How a conversion ended.
struct ending {
  process which = 0;
  bool by_signal = false;  // `code` is then the signal (POSIX)
  long code = 0;           // exit status: 0 to 255 on POSIX, the exit code on Windows
};

// From here on Ctrl-C, SIGINT, SIGTERM and SIGHUP (those not ignored at start) ask the batch to
// stop instead of ending it.
void catch_stop_requests();
// The request to stop, 0 when there is none: the signal, or on Windows the console event + 1.
int stop_request();
// Waits until one of `running` ends (ended, with `ended` filled), `timeout_ms` milliseconds pass
// (timed_out; never when negative) or, with `until_stop`, a stop is requested (stopped). failed,
// with the system's reason, when it cannot wait.
enum class wait_result { ended, timed_out, stopped, failed };
wait_result wait_for_any(const std::vector<process>& running, long long timeout_ms, bool until_stop,
                         ending& ended, std::string& reason);
// Passes a stop request on to the running conversions (on Windows they see the console's events
// themselves).
void pass_on(int request, const std::vector<process>& running);
// Ends the batch as the request would have ended it without a handler.
[[noreturn]] void end_as(int request);

// A directory to put on the disk: its files (its held log among them), the directory and its
// entry in its parent.
struct flush_request {
  std::string dir;
  const held_log* log = nullptr;
  bool flushed = false;
  std::string reason;  // why not, as the system says
};
// Flushes every requested directory, the directories of one file system together where the
// system can (Linux: one syncfs, on the log opened first, which reports any write that failed
// since that log was opened); in order of the requests.
void flush_directories(std::vector<flush_request>& requests);

// What identifies the file `path` names (followed through links) and its content as it stands:
// size, modification time, change time (which no one can set back by hand) and file identity
// (device and inode, or volume and file index), so that a copy, even one that keeps the time, is
// another file, and content replaced in place is another content. Empty when it cannot be
// looked at.
std::string file_identity(const std::string& path);

// Writes `content` to `path` through a temporary file renamed over it, so that the name holds
// the old content or the whole new one. False with the reason.
bool write_file_replacing(const std::string& path, const std::string& content, std::string& reason);
// Removes the file `path` if there is one.
void remove_file(const std::string& path);

// The names in `dir`, regular files only; false when it cannot be read.
bool regular_files(const std::string& dir, std::vector<std::string>& names);

// What `path` is (followed through links), and for a regular file its size and its first
// `head_bytes` bytes. Anything else (a FIFO, a device, a directory) is never opened.
batch::input_look look_at_input(const std::string& path, std::size_t head_bytes);

// The whole content of a small file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace batch_system
