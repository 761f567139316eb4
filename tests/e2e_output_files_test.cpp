// The dralvex command run as a process where its output can go wrong: names that exist, inputs
// named like outputs, outputs that cannot be written, failing standard output, signals; every
// final name holds a complete file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/e2e_support.h"

using namespace test_support;
using namespace e2e;

namespace {

// A small file system of `bytes` (whole pages) mounted over `dir` (root only), unmounted when it
// goes.
struct small_file_system {
  std::string dir;
  bool mounted;
  small_file_system(const std::string& d, std::size_t bytes)
      : dir(d),
        mounted(::mount("tmpfs", d.c_str(), "tmpfs", 0,
                        ("size=" + std::to_string(bytes)).c_str()) == 0) {}
  ~small_file_system() {
    if (mounted) ::umount(dir.c_str());
  }
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;
};

TEST(Command, OutputThatCannotBeWrittenEndsTheRunAndKeepsWhatHadTheName) {
  struct block_case {
    const char* what;
    long long file_size_limit;
    bool directory;
    const char* err;
  };
  // A file size limit plays a full disk: every write past it fails. Windows has no such limit:
  // there the disk is really full, a file system of two pages that the two old files fill.
  const bool windows = command_is_for_windows();
  const block_case cases[] = {
      {"full disk", windows ? 0 : 1000, false,
       windows ? "cannot write a1.tif: No space left on device\n"
               : "cannot write a1.tif: File too large\n"},
      {"directory in the way", -1, true, "cannot create a2.tif: Is a directory\n"},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.what);
    acquisition a(40, 30, 2, 3, 3);  // files of 2400 bytes and more; the console's 300 fit
    std::optional<small_file_system> full_disk;
    if (windows && c.file_size_limit == 0) {
      full_disk.emplace(a.out(), 8192);
      if (!full_disk->mounted) {
        std::printf("full disk not tried: mounting a file system needs root\n");
        continue;
      }
    }
    write_bytes(a.out() + "/a1.tif", bytes(50, 'x'));
    if (c.directory) {
      std::filesystem::create_directory(a.out() + "/a2.tif");
    } else {
      write_bytes(a.out() + "/a2.tif", bytes(60, 'y'));
    }
    run_options options;
    options.file_size_limit = c.file_size_limit > 0 ? c.file_size_limit : -1;
    const run_result r = run_program(
        dralvex_binary(), {a.seq_path(), a.dark_path(), a.direct_path()}, a.out(), options);
    const bool first_written = c.file_size_limit < 0;
    EXPECT_EQ(r.out, a.head(3) + k_notice + (first_written ? "a1.tif \r" : "") +
                         "something wrong -- return value is -30");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 255);
    if (first_written) {
      EXPECT_EQ(read_tiff(a.out() + "/a1.tif").pixels, a.expected(0));
      EXPECT_TRUE(std::filesystem::is_directory(a.out() + "/a2.tif"));
    } else {
      EXPECT_EQ(read_bytes(a.out() + "/a1.tif"), bytes(50, 'x'));
      EXPECT_EQ(read_bytes(a.out() + "/a2.tif"), bytes(60, 'y'));
    }
    EXPECT_EQ(directory_contents(a.out()).size(), 2u);  // no third file, no temporary one
  }
}

