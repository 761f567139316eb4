// Programs started, waited for and stopped, on POSIX systems. A conversion is started by fork
// and exec, its standard output and error on its log; Linux has it get SIGTERM when the batch
// dies. The stop signals and SIGCHLD are held but while waiting, so that none slips in between
// looking and waiting.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/names.h"
#include "common/posix_shared.h"
#include "common/processes.h"

#ifdef DRALVEX_LINUX
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace platform {

using detail::reason_of;

namespace {

constexpr int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t requested = 0;
// The mask of the batch before it held its signals; conversions start with it.
sigset_t original_mask;
// SIGPIPE as the batch found it, which conversions start with: the batch ignores it.
struct sigaction original_pipe_action {};

extern "C" void note_stop(int signal) {
  if (requested == 0) requested = signal;
}
extern "C" void note_child(int) {}
// The terminal changed its size (SIGWINCH): the status line is drawn again at once.
volatile std::sig_atomic_t resized = 0;
extern "C" void note_resize(int) {
  resized = 1;
}

}  // namespace

unsigned most_at_once() {
  return 1u << 16;
}

unsigned most_logs_held() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // What is open already (the standard streams, whatever was inherited), and a few for the
  // moments between: a starting conversion's pipe, a marker, a directory read, a file flushed.
  constexpr rlim_t k_between = 8;
  const rlim_t cap = std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 16);
  rlim_t open_now = 0;
  for (rlim_t fd = 0; fd < cap; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open_now;
  }
  return cap > open_now + k_between ? static_cast<unsigned>(cap - open_now - k_between) : 1u;
}

unsigned core_count() {
#ifdef DRALVEX_LINUX
  // The CPUs this process may run on (taskset, a Slurm allocation, a container), not those the
  // machine has; the mask grows until the kernel's fits.
  for (std::size_t bytes = 128; bytes <= (std::size_t{1} << 20); bytes *= 2) {
    std::vector<unsigned char> mask(bytes);
    const long got = ::syscall(SYS_sched_getaffinity, 0, mask.size(), mask.data());
    if (got > 0) return cpus_in_mask(mask.data(), static_cast<std::size_t>(got));
    if (errno != EINVAL) break;
  }
#endif
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    // An empty entry is the current directory, as the shell reads it.
    const std::string dir = to == from ? "." : dirs.substr(from, to - from);
    const std::string candidate = dir + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return absolute(candidate);
    }
    from = to + 1;
  }
  return {};
}

