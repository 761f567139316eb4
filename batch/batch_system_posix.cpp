// dralvex-batch's system layer for POSIX systems. Linux adds two things: a conversion gets
// SIGTERM when the batch dies (PR_SET_PDEATHSIG), and a directory is flushed by one syncfs of its
// file system; elsewhere each file and the directories are flushed one by one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "batch/batch_system.h"

#if defined(__linux__) && !defined(DRALVEX_PLATFORM_FALLBACKS)
#define DRALVEX_BATCH_LINUX 1
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace batch_system {

namespace {

constexpr int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t requested = 0;
// The mask of the batch before it held its signals; conversions start with it.
sigset_t original_mask;

extern "C" void note_stop(int signal) {
  if (requested == 0) requested = signal;
}
extern "C" void note_child(int) {}

std::string reason_of(int err) {
  return std::strerror(err);
}

}  // namespace

void binary_console() {}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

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
#ifdef DRALVEX_BATCH_LINUX
  // The CPUs this process may run on (taskset, a Slurm allocation, a container), not those the
  // machine has; the mask grows until the kernel's fits.
  for (std::size_t bytes = 128; bytes <= (std::size_t{1} << 20); bytes *= 2) {
    std::vector<unsigned char> mask(bytes);
    const long got = ::syscall(SYS_sched_getaffinity, 0, mask.size(), mask.data());
    if (got > 0) return batch::cpus_in_mask(mask.data(), static_cast<std::size_t>(got));
    if (errno != EINVAL) break;
  }
#endif
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + (cwd == "/" ? "" : "/") + path;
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

std::string stored_name(const std::string& name) {
  return name;
}

bool same_name(const std::string& a, const std::string& b) {
  return a == b;
}

bool make_directories(const std::string& path, std::string& reason) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
    reason = reason_of(errno);
    return false;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    reason = reason_of(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    reason = reason_of(ENOTDIR);
    return false;
  }
  return true;
}

held_log::~held_log() {
  close();
}

void held_log::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

held_log::result held_log::open(const std::string& dir, std::string& reason) {
  close();
  const std::string path = dir + "/dralvex.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    reason = reason_of(errno);
    return result::failed;
  }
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

bool start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
           const held_log& log, process& started, std::string& reason) {
  // Everything the child needs is made before fork: after it, only system calls.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (null < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    reason = reason_of(errno);
    if (null >= 0) ::close(null);
    return false;
  }
  const pid_t batch_pid = ::getpid();
  const int out = static_cast<int>(log.handle());
  const pid_t pid = ::fork();
  if (pid == 0) {
#ifdef DRALVEX_BATCH_LINUX
    // A conversion ends with the batch, however the batch ends: SIGTERM has it remove its
    // temporary file first.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != batch_pid) ::_exit(127);
#else
    (void)batch_pid;
#endif
    // dup2 leaves the copies open across exec; everything else of the batch is close-on-exec.
    int err = 0;
    if (::chdir(dir.c_str()) != 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(out, 2) < 0) {
      err = errno;
    } else {
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (const int s : k_stop_signals) {
        struct sigaction previous {};
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
          ::sigaction(s, &default_action, nullptr);
        }
      }
      ::sigaction(SIGCHLD, &default_action, nullptr);
      ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
      ::execv(argv[0], argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(null);
  if (pid < 0) {
    ::close(report[0]);
    reason = reason_of(fork_error);
    return false;
  }
  // The pipe closes at exec unread: anything read from it is why the child could not get there.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reason = reason_of(err);
    return false;
  }
  started = pid;
  return true;
}

void catch_stop_requests() {
  // Held all the time but while waiting, so that a request or a child's end can never slip in
  // between looking and waiting.
  sigset_t held;
  sigemptyset(&held);
  for (const int s : k_stop_signals) sigaddset(&held, s);
  sigaddset(&held, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &held, &original_mask);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = note_stop;
  for (const int s : k_stop_signals) {
    struct sigaction previous {};
    // A signal ignored at start (nohup) stays ignored, for the conversions too.
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
  action.sa_handler = note_child;
  ::sigaction(SIGCHLD, &action, nullptr);
}

int stop_request() {
  return requested;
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
  while (true) {
    if (reap_one(running, ended)) return wait_result::ended;
    if (until_stop && requested != 0) return wait_result::stopped;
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

#ifndef DRALVEX_BATCH_LINUX
namespace {

// Opens `path` (a file or a directory) and puts it on the disk.
bool flush_path(const std::string& path, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
#ifdef DRALVEX_BATCH_LINUX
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

std::string file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  // The change time too, which no one can set back by hand: content replaced in place with its
  // modification time restored is another content.
  return "size " + std::to_string(info.st_size) + " modified " +
         std::to_string(static_cast<long long>(info.st_mtim.tv_sec)) + "." +
         std::to_string(info.st_mtim.tv_nsec) + " changed " +
         std::to_string(static_cast<long long>(info.st_ctim.tv_sec)) + "." +
         std::to_string(info.st_ctim.tv_nsec) + " file " + std::to_string(info.st_dev) + ":" +
         std::to_string(info.st_ino);
}

bool write_file_replacing(const std::string& path, const std::string& content,
                          std::string& reason) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    reason = reason_of(errno);
    return false;
  }
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const int err = written ? 0 : (errno != 0 ? errno : ENOSPC);
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    reason = reason_of(err != 0 ? err : errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void remove_file(const std::string& path) {
  ::unlink(path.c_str());
}

bool regular_files(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* entry = ::readdir(d)) {
    struct stat info {};
    const std::string path = dir + "/" + entry->d_name;
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.push_back(entry->d_name);
  }
  ::closedir(d);
  return true;
}

batch::input_look look_at_input(const std::string& path, std::size_t head_bytes) {
  batch::input_look look;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    look.reason = reason_of(errno);
    return look;
  }
  look.found = true;
  look.regular = S_ISREG(info.st_mode);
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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace batch_system