// What a run does with each kind of thing that already has the name of one of its frames.
TEST(Command, ExistingNamesAreReplacedByNameOrKeptWithAReason) {
  // Windows has regular files, read-only ones, directories and hard links (Wine shows the names
  // of a POSIX hard link as one file index); the other kinds are POSIX ones.
  const bool windows = command_is_for_windows();
  struct existing_case {
    const char* what;
    void (*make)(const acquisition& a, const std::string& name);
    const char* err;  // empty when the name is to be replaced
    bool posix_only = true;
  };
  const existing_case cases[] = {
      {"regular file",
       [](const acquisition&, const std::string& n) {
         write_bytes(n, {1, 2});
       },
       "", false},
      {"read-only file",
       [](const acquisition&, const std::string& n) {
         write_bytes(n, {1, 2});
         ::chmod(n.c_str(), 0444);
       },
       "cannot create a2.tif: Permission denied\n", false},
      {"symbolic link to a file",
       [](const acquisition& a, const std::string& n) {
         write_bytes(a.dir.file("victim.txt"), {'v'});
         ASSERT_EQ(::symlink("../victim.txt", n.c_str()), 0);
       },
       ""},
      {"dangling symbolic link",
       [](const acquisition&, const std::string& n) {
         ASSERT_EQ(::symlink("../nowhere.txt", n.c_str()), 0);
       },
       ""},
      {"symbolic link to /dev/full",
       [](const acquisition&, const std::string& n) {
         ASSERT_EQ(::symlink("/dev/full", n.c_str()), 0);
       },
       ""},
      {"hard link to a backup",
       [](const acquisition& a, const std::string& n) {
         write_bytes(a.dir.file("backup.tif"), {'b'});
         ASSERT_EQ(::link(a.dir.file("backup.tif").c_str(), n.c_str()), 0);
       },
       "", false},
      {"FIFO",
       [](const acquisition&, const std::string& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0666), 0); },
       ""},
      {"directory",
       [](const acquisition&, const std::string& n) { std::filesystem::create_directory(n); },
       "cannot create a2.tif: Is a directory\n", false},
      {"the sequence, hard-linked",
       [](const acquisition& a, const std::string& n) {
         ASSERT_EQ(::link(a.seq_path().c_str(), n.c_str()), 0);
       },
       "a2.tif is an input file of this run; not replaced\n", false},
      {"the dark image, through a symbolic link",
       [](const acquisition& a, const std::string& n) {
         ASSERT_EQ(::symlink(a.dark_path().c_str(), n.c_str()), 0);
       },
       "a2.tif is an input file of this run; not replaced\n"},
  };
  for (const existing_case& c : cases) {
    if (windows && c.posix_only) continue;
    SCOPED_TRACE(c.what);
    acquisition a(3, 2, 2, 3, 3);
    const std::string name = a.out() + "/a2.tif";
    c.make(a, name);
    struct stat before {};
    ASSERT_EQ(::lstat(name.c_str(), &before), 0);
    // Wine runs only as the owner of its prefix; it takes a file without write permission for
    // one with the read-only attribute, whoever runs it.
    const std::vector<std::string> args{a.seq_path(), a.dark_path(), a.direct_path()};
    const run_result r = windows ? run_dralvex(args, a.out()) : run_as_user(a, args);
    EXPECT_EQ(read_tiff(a.out() + "/a1.tif").pixels, a.expected(0));
    struct stat after {};
    ASSERT_EQ(::lstat(name.c_str(), &after), 0);
    if (*c.err == '\0') {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(read_tiff(name).pixels, a.expected(1));
      EXPECT_EQ(read_tiff(a.out() + "/a3.tif").pixels, a.expected(2));
    } else {
      EXPECT_EQ(r.out, a.head(3) + k_notice + "a1.tif \rsomething wrong -- return value is -30");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_FALSE(file_exists(a.out() + "/a3.tif"));
    }
    // What the old name pointed to, or shared its content with, is untouched.
    if (file_exists(a.dir.file("victim.txt"))) {
      EXPECT_EQ(read_bytes(a.dir.file("victim.txt")), bytes{'v'});
    }
    if (file_exists(a.dir.file("backup.tif"))) {
      EXPECT_EQ(read_bytes(a.dir.file("backup.tif")), bytes{'b'});
    }
    EXPECT_FALSE(file_exists(a.dir.file("nowhere.txt")));
    EXPECT_EQ(read_bytes(a.seq_path()), a.sequence);
    struct stat full {};
    EXPECT_TRUE(::stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode));
    for (const auto& [entry, content] : directory_contents(a.out())) {
      EXPECT_NE(entry.front(), '.') << "temporary file left: " << entry;
    }
  }
}