namespace {

// In the child between fork and exec, only system calls: its directory, its standard streams
// (dup2 leaves the copies open across exec; everything else of the batch is close-on-exec), the
// signals as they were before the batch took them, then the program. Why it could not get there
// goes to `report`.
[[noreturn]] void become(char* const* argv, const char* dir, int null, int out, int report,
                         pid_t parent) {
#ifdef DRALVEX_LINUX
  // A conversion ends with the batch, however the batch ends: SIGTERM has it remove its
  // temporary file first.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  int err = 0;
  if (::chdir(dir) != 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    err = errno;
  } else {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    detail::handle_unless_ignored(k_stop_signals, std::size(k_stop_signals), default_action);
    ::sigaction(SIGCHLD, &default_action, nullptr);
    ::sigaction(SIGPIPE, &original_pipe_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    ::execv(argv[0], argv);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// A pipe whose ends close at exec (the batch runs on one thread: nothing forks in between).
bool close_on_exec_pipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Whether the child got as far as exec: the pipe closes then unread, and anything read from it
// is why the child could not, after which it is reaped.
bool reached_exec(pid_t pid, int report, std::string& reason) {
  int err = 0;
  ssize_t n;
  while ((n = ::read(report, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report);
  if (n != static_cast<ssize_t>(sizeof err)) return true;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reason = reason_of(err);
  return false;
}

}  // namespace

bool start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
           const held_log& log, process& started, std::string& reason) {
  // Everything the child needs is made before fork: after it, only system calls.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    // A chroot or container without it: the system's reason alone would name no file.
    reason = "its standard input, the null device /dev/null, cannot be opened: " + reason_of(errno);
    return false;
  }
  int report[2];
  if (!close_on_exec_pipe(report)) {
    reason = reason_of(errno);
    ::close(null);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    become(argv.data(), dir.c_str(), null, static_cast<int>(log.handle()), report[1], parent);
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(null);
  if (pid < 0) {
    ::close(report[0]);
    reason = reason_of(fork_error);
    return false;
  }
  if (!reached_exec(pid, report[0], reason)) return false;
  started = pid;
  return true;
}

void catch_stop_requests() {
  // Once: a second call would take the held mask for the one the batch found.
  static bool caught = false;
  if (std::exchange(caught, true)) return;
  // Held all the time but while waiting, so that a request or a child's end can never slip in
  // between looking and waiting.
  sigset_t held;
  sigemptyset(&held);
  for (const int s : k_stop_signals) sigaddset(&held, s);
  sigaddset(&held, SIGCHLD);
  sigaddset(&held, SIGWINCH);
  ::sigprocmask(SIG_BLOCK, &held, &original_mask);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = note_stop;
  detail::handle_unless_ignored(k_stop_signals, std::size(k_stop_signals), action);
  action.sa_handler = note_child;
  ::sigaction(SIGCHLD, &action, nullptr);
  action.sa_handler = note_resize;
  ::sigaction(SIGWINCH, &action, nullptr);
  // A reader of standard output that has gone (`| head -n 1`) must not end the batch: its writes
  // fail instead, and the conversions go on to their flush and markers.
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, &original_pipe_action);
}

int stop_request() {
  // A stop signal held while the batch was busy may be pending still, though a conversion it
  // ended has been reaped: let it in, so that no conversion starts after a Ctrl-C.
  if (requested == 0) {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : k_stop_signals) sigaddset(&stops, s);
    sigset_t held;
    ::sigprocmask(SIG_UNBLOCK, &stops, &held);
    ::sigprocmask(SIG_SETMASK, &held, nullptr);
  }
  return requested;
}

bool terminal_resized() {
  const bool was = resized != 0;
  resized = 0;
  return was;
}

namespace {

// A conversion of `running` that has ended, reaped; false when none has.
bool reap_one(const std::vector<process>& running, ending& ended) {
  for (const process p : running) {
    int status = 0;
    const pid_t pid = ::waitpid(static_cast<pid_t>(p), &status, WNOHANG);
    if (pid != static_cast<pid_t>(p)) continue;
    ended.which = p;
    ended.by_signal = WIFSIGNALED(status);
    ended.code = ended.by_signal ? WTERMSIG(status) : WEXITSTATUS(status);
    return true;
  }
  return false;
}

}  // namespace

wait_result wait_for_any(const std::vector<process>& running, long long timeout_ms, bool until_stop,
                         ending& ended, std::string& reason) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0LL));
  // The stop signals and SIGCHLD are held but while waiting: pselect lets them in and waits in
  // one step, so that none can slip in between looking and waiting.
  sigset_t waiting = original_mask;
  for (const int s : k_stop_signals) sigdelset(&waiting, s);
  sigdelset(&waiting, SIGCHLD);
  sigdelset(&waiting, SIGWINCH);
  while (true) {
    if (reap_one(running, ended)) return wait_result::ended;
    if (until_stop && requested != 0) return wait_result::stopped;
    if (resized != 0) return wait_result::timed_out;  // the caller draws again, then waits on
    timespec left{};
    if (timeout_ms >= 0) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
      if (ns <= 0) return wait_result::timed_out;
      left.tv_sec = static_cast<time_t>(ns / 1000000000);
      left.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    if (::pselect(0, nullptr, nullptr, nullptr, timeout_ms >= 0 ? &left : nullptr, &waiting) < 0 &&
        errno != EINTR) {
      reason = reason_of(errno);
      return wait_result::failed;
    }
  }
}

void pass_on(int request, const std::vector<process>& running) {
  for (const process p : running) ::kill(static_cast<pid_t>(p), request);
}

void end_as(int request) {
  std::fflush(stdout);
  std::signal(request, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, request);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(request);
  std::_Exit(128 + request);
}

// The cleanup a conversion's signals trigger.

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

long process_id() {
  return static_cast<long>(::getpid());
}

void pause_milliseconds(int milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
