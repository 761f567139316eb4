// Helpers for the tests: temporary directories, whole-file I/O, and running the built command
// as a process with its stdout, stderr and exit status captured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "examples/sample_files.h"

namespace test_support {

using samples::bytes;

// A fresh directory under the system's temporary directory, removed with everything in it.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_bytes(const std::string& path, const bytes& content);
bytes read_bytes(const std::string& path);
bool file_exists(const std::string& path);
// Regular files and links in `dir` whose names end in ".tif", sorted.
std::vector<std::string> tif_files(const std::string& dir);

struct run_result {
  int exit_code = -1000;  // as the shell sees it (0 to 255), or -1000 when killed by a signal
  std::string out;
  std::string err;
};

// How a program is started, beyond its arguments and working directory.
struct run_options {
  int uid = -1;                    // run as this user when not negative (the caller must be root)
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes when not negative, SIGXFSZ ignored
  int stdin_fd = -1;               // standard input comes from here instead of /dev/null
  std::string stdout_path;         // standard output goes here instead of being captured
  int stdout_fd = -1;              // standard output is this descriptor instead of being captured
  bool close_stdout = false;       // standard output closed
  bool close_all = false;          // standard input, output and error all closed
  bool copy_of_command = false;    // `program` is a copy of the command under test: its runner too
  std::vector<std::string> environment;  // "NAME=value" added to the program's environment
};

// Runs `program` with `args` in working directory `cwd`, stdin on /dev/null; as user `uid` when
// it is not negative (the caller must be root for that).
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, int uid = -1);
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const run_options& options);

// How a program started without waiting for it runs.
struct start_options {
  std::string stdout_path = "/dev/null";  // standard output goes here (created)
  std::string stderr_path = "/dev/null";  // standard error goes here (created)
  bool hangup_ignored = false;            // SIGHUP ignored from the start, as under nohup
  bool close_stderr = false;              // standard error closed
  std::vector<std::string> environment;   // "NAME=value" added to the program's environment
};

// Starts `program` without waiting for it. Returns its pid.
int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const start_options& options = {});

// How long a test waits for anything a process does before it fails: far longer than any run of
// the suite takes, even under an emulator and a sanitizer, so that reaching it means a hang.
inline constexpr int k_deadline_seconds = 300;

// Waits for a started program to end and returns its wait status. A program still running at
// the deadline fails the test, is killed and reaped.
int wait_program(int pid);
// Waits until a started program stops (SIGSTOP) or ends; true when it stopped. Neither by the
// deadline fails the test.
bool wait_for_stop(int pid);
// Calls `ready` until it is true; false, with a failure of the test naming `what`, when the
// deadline passes first.
bool wait_until(const std::function<bool()>& ready, const std::string& what);

// The built dralvex command and the example generator.
// The command under test: the one this build made, or DRALVEX_TEST_COMMAND when set (another
// build of it: dralvex.exe, the aarch64 one), started through DRALVEX_TEST_RUNNER when that is
// set (/usr/lib/wine/wine64, qemu-aarch64-static). run_program and start_program put the runner
// in front of it.
std::string dralvex_binary();
std::string command_runner();
// Whether the tests' preload library can reach the commands under test: they run natively and
// load shared libraries, unlike those started through a runner or the static programs of a
// release (DRALVEX_TEST_STATIC set).
bool preload_reaches_commands();
// Whether the command under test is a Windows program; tests of what only POSIX systems have
// (signals, FIFOs, links, file modes and owners, closed descriptors) skip it.
bool command_is_for_windows();
std::string generator_binary();
// The batch command under test: the one this build made, or DRALVEX_TEST_BATCH when set (the
// Windows build's, which finds DRALVEX_TEST_COMMAND's dralvex.exe when it lies beside it).
std::string batch_binary();
std::string source_dir();

inline run_result run_dralvex(const std::vector<std::string>& args, const std::string& cwd) {
  return run_program(dralvex_binary(), args, cwd);
}

// Makes a socket named `path` (a Unix-domain one, bound and closed: the name stays); false when
// it cannot (no such sockets on Windows).
bool make_socket(const std::string& path);
// Makes the FIFO, socket or symbolic link (`kind`: "FIFO", "socket", "symbolic link", to
// `target`) of a row only POSIX systems have; on Windows says the row is left out and why, and
// returns false.
bool make_posix_kind(const std::string& kind, const std::string& path, const std::string& target);

// What a terminal shows of `output`: a carriage return goes back to the line's start and later
// text overwrites what was there, each character over the columns a terminal gives it (wide ones
// two, combining ones none); the lines without their trailing blanks, the last one dropped when
// empty.
std::vector<std::string> terminal_screen(const std::string& output);

}  // namespace test_support