// Each input (the sequence, the dark and the direct image) in the working directory under the
// name of a later frame, given by that name.
TEST(Command, InputGivenByTheNameOfAFrameIsNeverOverwritten) {
  for (const int role : {0, 1, 2}) {  // the sequence, the dark image, the direct image
    SCOPED_TRACE(role);
    acquisition a(3, 2, 2, 3, 3);
    std::string args[] = {a.seq_path(), a.dark_path(), a.direct_path()};
    std::filesystem::copy_file(args[role], a.out() + "/a3.tif");
    const bytes input = read_bytes(args[role]);
    args[role] = "a3.tif";
    const run_result r = run_dralvex({args[0], args[1], args[2]}, a.out());
    EXPECT_EQ(r.out, "dark image: " + args[1] + "\ndirect image: " + args[2] + "\nread " + args[0] +
                         "(16 bits) 3 images\n" + k_notice +
                         "a1.tif \ra2.tif \rsomething wrong -- return value is -30");
    EXPECT_EQ(r.err, "a3.tif is an input file of this run; not replaced\n");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(read_bytes(a.out() + "/a3.tif"), input);
    EXPECT_EQ(read_tiff(a.out() + "/a2.tif").pixels, a.expected(1));
  }
}

// A disk that fills in the middle of a file: the run ends with -30 and the disk-full reason on
// every system (on Windows the C runtime would say "Invalid argument"), the files before it whole,
// no temporary file left.
TEST(Command, DiskThatFillsInTheMiddleOfAFileEndsTheRunWithItsReason) {
  acquisition a(100, 100, 2, 5, 5);
  ASSERT_EQ(a.run().exit_code, 0);
  const auto reference = directory_contents(a.out());
  constexpr std::size_t page = 4096;
  const std::size_t file_pages = (reference.at("a1.tif").size() + page - 1) / page;
  temp_dir out;
  // Room for three files and one page of the fourth.
  const small_file_system disk(out.path(), (3 * file_pages + 1) * page);
  if (!disk.mounted) GTEST_SKIP() << "mounting a file system needs root";
  const run_result r = run_program(dralvex_binary(), {a.seq_path(), a.dark_path(), a.direct_path()},
                                   out.path(), run_options{});
  EXPECT_EQ(r.out, a.head(5) + k_notice +
                       "a1.tif \ra2.tif \ra3.tif \rsomething wrong -- return value is -30");
  EXPECT_EQ(r.err, "cannot write a4.tif: No space left on device\n");
  EXPECT_EQ(r.exit_code, 255);
  const auto left = directory_contents(out.path());
  EXPECT_EQ(left.size(), 3u);
  for (const auto& [name, content] : left) EXPECT_EQ(content, reference.at(name)) << name;
}

