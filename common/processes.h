// Processes and signals: for dralvex-batch, its processors, finding and starting a conversion,
// waiting for one to end with a deadline, the stop requests (signals, console events) and ending
// as they would; for dralvex, the cleanup its signals trigger (its temporary file removed) and
// its process id. processes_posix.cpp (Linux adds the parent-death signal and the affinity mask)
// and processes_windows.cpp (a job object, the handle list, a console handler) implement them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/locks_and_flushes.h"

namespace platform {

// The processors this process may run on (its affinity); at least 1.
unsigned core_count();
// The processors set in an affinity mask of `bytes` bytes (bit k of the mask: processor k), at
// least 1.
unsigned cpus_in_mask(const unsigned char* mask, std::size_t bytes);
// The most conversions one can wait on at once (Windows: 63, as WaitForMultipleObjects waits on
// 64 handles, the stop event among them).
unsigned most_at_once();
// How many conversion logs may be held open at once, the descriptors needed besides them set
// aside; where the system limits descriptors, the soft limit is first raised to the hard one. At
// least 1.
unsigned most_logs_held();

// `name` as the system would run it: on POSIX systems the first executable file of that name in
// PATH; on Windows name.exe in the folder of this program first, then where Windows looks.
// Absolute; empty when there is none.
std::string find_program(const std::string& name);

// A program started by start(): the system's process id or handle.
using process = std::intptr_t;

// Starts `program` with `args` in directory `dir`, its standard output and error on `log`, its
// standard input on the null device; it inherits nothing else, and ends when this process ends.
// Windows quotes each argument by the rules its C runtime reads them with. False with the reason
// when it could not be started.
bool start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
           const held_log& log, process& started, std::string& reason);

// An argument quoted for a Windows command line so that the C runtime's and
// CommandLineToArgvW's parsing give it back unchanged: in double quotes when it holds a blank,
// tab or quote, or is empty; backslashes doubled only before a quote and at the end.
std::string quote_windows_argument(const std::string& arg);

// How a started program ended.
struct ending {
  process which = 0;
  bool by_signal = false;  // `code` is then the signal (POSIX)
  long code = 0;           // exit status: 0 to 255 on POSIX, the exit code on Windows
};

// From here on Ctrl-C, SIGINT, SIGTERM and SIGHUP (those not ignored at start) ask to stop
// instead of ending the process, and a write to a pipe without a reader fails instead of ending
// it (SIGPIPE ignored; conversions start with it as it was).
void catch_stop_requests();
// The request to stop, 0 when there is none: the signal, or on Windows the console event + 1.
int stop_request();
// Whether the terminal changed its size since last asked (SIGWINCH, which also ends a wait early,
// as a timeout); always false on Windows, whose console size is read at each drawing.
bool terminal_resized();
// Waits until one of `running` ends (ended, with `ended` filled), `timeout_ms` milliseconds pass
// (timed_out; never when negative) or, with `until_stop`, a stop is requested (stopped). failed,
// with the system's reason, when it cannot wait.
enum class wait_result { ended, timed_out, stopped, failed };
wait_result wait_for_any(const std::vector<process>& running, long long timeout_ms, bool until_stop,
                         ending& ended, std::string& reason);
// Passes a stop request on to the running programs (on Windows they see the console's events
// themselves).
void pass_on(int request, const std::vector<process>& running);
// Ends this process as the request would have ended it without a handler.
[[noreturn]] void end_as(int request);

// Waits a moment without spinning.
void pause_milliseconds(int milliseconds);
// This process's id, as temporary names carry it.
long process_id();

// Has SIGINT, SIGTERM and SIGHUP (those not ignored at start) remove the armed file (see
// arm_cleanup), then end the process as the signal would have (exit status 128 + signal in a
// shell). Ignores SIGXFSZ and SIGPIPE, so that a file size limit makes a write fail with EFBIG
// and a closed pipe on standard output fails that write: both are then reported.
void install_interrupt_cleanup();
// Names the file the signal handlers remove: call only once the file exists and is this
// process's own, with interruptions held, and disarm before the name is given up.
void arm_cleanup(const char* name);
void disarm_cleanup();
// Holds off the signals whose handler removes the armed file, while it lives.
class interruptions_held {
 public:
  interruptions_held();
  ~interruptions_held();
  interruptions_held(const interruptions_held&) = delete;
  interruptions_held& operator=(const interruptions_held&) = delete;

 private:
  alignas(16) unsigned char saved_[256];  // the signal mask before, as the system stores it
};

}  // namespace platform
