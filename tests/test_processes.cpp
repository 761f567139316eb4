// Running programs for the tests (POSIX systems): stdout, stderr and exit status captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/test_support.h"

namespace test_support {

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

namespace {

// The program and its arguments as execvp wants them (a runner without a path is looked up in
// PATH).
struct command_line {
  std::vector<std::string> words;
  std::vector<char*> argv;

  command_line(const std::string& program, const std::vector<std::string>& args,
               bool copy_of_command = false)
      : words{program} {
    // The command under test goes through its runner (an emulator), when there is one.
    if ((copy_of_command || program == dralvex_binary()) && !command_runner().empty()) {
      words.insert(words.begin(), command_runner());
    }
    words.insert(words.end(), args.begin(), args.end());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
  }
};

// In a child about to run its program: settings "NAME=value" added to its environment.
void set_environment(const std::vector<std::string>& settings) {
  for (const std::string& setting : settings) {
    const auto eq = setting.find('=');
    ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, int uid) {
  run_options options;
  options.uid = uid;
  return run_program(program, args, cwd, options);
}

namespace {

run_result run_once(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const run_options& options);

// Wine has been seen to end a program at its very start: a nonzero status after a few
// milliseconds, nothing on either stream (WINEDEBUG=-all keeps its reason quiet), once in a whole
// CI run (cmake/wine-run does the same for the unit tests). The programs under test print
// something on every failure, so such a run never reached their code and had no effect: it is
// run once more, and that is said. Only where the streams were left open and nothing was fed on
// standard input; a program that does fail so fails the second time too.
bool ended_by_wine_at_start(const run_options& options, const run_result& r, bool through_runner) {
  const std::string runner = command_runner();
  const bool wine = runner.find("wine") != std::string::npos;
  return through_runner && wine && r.exit_code > 0 && r.out.empty() && r.err.empty() &&
         options.stdin_fd < 0 && options.stdout_fd < 0 && options.stdout_path.empty() &&
         !options.close_stdout && !options.close_all;
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const run_options& options) {
  const run_result first = run_once(program, args, cwd, options);
  const bool through_runner =
      command_line(program, args, options.copy_of_command).words.front() != program;
  if (!ended_by_wine_at_start(options, first, through_runner)) return first;
  std::fprintf(
      stderr, "%s ended with status %d before the program printed anything; running it once more\n",
      command_runner().c_str(), first.exit_code);
  return run_once(program, args, cwd, options);
}

namespace {

run_result run_once(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const run_options& options) {
  temp_dir capture;
  const bool captured = options.stdout_path.empty() && options.stdout_fd < 0;
  const std::string out_path = captured ? capture.file("stdout") : options.stdout_path;
  const std::string err_path = capture.file("stderr");
  command_line command(program, args, options.copy_of_command);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int flags = captured ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY;
    // Above the standard numbers, which may be free in the test process (CI has no stdin).
    const auto high = [](int fd) {
      const int moved = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD, 10);
      if (fd >= 0) ::close(fd);
      return moved;
    };
    const int out = high(options.stdout_fd >= 0 ? ::dup(options.stdout_fd)
                                                : ::open(out_path.c_str(), flags, 0600));
    const int err = high(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const int in =
        high(options.stdin_fd >= 0 ? ::dup(options.stdin_fd) : ::open("/dev/null", O_RDONLY));
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    if (options.uid >= 0 && (::setgid(static_cast<gid_t>(options.uid)) != 0 ||
                             ::setuid(static_cast<uid_t>(options.uid)) != 0)) {
      ::_exit(126);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (options.file_size_limit >= 0) {
      const auto limit = static_cast<rlim_t>(options.file_size_limit);
      const rlimit size_limit{limit, limit};
      std::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(125);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const int fd : {in, out, err}) ::close(fd);
    if (options.close_stdout || options.close_all) ::close(1);
    if (options.close_all) {
      ::close(0);
      ::close(2);
    }
    // The command's own signal policy is under test: it starts with the defaults.
    std::signal(SIGPIPE, SIG_DFL);
    set_environment(options.environment);
    ::execvp(command.words.front().c_str(), command.argv.data());
    ::_exit(127);
  }
  const int wstatus = wait_program(pid);
  run_result result;
  if (WIFEXITED(wstatus)) result.exit_code = WEXITSTATUS(wstatus);
  if (captured) result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

}  // namespace

int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const start_options& options) {
  command_line command(program, args);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    const int out = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.close_stderr) ::close(2);
    std::signal(SIGHUP, options.hangup_ignored ? SIG_IGN : SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    set_environment(options.environment);
    ::execvp(command.words.front().c_str(), command.argv.data());
    ::_exit(127);
  }
  return pid;
}

bool wait_until(const std::function<bool()>& ready, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(k_deadline_seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waited " << k_deadline_seconds << " s in vain for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {

// The wait status of `pid` once it ends (or stops, with `stops`); the deadline fails the test and
// kills the program.
int wait_for(int pid, bool stops) {
  int wstatus = 0;
  const auto changed = [&] {
    const pid_t r = ::waitpid(pid, &wstatus, WNOHANG | (stops ? WUNTRACED : 0));
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    return r == pid;
  };
  if (wait_until(changed, "process " + std::to_string(pid) + (stops ? " to stop" : " to end"))) {
    return wstatus;
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

}  // namespace

int wait_program(int pid) {
  return wait_for(pid, false);
}

bool wait_for_stop(int pid) {
  return WIFSTOPPED(wait_for(pid, true));
}

}  // namespace test_support