// A frame's name that another program holds open, as a viewer does. On Windows the move over it is
// refused for as long as the name is held: tried again for a while, then reported as what it
// is, the old file intact and no temporary file left. POSIX systems replace the name all the
// same, and the holder keeps the old file.
TEST(Command, NameHeldOpenByAnotherProgram) {
  acquisition a(3, 2, 2, 3, 3);
  ASSERT_EQ(a.run().exit_code, 0);
  const auto fresh = directory_contents(a.out());
  temp_dir out;
  const bytes old_file{'o', 'l', 'd'};
  write_bytes(out.file("a2.tif"), old_file);
  const std::vector<std::string> args{a.seq_path(), a.dark_path(), a.direct_path()};
  if (!command_is_for_windows()) {
    const int held = ::open(out.file("a2.tif").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    const run_result r = run_program(dralvex_binary(), args, out.path(), run_options{});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(directory_contents(out.path()), fresh);
    ::close(held);
    return;
  }
  const char* holder = std::getenv("DRALVEX_TEST_HOLD_OPEN");
  if (!holder || !*holder) GTEST_SKIP() << "no holder program (DRALVEX_TEST_HOLD_OPEN)";
  temp_dir aside;
  start_options hold;
  hold.stdout_path = aside.file("held");
  const int holder_pid =
      start_program(command_runner(), {holder, out.file("a2.tif")}, out.path(), hold);
  ASSERT_TRUE(wait_until([&] { return slurp_text(aside.file("held")).rfind("held", 0) == 0; },
                         "the holder to hold a2.tif"));
  const run_result r = run_program(dralvex_binary(), args, out.path(), run_options{});
  write_bytes(out.file("a2.tif.release"), {});
  const int status = wait_program(holder_pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove(out.file("a2.tif.release"));
  EXPECT_EQ(r.out, a.head(3) + k_notice + "a1.tif \rsomething wrong -- return value is -30");
  EXPECT_EQ(r.err, "cannot replace a2.tif: it is open in another program\n");
  EXPECT_EQ(r.exit_code, 255);
  const auto left = directory_contents(out.path());
  EXPECT_EQ(left.size(), 2u);  // a1.tif and the old a2.tif, no temporary file
  EXPECT_EQ(read_bytes(out.file("a2.tif")), old_file);
  EXPECT_EQ(read_bytes(out.file("a1.tif")), fresh.at("a1.tif"));
}

// An input named through a symbolic link is known by what the link names: a3.tif is the dark
// image's file, and the run names it as dark-link.img.
TEST(Command, InputGivenThroughASymbolicLinkIsNeverOverwritten) {
  DRALVEX_SKIP_ON_WINDOWS("symbolic links");
  acquisition a(3, 2, 2, 3, 3);
  std::filesystem::copy_file(a.dark_path(), a.out() + "/a3.tif");
  std::filesystem::create_symlink(a.out() + "/a3.tif", a.dir.file("dark-link.img"));
  const bytes dark = read_bytes(a.dark_path());
  const run_result r =
      run_dralvex({a.seq_path(), a.dir.file("dark-link.img"), a.direct_path()}, a.out());
  EXPECT_EQ(r.err, "a3.tif is an input file of this run; not replaced\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(read_bytes(a.out() + "/a3.tif"), dark);
}

// Standard error closed at start is opened on /dev/null before any input: otherwise the first
// input opened would take its number, and every message would go to that file. Looked at while
// the run is blocked reading its sequence.
TEST(Command, StandardErrorClosedAtStartIsOpenedOnDevNull) {
  DRALVEX_SKIP_ON_WINDOWS("descriptors");
  acquisition a(3, 2, 2, 2, 2);
  temp_dir aside;
  paced_sequence feed(a.sequence, aside.file("paced.his"));
  start_options options;
  options.close_stderr = true;
  const int pid =
      start_program(dralvex_binary(), {aside.file("paced.his"), a.dark_path(), a.direct_path()},
                    a.out(), options);
  feed.started(pid);
  ASSERT_TRUE(feed.send_until(a.sequence.size() / 2));
  std::error_code error;
  const auto target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", error);
  EXPECT_EQ(target.string(), "/dev/null");
  EXPECT_TRUE(feed.finish());
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Console lines that reach nobody make the run fail, but only after every file is written; no
// file of the run may take the number of a closed standard stream.
TEST(Command, StandardOutputThatFailsIsReportedAfterEveryFile) {
  acquisition a(3, 2, 2, 3, 3);
  ASSERT_EQ(a.run().exit_code, 0);
  const auto reference = directory_contents(a.out());
  // Windows' C library has no EPIPE and its own errno for a full device, so only the failure is
  // the same there; Wine does not start a program at all when it has no standard descriptors.
  enum class on_windows { same, other_reason, not_run };
  struct stream_case {
    const char* what;
    run_options options;
    const char* err;
    on_windows windows;
  };
  run_options closed_stdout, full_stdout, all_closed, broken_pipe;
  closed_stdout.close_stdout = true;
  full_stdout.stdout_path = "/dev/full";
  all_closed.close_all = true;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);  // its reader has gone
  broken_pipe.stdout_fd = pipe_ends[1];
  const stream_case cases[] = {
      {"standard output closed", closed_stdout,
       "dralvex: cannot write to standard output: Bad file descriptor\n", on_windows::same},
      {"standard output full", full_stdout,
       "dralvex: cannot write to standard output: No space left on device\n",
       on_windows::other_reason},
      {"all three closed", all_closed, "", on_windows::not_run},
      {"a pipe nobody reads", broken_pipe,
       "dralvex: cannot write to standard output: Broken pipe\n", on_windows::other_reason},
  };
  const bool windows = command_is_for_windows();
  for (const stream_case& c : cases) {
    if (windows && c.windows == on_windows::not_run) continue;
    SCOPED_TRACE(c.what);
    temp_dir out;
    const run_result r = run_program(
        dralvex_binary(), {a.seq_path(), a.dark_path(), a.direct_path()}, out.path(), c.options);
    EXPECT_EQ(r.exit_code, 255);
    if (windows && c.windows == on_windows::other_reason) {
      EXPECT_EQ(r.err.rfind("dralvex: cannot write to standard output: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(directory_contents(out.path()), reference);
  }
  ::close(pipe_ends[1]);
}

// Frames of two pieces each, so that a frame's file can be caught half written.
constexpr std::int16_t k_side = 512;
constexpr std::uint32_t k_frames = 4;
// Bytes of one frame of such a sequence: header, comment "frame k", samples.
constexpr std::size_t k_frame_bytes = 64 + 7 + 2 * std::size_t{k_side} * k_side;

// Where a run is stopped, and how: with the sequence sent through a pipe up to a byte, the
// command blocked reading there once it has shown so many finished frames; or, on the native
// command, stopped by the preload library just before its n-th call that names a file.
struct stop_point {
  const char* what;
  std::size_t sent;
  long frames_shown;
  long naming_call;
  std::size_t fewest, most;  // finished files a run on fresh names may leave
};
constexpr stop_point k_stop_points[] = {
    {"before the first file, the first frame's header half read", 32, 0, 0, 0, 0},
    {"the second frame's file open, its first piece written and its second half read",
     k_frame_bytes + 64 + 7 + 2 * 131072 + 65536, 1, 0, 1, 1},
    {"between the second frame and the third", 2 * k_frame_bytes, 2, 0, 2, 2},
    {"just before the second frame takes its name (over an earlier run's: the rename)", 0, 0, 2, 1,
     2},
};

// A run of the acquisition's command started and brought to `point`; false (the test has failed)
// when it could not be.
struct stopped_run {
  int pid = -1;
  std::optional<paced_sequence> feed;
};
// Its console lines go to `aside`/stdout, its FIFO is `aside`/paced.his.
bool start_stopped(stopped_run& run, const acquisition& a, const stop_point& point,
                   const std::string& cwd, const temp_dir& aside) {
  const std::string console = aside.file("stdout");
  start_options options;
  options.stdout_path = console;
  if (point.naming_call > 0) {
    options.environment =
        stopping_environment({"DRALVEX_TEST_STOP_AT=" + std::to_string(point.naming_call)});
    run.pid = start_program(dralvex_binary(), {a.seq_path(), a.dark_path(), a.direct_path()}, cwd,
                            options);
    if (!wait_for_stop(run.pid)) {
      ADD_FAILURE() << "the run ended before its naming call " << point.naming_call;
      return false;
    }
    return true;
  }
  const std::string fifo = aside.file("paced.his");
  run.feed.emplace(a.sequence, fifo);
  run.pid = start_program(dralvex_binary(), {fifo, a.dark_path(), a.direct_path()}, cwd, options);
  run.feed->started(run.pid);
  if (!run.feed->send_until(point.sent)) return false;
  return wait_until(
      [&] {
        const std::string text = slurp_text(console);
        return std::count(text.begin(), text.end(), '\r') >= point.frames_shown;
      },
      std::to_string(point.frames_shown) + " frames shown");
}

// Runs stopped by a signal at chosen points: every final name holds a complete file, of this run
// or of the one before, and after the signals that can be caught no temporary file is left.
// Under Wine, the SIGINT that a terminal's Ctrl-C sends reaches the program's console control
// handler as CTRL_C_EVENT, as Ctrl-C in a console does on Windows; the program then ends with
// STATUS_CONTROL_C_EXIT (0xC000013A), of which a POSIX parent sees the low byte. The preload
// library reaches only a command that runs natively and loads libraries: under an emulator, or
// for a static program, the runs stopped just before a naming call are left out, and say so.
TEST(Command, InterruptedRunsLeaveOnlyCompleteFiles) {
  const bool windows = command_is_for_windows();
  const bool native = preload_reaches_commands();
  constexpr int k_control_c_exit_low_byte = 0x3A;
  const std::vector<int> signals =
      windows ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGKILL};
  acquisition a(k_side, k_side, 2, k_frames, k_frames);
  ASSERT_EQ(a.sequence.size(), k_frames * k_frame_bytes);
  ASSERT_EQ(a.run().exit_code, 0);
  const auto fresh = directory_contents(a.out());
  ASSERT_EQ(fresh.size(), k_frames);
  // The files of an earlier run with other calibration images, to be found whole or replaced.
  acquisition earlier(k_side, k_side, 2, k_frames, k_frames);
  earlier.sequence = a.sequence;
  earlier.save();
  ASSERT_EQ(earlier.run().exit_code, 0);
  const auto previous = directory_contents(earlier.out());

  const bool unnamed = unnamed_files_here(a.out());
  int interrupted = 0, runs = 0;
  for (const stop_point& point : k_stop_points) {
    if (point.naming_call > 0 && !native) {
      std::printf("not run (the preload library does not reach the command): %s\n", point.what);
      continue;
    }
    for (const int signal : signals) {
      for (const bool over_earlier : {false, true}) {
        SCOPED_TRACE(std::string(point.what) + ", signal " + std::to_string(signal) +
                     (over_earlier ? ", over an earlier run" : ""));
        temp_dir out;
        if (over_earlier) {
          for (const auto& [name, content] : previous) write_bytes(out.file(name), content);
        }
        temp_dir aside;
        ++runs;
        stopped_run run;
        if (!start_stopped(run, a, point, out.path(), aside)) {
          if (run.pid > 0) {
            ::kill(run.pid, SIGKILL);
            wait_program(run.pid);
          }
          continue;
        }
        if (windows) {
          // A killed run's leftover must not show in Explorer: temporary files are hidden.
          for (const auto& [name, content] : directory_contents(out.path())) {
            EXPECT_TRUE(name.front() != '.' || hidden_under_wine(out.file(name))) << name;
          }
        }
        ::kill(run.pid, signal);
        if (point.naming_call > 0) ::kill(run.pid, SIGCONT);
        const int status = wait_program(run.pid);
        if (windows && WIFEXITED(status) && WEXITSTATUS(status) == k_control_c_exit_low_byte) {
          ++interrupted;
        } else if (!windows && WIFSIGNALED(status) && WTERMSIG(status) == signal) {
          ++interrupted;
        } else {
          ADD_FAILURE() << "not ended by the signal: wait status " << status;
        }
        const auto left = directory_contents(out.path());
        const auto finished = static_cast<std::size_t>(std::count_if(
            left.begin(), left.end(), [](const auto& entry) { return entry.first[0] != '.'; }));
        if (!over_earlier) {
          // Each progress line is flushed as it is printed, so a run stopped by a signal has
          // shown the name of every file it finished, but perhaps the last.
          const std::string shown = slurp_text(aside.file("stdout"));
          const auto lines = static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\r'));
          EXPECT_GE(lines + 1, finished);
          EXPECT_GE(finished, point.fewest);
          EXPECT_LE(finished, point.most);
        }
        int hidden = 0;
        for (const auto& [name, content] : left) {
          if (name.front() == '.') {
            // SIGKILL cannot be caught: it may leave the hidden name of the frame being written,
            // which an unnamed file only has while it replaces an existing name.
            EXPECT_EQ(signal, SIGKILL) << "temporary file left: " << name;
            EXPECT_TRUE(is_hidden_name_of(name, run.pid)) << name;
            EXPECT_TRUE(over_earlier || !unnamed) << "a new name's unnamed file left " << name;
            EXPECT_LE(++hidden, 1) << name;
            continue;
          }
          const bool whole =
              content == fresh.at(name) || (over_earlier && content == previous.at(name));
          EXPECT_TRUE(whole) << name << " is incomplete: " << content.size() << " bytes";
          EXPECT_FALSE(windows && hidden_under_wine(out.file(name))) << name << " is hidden";
        }
      }
    }
  }
  // Every run was stopped at its point, and ended there by its signal.
  EXPECT_EQ(interrupted, runs);
  std::printf("%d of %d runs interrupted at their points\n", interrupted, runs);
}

// Under nohup SIGHUP is ignored when the command starts, and must stay so: hangups while the run
// is blocked reading its sequence, before its first file, in the middle of a frame and between
// two frames, end nothing.
TEST(Command, HangupIgnoredAtStartDoesNotEndTheRun) {
  DRALVEX_SKIP_ON_WINDOWS("SIGHUP");
  // qemu-user keeps a handler of its own for every signal, so that a signal the emulated program
  // ignores still interrupts the read it is blocked in, which then fails with EINTR: Linux
  // itself discards an ignored signal (seen with qemu 7.2; the native run tests the command).
  if (!command_runner().empty()) GTEST_SKIP() << "an ignored signal interrupts reads under qemu";
  acquisition a(k_side, k_side, 2, k_frames, k_frames);
  ASSERT_EQ(a.run().exit_code, 0);
  const auto reference = directory_contents(a.out());
  temp_dir out, aside;
  paced_sequence feed(a.sequence, aside.file("paced.his"));
  start_options options;
  options.hangup_ignored = true;
  const int pid =
      start_program(dralvex_binary(), {aside.file("paced.his"), a.dark_path(), a.direct_path()},
                    out.path(), options);
  feed.started(pid);
  for (const stop_point& point : k_stop_points) {
    if (point.naming_call > 0) continue;
    SCOPED_TRACE(point.what);
    EXPECT_TRUE(feed.send_until(point.sent));
    ::kill(pid, SIGHUP);
  }
  EXPECT_TRUE(feed.finish());
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(directory_contents(out.path()), reference);
}

TEST(Command, ReadOnlyWorkingDirectoryEndsTheRunWithStatusMinus30) {
  DRALVEX_SKIP_ON_WINDOWS("POSIX file modes and owners");
  acquisition a(3, 2, 2, 1, 1);
  ASSERT_EQ(::chmod(a.out().c_str(), 0555), 0);
  // Root writes anywhere: as root the run is made as the unprivileged owner of out/.
  const run_result r = run_as_user(a, {a.seq_path(), a.dark_path(), a.direct_path()});
  EXPECT_EQ(r.out, a.head(1) + k_notice + "something wrong -- return value is -30");
  EXPECT_EQ(r.err, "cannot create a1.tif: Permission denied\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(tif_files(a.out()).empty());
}

}  // namespace
