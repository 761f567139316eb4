// The platform layer's processes: the processors an affinity mask gives, arguments quoted for a
// Windows command line, a conversion started with the signals as the batch found them, a Ctrl-C
// seen before the conversion it ended, and a wait that a resized terminal ends.
#include "common/processes.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// The default -j: the CPUs set in the affinity mask the system gives, wherever they are.
TEST(Processes, CpusOfAnAffinityMask) {
  struct mask_case {
    std::vector<unsigned char> mask;
    unsigned cpus;
  };
  const mask_case cases[] = {
      {{0x01}, 1},                    // taskset -c 0
      {{0x00, 0x00, 0x0F, 0x00}, 4},  // four CPUs of a Slurm allocation
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, 65},
      {{0x00, 0x00}, 1},  // nothing set: still one at a time
      {{}, 1},
  };
  for (const mask_case& c : cases) {
    EXPECT_EQ(platform::cpus_in_mask(c.mask.data(), c.mask.size()), c.cpus) << c.mask.size();
  }
}

// Each argument as CommandLineToArgvW and the C runtime read it back: the rules of backslashes
// before quotes and at the end.
TEST(Processes, ArgumentsQuotedByTheWindowsRuntimesRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"100%", "100%"},
      {"tab\there", "\"tab\there\""},
      {"Мера_测量.his", "Мера_测量.his"},
  };
  for (const auto& [arg, quoted] : cases) {
    EXPECT_EQ(platform::quote_windows_argument(arg), quoted) << arg;
  }
}

// A program started as the batch starts a conversion, after the batch has taken its signals,
// its output on a log in `dir`.
struct conversion_in {
  platform::held_log log;
  platform::process started = 0;
  conversion_in(const test_support::temp_dir& dir, const std::string& program,
                const std::vector<std::string>& args) {
    platform::catch_stop_requests();
    std::string reason;
    EXPECT_NE(log.open(dir.file("dralvex.log"), reason), platform::held_log::result::failed)
        << reason;
    EXPECT_TRUE(platform::start(program, args, dir.path(), log, started, reason)) << reason;
  }
};

#ifdef _WIN32
// Ctrl-C reaches each process of a console on a thread of its own, in no set order: the end of a
// conversion it stopped may be seen before the batch's own handler has run. Such an end stops the
// batch then and there, so that no conversion starts after the Ctrl-C. cmd's exit gives the status
// that Ctrl-C ends a program with, 0xC000013A.
TEST(Processes, ConversionEndedByCtrlCStopsTheBatch) {
  const char* shell = std::getenv("ComSpec");
  ASSERT_NE(shell, nullptr);
  test_support::temp_dir dir;
  const conversion_in c(dir, shell, {"/c", "exit", "-1073741510"});
  ASSERT_EQ(platform::stop_request(), 0);
  platform::ending ended;
  std::string reason;
  ASSERT_EQ(platform::wait_for_any({c.started}, 60000, true, ended, reason),
            platform::wait_result::ended)
      << reason;
  EXPECT_TRUE(ended.by_signal);
  EXPECT_NE(platform::stop_request(), 0);
}
#else
std::string text_of(const std::string& path) {
  const test_support::bytes content = test_support::read_bytes(path);
  return std::string(content.begin(), content.end());
}

// The lines "SigBlk:" and "SigIgn:" of a /proc/PID/status text.
std::pair<std::string, std::string> signal_masks(const std::string& status) {
  std::string blocked, ignored;
  for (const auto& [name, into] : {std::pair{"\nSigBlk:\t", &blocked}, {"\nSigIgn:\t", &ignored}}) {
    const std::size_t at = status.find(name);
    if (at != std::string::npos) {
      const std::size_t start = at + std::string(name).size();
      *into = status.substr(start, status.find('\n', start) - start);
    }
  }
  return {blocked, ignored};
}

// The batch holds its stop signals and ignores SIGPIPE; a conversion must start with neither,
// or a Ctrl-C would stay pending in it and a closed pipe would not end it. Linux shows the masks
// in /proc.
TEST(Processes, ConversionStartsWithTheSignalsAsTheBatchFoundThem) {
  const std::string before = text_of("/proc/self/status");
  if (before.empty()) GTEST_SKIP() << "no /proc here";
  test_support::temp_dir dir;
  std::string reason;
  const conversion_in c(dir, "/bin/cat", {"/proc/self/status"});
  const platform::process started = c.started;
  platform::ending ended;
  ASSERT_EQ(platform::wait_for_any({started}, 60000, false, ended, reason),
            platform::wait_result::ended)
      << reason;
  EXPECT_EQ(ended.code, 0);
  const std::string in_conversion = text_of(dir.file("dralvex.log"));
  EXPECT_EQ(signal_masks(in_conversion), signal_masks(before)) << in_conversion;
  EXPECT_NE(signal_masks(text_of("/proc/self/status")), signal_masks(before));
}

// Ctrl-C reaches the batch and its conversion together; when it comes while the batch is busy
// (its stop signals held), the conversion's end may be seen first. The stop must be seen by then,
// or the batch would start the next conversion after the Ctrl-C. Run in a child of its own, which
// the stop marks for good.
TEST(Processes, CtrlCHeldWhileBusyIsSeenWithTheConversionItEnded) {
  test_support::temp_dir dir;
  EXPECT_EXIT(
      {
        const conversion_in c(dir, "/bin/sleep", {"30"});
        const platform::process started = c.started;
        ::kill(::getpid(), SIGINT);  // held: the batch is busy
        platform::pass_on(SIGINT, {started});
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(started), &info, WEXITED | WNOWAIT);
        platform::ending ended;
        std::string reason;
        const bool reaped = platform::wait_for_any({started}, -1, true, ended, reason) ==
                            platform::wait_result::ended;
        std::_Exit(platform::stop_request() != SIGINT ? 1 : reaped ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// A terminal that changes its size ends a wait early (as a timeout), so that the status line is
// drawn again at its new width at once; the change is told once.
TEST(Processes, ResizedTerminalEndsAWaitAndIsToldOnce) {
  test_support::temp_dir dir;
  std::string reason;
  const conversion_in c(dir, "/bin/sleep", {"30"});
  const platform::process started = c.started;
  (void)platform::terminal_resized();
  ::kill(::getpid(), SIGWINCH);  // held until the wait lets it in
  platform::ending ended;
  EXPECT_EQ(platform::wait_for_any({started}, -1, false, ended, reason),
            platform::wait_result::timed_out);
  EXPECT_TRUE(platform::terminal_resized());
  EXPECT_FALSE(platform::terminal_resized());
  platform::pass_on(SIGTERM, {started});
  EXPECT_EQ(platform::wait_for_any({started}, -1, false, ended, reason),
            platform::wait_result::ended);
}
#endif

}  // namespace
