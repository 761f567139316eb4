// dralvex-batch run as a process where a batch can go wrong: every sequence not converted is
// listed with its reason, the count says so and the exit status is not 0; plans that would mix
// sequences are refused before anything runs; a directory another batch is converting into is
// not entered; a stopped batch stops its conversions and reports. The table runs against the
// Linux program and, under Wine, against dralvex-batch.exe with dralvex.exe beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

using namespace test_support;
using namespace e2e;
namespace fs = std::filesystem;

namespace {

bool windows() {
  return command_is_for_windows();
}

// Said once by a batch that finds files with other numbers or times than its markers name, and
// the same bytes.
constexpr const char* k_same_bytes =
    "dralvex-batch: files with other numbers or times than when converted, the same bytes (a "
    "drive mounted again, files copied, restored or touched): converted before\n";

// An absolute path as the batch names it: under Wine, the root is drive Z: and parts are
// separated by backslashes.
std::string as_the_batch_names(const std::string& path) {
  if (!windows()) return path;
  std::string named = "Z:" + path;
  std::replace(named.begin(), named.end(), '/', '\\');
  return named;
}

// A place for a batch: work/ holds the calibration images and the sequences of the case, bin/
// what the batch runs: the command under test, or a stand-in script that acts as a case needs.
struct batch_place {
  temp_dir dir;
  batch_place() {
    fs::create_directory(bin());
    fs::create_directory(work());
    fs::copy_file(example("dark.img"), work() + "/dark.img");
    fs::copy_file(example("direct.img"), work() + "/direct.img");
    if (windows()) {
      // As a user unzips it: the batch finds dralvex.exe beside itself.
      fs::copy_file(batch_binary(), bin() + "/dralvex-batch.exe");
      fs::copy_file(dralvex_binary(), bin() + "/dralvex.exe");
    } else {
      fs::create_symlink(dralvex_binary(), bin() + "/dralvex");
    }
  }
  static std::string example(const std::string& what) {
    return source_dir() + "/examples/sample16_" + (what == "his" ? "sequence.his" : what);
  }
  std::string bin() const { return dir.file("bin"); }
  std::string work() const { return dir.file("work"); }
  void good(const std::string& name) const {
    fs::create_directories(fs::path(work() + "/" + name).parent_path());
    fs::copy_file(example("his"), work() + "/" + name);
  }
  void broken(const std::string& name) const {
    bytes content = read_bytes(example("his"));
    content.resize(50000);
    write_bytes(work() + "/" + name, content);
  }
  // dralvex replaced by a shell script (POSIX only) that runs `body`, then the command itself.
  void stand_in(const std::string& body) const {
    fs::remove(bin() + "/dralvex");
    write_text(bin() + "/dralvex",
               "#!/bin/sh\n" + body + "\nexec '" + dralvex_binary() + "' \"$@\"\n");
    ::chmod((bin() + "/dralvex").c_str(), 0755);
  }
  static void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, bytes(text.begin(), text.end()));
  }
  run_options options(const std::vector<std::string>& environment = {}) const {
    run_options o;
    o.environment = environment;
    if (!windows()) o.environment.push_back("PATH=" + bin() + ":" + std::getenv("PATH"));
    o.copy_of_command = windows();
    return o;
  }
  std::string program() const { return windows() ? bin() + "/dralvex-batch.exe" : batch_binary(); }
  run_result run(const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {}) const {
    return run_program(program(), args, work(), options(environment));
  }
};

// The example's four frames as a plain run of the command makes them.
const std::map<std::string, bytes>& plain_frames() {
  static const std::map<std::string, bytes> frames = [] {
    temp_dir out;
    const run_result r = run_dralvex({batch_place::example("his"), batch_place::example("dark.img"),
                                      batch_place::example("direct.img")},
                                     out.path());
    EXPECT_EQ(r.exit_code, 0);
    return directory_contents(out.path());
  }();
  return frames;
}

// `dir` holds the example's frames, byte for byte a plain run's, and the run's log.
void expect_converted(const std::string& dir) {
  SCOPED_TRACE(dir);
  EXPECT_TRUE(file_exists(dir + "/dralvex.log"));
  for (const auto& [name, content] : plain_frames()) {
    EXPECT_EQ(read_bytes(dir + "/" + name), content) << name;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether `text` is a time as the batch writes it: "0.3 s", "52 s", "3 min 05 s", "2 h 07 min".
bool is_time_taken(const std::string& text) {
  std::vector<std::string> words{""};
  for (const char c : text) {
    if (c == ' ') {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  if (words.size() == 2) {
    const std::string& n = words[0];
    const bool tenths = n.size() > 2 && n[n.size() - 2] == '.' &&
                        all_digits(n.substr(0, n.size() - 2)) && all_digits(n.substr(n.size() - 1));
    return words[1] == "s" && (all_digits(n) || tenths);
  }
  return words.size() == 4 && all_digits(words[0]) && words[2].size() == 2 &&
         all_digits(words[2]) &&
         ((words[1] == "min" && words[3] == "s") || (words[1] == "h" && words[3] == "min"));
}

// Whether `line` is the line of `sequence` (any, when empty) whose conversion ended, with `frames`
// (any, when negative): "dralvex-batch: run3.his: 1800 frames converted in 52 s".
bool is_sequence_line(const std::string& line, const std::string& sequence = "", int frames = -1) {
  const std::string start = "dralvex-batch: ", middle = " converted in ";
  const std::size_t converted = line.rfind(middle);
  if (line.rfind(start, 0) != 0 || converted == std::string::npos ||
      !is_time_taken(line.substr(converted + middle.size()))) {
    return false;
  }
  const std::string before = line.substr(start.size(), converted - start.size());
  const std::size_t colon = before.rfind(": ");
  if (colon == std::string::npos) return false;
  const std::string name = before.substr(0, colon), count = before.substr(colon + 2);
  const std::size_t space = count.find(' ');
  if (space == std::string::npos || !all_digits(count.substr(0, space))) return false;
  const int n = std::stoi(count.substr(0, space));
  return count.substr(space) == (n == 1 ? " frame" : " frames") &&
         (sequence.empty() || name == sequence) && (frames < 0 || n == frames);
}

// The batch's standard output without the line each conversion gets as it ends, whose time varies
// and, with -j above 1, its place: what most tests compare.
std::string report_of(const std::string& out) {
  std::string report;
  for (const std::string& line : lines_of(out)) {
    if (!is_sequence_line(line)) report += line + "\n";
  }
  return report;
}

enum class systems { all, posix, windows };

struct batch_case {
  const char* what;
  systems on;
  std::function<void(const batch_place&)> setup;
  std::vector<std::string> args;  // "D" and "I" stand for the calibration images
  int status;
  std::vector<std::string> err;  // lines of standard error, in order
  std::vector<std::string> out;  // lines of standard output, in order
  std::vector<std::string> converted;
  std::vector<std::string> absent;
  std::vector<std::string> again = {};  // standard output of the batch run again, when given
};

const batch_case k_cases[] = {
    {"the output directory cannot be made: nothing is run",
     systems::all,
     [](const batch_place& p) { batch_place::write_text(p.work() + "/blocker", "a file\n"); },
     {"-o", "blocker/out", "D", "I", "good.his"},
     2,
     {"dralvex-batch: cannot create the output directory blocker/out: *"},
     {},
     {},
     {"good"}},
    {"two broken sequences at once, a name with a tab and one with a newline",
     systems::posix,
     [](const batch_place& p) {
       p.broken("\tleading tab.his");
       p.broken("new\nline.his");
       p.good("good.his");
     },
     {"-j", "2", "D", "I", "\tleading tab.his", "new\nline.his", "good.his"},
     1,
     {"FAILED (exit status 255): \tleading tab.his: Error reading at 305 (return value -14)",
      "FAILED (exit status 255): new", "line.his: Error reading at 305 (return value -14)"},
     {"dralvex-batch: 1 of 3 sequences converted"},
     {"good"},
     {}},
    {"a conversion killed by a signal: listed, the others go on",
     systems::posix,
     [](const batch_place& p) {
       p.good("a.his");
       p.good("kill-self.his");
       p.good("z-after.his");
       p.stand_in("case $1 in */kill-self.his) kill -KILL $$ ;; esac");
     },
     {"-j", "1", "D", "I", "a.his", "kill-self.his", "z-after.his"},
     1,
     {"FAILED (killed by signal 9): kill-self.his: killed before it wrote anything to its log "
      "./kill-self/dralvex.log"},
     {"dralvex-batch: 2 of 3 sequences converted"},
     {"a", "z-after"},
     {}},
    {"a conversion holds no descriptor of another's: its own log only, twice",
     systems::posix,
     [](const batch_place& p) {
       p.good("one.his");
       p.good("two.his");
       p.stand_in("[ \"$(ls -l /proc/$$/fd | grep -c 'dralvex\\.log')\" = 2 ] || exit 3");
     },
     {"-j", "2", "D", "I", "one.his", "two.his"},
     0,
     {},
     {"dralvex-batch: 2 of 2 sequences converted"},
     {"one", "two"},
     {}},
    {"one sequence's directory cannot be made: it fails, the others go on",
     systems::all,
     [](const batch_place& p) {
       p.good("blocked.his");
       p.good("free.his");
       batch_place::write_text(p.work() + "/blocked", "not a directory\n");
     },
     {"D", "I", "blocked.his", "free.his"},
     1,
     {"FAILED: blocked.his: cannot create the directory ./blocked: *"},
     {"dralvex-batch: 1 of 2 sequences converted"},
     {"free"},
     {}},
    {"sequences of a read-only directory go into the current one, or into -o DIR",
     systems::posix,
     [](const batch_place& p) {
       p.good("share/one.his");
       p.good("share/two words.his");
       ::chmod((p.work() + "/share").c_str(), 0555);
     },
     {"-o", "out dir/sub", "D", "I", "share/one.his", "share/two words.his"},
     0,
     {},
     {"dralvex-batch: 2 of 2 sequences converted"},
     {"out dir/sub/one", "out dir/sub/two words"},
     {"share/one", "one"}},
    {"two sequences of one base name are refused before anything runs",
     systems::all,
     [](const batch_place& p) {
       p.good("a/x.his");
       p.good("b/x.his");
     },
     {"D", "I", "a/x.his", "b/x.his"},
     2,
     {"dralvex-batch: b/x.his and a/x.his would both be converted into ./x; nothing converted"},
     {},
     {},
     {"x"}},
    {"names Windows makes one directory are refused there",
     systems::windows,
     [](const batch_place& p) {
       p.good("run.his");
       p.good("run .his");
     },
     {"D", "I", "run.his", "run .his"},
     2,
     {"dralvex-batch: run .his and run.his would both be converted into ./run ; nothing "
      "converted"},
     {},
     {},
     {"run"}},
    {"names that differ only in case or trailing dots are refused on Windows",
     systems::windows,
     [](const batch_place& p) {
       p.good("Run.his");
       p.good("b/run..his");
     },
     {"D", "I", "Run.his", "b/run..his"},
     2,
     {"dralvex-batch: b/run..his and Run.his would both be converted into ./run.; nothing "
      "converted"},
     {},
     {},
     {"Run"}},
    {"a name that gives no directory of its own is refused",
     systems::all,
     [](const batch_place& p) { p.good("...his"); },
     {"D", "I", "...his"},
     2,
     {"dralvex-batch: ...his: its name gives no directory of its own to convert it into; "
      "nothing converted"},
     {},
     {},
     {}},
    {"files of an earlier, longer conversion are named and kept",
     systems::all,
     [](const batch_place& p) {
       p.good("x.his");
       fs::create_directory(p.work() + "/x");
       for (int k = 1; k <= 12; ++k) {
         char name[16];
         std::snprintf(name, sizeof name, "a%02d.tif", k);
         batch_place::write_text(p.work() + "/x/" + name, "an earlier frame\n");
       }
       batch_place::write_text(p.work() + "/x/notes.txt", "the user's own\n");
     },
     {"D", "I", "x.his"},
     0,
     {},
     {"dralvex-batch: x.his: 12 files of an earlier conversion left in ./x/",
      "dralvex-batch: 1 of 1 sequences converted"},
     {"x"},
     {},
     {"dralvex-batch: x.his: converted before; 12 files of an earlier conversion left in ./x/",
      "dralvex-batch: 1 converted before from the same inputs, not again",
      "dralvex-batch: 1 of 1 sequences converted"}},
    {"frames past the announced count are named; the sequence counts as converted",
     systems::all,
     [](const batch_place& p) {
       bytes content = read_bytes(batch_place::example("his"));
       const std::size_t frame = content.size() / 4;  // four frames of one size
       const bytes last(content.end() - static_cast<std::ptrdiff_t>(frame), content.end());
       content.insert(content.end(), last.begin(), last.end());
       write_bytes(p.work() + "/x.his", content);
     },
     {"D", "I", "x.his"},
     0,
     {},
     {"dralvex-batch: x.his: 1 frame after the 4 its first header announces was not converted",
      "dralvex-batch: 1 of 1 sequences converted"},
     {"x"},
     {},
     {"dralvex-batch: x.his: converted before; 1 frame after the 4 its first header announces "
      "was not converted",
      "dralvex-batch: 1 converted before from the same inputs, not again",
      "dralvex-batch: 1 of 1 sequences converted"}},
    {"a wildcard that matched nothing is refused before anything runs",
     systems::all,
     [](const batch_place& p) { p.good("in/x.HIX"); },
     {"D", "I", "in/*.his"},
     2,
     {"dralvex-batch: nothing matches in/*.his; nothing converted"},
     {},
     {},
     {"in/*", "*"}},
    {"a sequence that cannot be opened is named; a log with nothing in it still gives a reason",
     systems::posix,
     [](const batch_place& p) {
       p.good("quiet.his");
       p.stand_in("case $1 in */quiet.his) exit 255 ;; esac");
     },
     {"D", "I", "missing.his", "quiet.his"},
     1,
     {"FAILED (exit status 255): missing.his: can not open *",
      "FAILED (exit status 255): quiet.his: nothing in its log ./quiet/dralvex.log (a full "
      "disk?); exit status 255: a failure whose reason went to that log"},
     {"dralvex-batch: 0 of 2 sequences converted"},
     {},
     {}},
    {"an ending .HIS in capitals is the .his ending on Windows",
     systems::windows,
     [](const batch_place& p) { p.good("UPPER.HIS"); },
     {"D", "I", "*.his"},
     0,
     {},
     {"dralvex-batch: 1 of 1 sequences converted"},
     {"UPPER"},
     {"UPPER.HIS.out"}},
    {"one file of an earlier conversion is named too",
     systems::all,
     [](const batch_place& p) {
       p.good("x.his");
       fs::create_directory(p.work() + "/x");
       batch_place::write_text(p.work() + "/x/a0001.tif", "an earlier frame\n");
     },
     {"D", "I", "x.his"},
     0,
     {},
     {"dralvex-batch: x.his: 1 file of an earlier conversion left in ./x/",
      "dralvex-batch: 1 of 1 sequences converted"},
     {"x"},
     {}},
    {"CDPATH changes nothing for a relative -o",
     systems::posix,
     [](const batch_place& p) {
       p.good("s.his");
       fs::create_directories(p.work() + "/elsewhere/out");
     },
     {"-o", "out", "D", "I", "s.his"},
     0,
     {},
     {"dralvex-batch: 1 of 1 sequences converted"},
     {"out/s"},
     {"elsewhere/out/s"}},
    {"more conversions at a time than Windows can wait on (-j 100): 63 there",
     systems::all,
     [](const batch_place& p) {
       p.good("one.his");
       p.good("two.his");
     },
     {"-j", "100", "D", "I", "one.his", "two.his"},
     0,
     {},
     {"dralvex-batch: 2 of 2 sequences converted"},
     {"one", "two"},
     {}},
    {"a good and a truncated sequence in a folder named Messung 100%",
     systems::all,
     [](const batch_place& p) {
       p.good("Messung 100%/good.his");
       p.broken("Messung 100%/broken.his");
     },
     {"-o", "Messung 100%", "D", "I", "Messung 100%/good.his", "Messung 100%/broken.his"},
     1,
     {"FAILED (exit status 255): Messung 100%/broken.his: Error reading at 305 (return value -14)"},
     {"dralvex-batch: 1 of 2 sequences converted"},
     {"Messung 100%/good"},
     {}},
    {"a wildcard takes the long names it matches only",
     systems::windows,
     [](const batch_place& p) {
       p.good("in/one.his");
       p.good("in/two.hisx");
     },
     {"D", "I", "in/*.his"},
     0,
     {},
     {"dralvex-batch: 1 of 1 sequences converted"},
     {"one"},
     {"two.hisx.out"}},
    {"on POSIX systems a backslash is a character of a name, not a separator",
     systems::posix,
     [](const batch_place& p) {
       p.good("a\\x.his");
       p.good("b\\x.his");
       p.good("back\\slash.his");
     },
     {"D", "I", "a\\x.his", "b\\x.his", "back\\slash.his"},
     0,
     {},
     {"dralvex-batch: 3 of 3 sequences converted"},
     {"a\\x", "b\\x", "back\\slash"},
     {"x", "slash"}},
    {"every list of --from is read, in the order given",
     systems::all,
     [](const batch_place& p) {
       p.good("r1.his");
       p.good("r2.his");
       batch_place::write_text(p.work() + "/l1", "r1.his\n");
       batch_place::write_text(p.work() + "/l2", "r2.his\n");
     },
     {"--from", "l1", "--from", "l2", "D", "I"},
     0,
     {},
     {"dralvex-batch: 2 of 2 sequences converted"},
     {"r1", "r2"},
     {},
     {"dralvex-batch: 2 converted before from the same inputs, not again",
      "dralvex-batch: 2 of 2 sequences converted"}},
    {"an option's value is never a wildcard to expand",
     systems::windows,
     [](const batch_place& p) {
       p.good("r1.his");
       batch_place::write_text(p.work() + "/lists1.txt", "r1.his\n");
       batch_place::write_text(p.work() + "/lists2.txt", "r1.his\n");
     },
     {"--from", "lists*.txt", "D", "I"},
     2,
     {"dralvex-batch: cannot read the list lists*.txt: *"},
     {},
     {},
     {"r1", "direct.img.out"}},
};

// A line that ends in "*" expects that beginning only: the system's own reason follows.
void expect_lines(const std::string& text, const std::vector<std::string>& expected) {
  const std::vector<std::string> got = lines_of(text);
  ASSERT_EQ(got.size(), expected.size()) << text;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const std::string& want = expected[k];
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(got[k].rfind(want.substr(0, want.size() - 1), 0), 0u) << got[k];
    } else {
      EXPECT_EQ(got[k], want);
    }
  }
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!command_runner().empty() && !windows()) {
      GTEST_SKIP() << "programs that start other programs hang under qemu-user";
    }
  }
};

TEST_F(Batch, EverySequenceNotConvertedIsListedAndFailsTheBatch) {
  for (const batch_case& c : k_cases) {
    if ((c.on == systems::posix && windows()) || (c.on == systems::windows && !windows())) {
      continue;
    }
    SCOPED_TRACE(c.what);
    batch_place p;
    c.setup(p);
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      args.push_back(a == "D" ? "dark.img" : a == "I" ? "direct.img" : a);
    }
    const run_result r = p.run(args, {"CDPATH=" + p.work() + "/elsewhere"});
    EXPECT_EQ(r.exit_code, c.status);
    expect_lines(r.err, c.err);
    expect_lines(report_of(r.out), c.out);
    for (const std::string& dir : c.converted) expect_converted(p.work() + "/" + dir);
    for (const std::string& path : c.absent) {
      EXPECT_FALSE(fs::exists(p.work() + "/" + path)) << path;
    }
    if (!c.again.empty()) {
      const run_result again = p.run(args, {"CDPATH=" + p.work() + "/elsewhere"});
      EXPECT_EQ(again.exit_code, c.status);
      expect_lines(report_of(again.out), c.again);
    }
  }
}

// Whether a process has ended: gone, or a zombie its parent has not reaped yet.
bool process_ended(int pid) {
  const std::string state = slurp_text("/proc/" + std::to_string(pid) + "/status");
  return state.empty() || state.find("\nState:\tZ") != std::string::npos;
}

// Stand-ins of conversions that wait, in their directories, until the test lets each go on: each
// says where it is by a file, then reads a line from a FIFO of its own that the test holds.
struct held_conversions {
  std::string dir;
  held_conversions(const batch_place& p, const std::vector<std::string>& names)
      : dir(p.dir.path()) {
    std::string list = " ";
    for (const std::string& name : names) {
      ::mkfifo(fifo(name).c_str(), 0600);
      list += name + " ";
    }
    const std::string started_at = "'" + dir + "/started-'\"$n\"";
    p.stand_in("n=${1##*/}\ncase '" + list + "' in *\" $n \"*) echo $$ > " + started_at +
               ".tmp && mv " + started_at + ".tmp " + started_at + " && read line < '" + dir +
               "/go-'\"$n\" ;; esac");
  }
  std::string fifo(const std::string& name) const { return dir + "/go-" + name; }
  std::string started(const std::string& name) const { return dir + "/started-" + name; }
  bool wait_started(const std::string& name) const {
    return wait_until([&] { return file_exists(started(name)); },
                      "the held conversion of " + name + " to start");
  }
  int pid(const std::string& name) const { return std::stoi(slurp_text(started(name))); }
  // Sends the held conversion its line once it reads its FIFO; nothing when it ended first.
  void let_go(const std::string& name) const {
    const int conversion = pid(name);
    int fd = -1;
    wait_until(
        [&] {
          // Without a reader this open fails at once instead of waiting for one.
          fd = ::open(fifo(name).c_str(), O_WRONLY | O_NONBLOCK);
          return fd >= 0 || process_ended(conversion);
        },
        "the held conversion of " + name + " to read its FIFO");
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  }
};

// Two batches at once with one -o: the second must not enter the directory the first is
// converting into, and says so: that another batch converts into it, for the same sequence, and
// whose conversion it holds, for another of the same base name. The first one's conversion is
// held in the middle of its sequence, fed through a FIFO.
TEST_F(Batch, DirectoryAnotherBatchIsConvertingIntoIsNotEntered) {
  batch_place p;
  fs::create_directory(p.work() + "/a");
  p.good("b/x.his");
  paced_sequence feed(read_bytes(batch_place::example("his")), p.work() + "/a/x.his");
  start_options first;
  first.environment = p.options().environment;
  first.stdout_path = p.dir.file("first.out");
  const std::vector<std::string> words{"-o", "out", "dark.img", "direct.img", "a/x.his"};
  std::vector<std::string> args = words;
  if (windows()) args.insert(args.begin(), p.program());
  const int pid = start_program(windows() ? command_runner() : p.program(), args, p.work(), first);
  feed.started(pid);
  ASSERT_TRUE(feed.send_until(read_bytes(batch_place::example("his")).size() / 2));
  const run_result second = p.run({"-o", "out", "dark.img", "direct.img", "a/x.his"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            "FAILED: a/x.his: another batch is converting into out/x now; not entered\n");
  EXPECT_EQ(report_of(second.out), "dralvex-batch: 0 of 1 sequences converted\n");
  const run_result other = p.run({"-o", "out", "dark.img", "direct.img", "b/x.his"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "FAILED: b/x.his: out/x holds the conversion of " +
                           as_the_batch_names(p.work() + "/a/x.his") +
                           ", another sequence; not entered: give another -o, or "
                           "remove out/x\n");
  EXPECT_TRUE(feed.finish());
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report_of(slurp_text(p.dir.file("first.out"))),
            "dralvex-batch: 1 of 1 sequences converted\n");
  expect_converted(p.work() + "/out/x");
  // What a FIFO gives is never the same twice: no marker vouches for its conversion.
  EXPECT_FALSE(file_exists(p.work() + "/out/x/dralvex-batch.done"));
}

// A frame file held open by the test: a conversion again puts a new file under its name, with
// another inode number, as the held one keeps its number from being taken again.
class held_frame {
 public:
  explicit held_frame(const std::string& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~held_frame() {
    if (fd_ >= 0) ::close(fd_);
  }
  held_frame(const held_frame&) = delete;
  held_frame& operator=(const held_frame&) = delete;
  bool replaced() const {
    struct stat now = {}, before = {};
    EXPECT_EQ(::fstat(fd_, &before), 0) << path_;
    return ::stat(path_.c_str(), &now) == 0 && now.st_ino != before.st_ino;
  }

 private:
  std::string path_;
  int fd_;
};

// A batch stopped by a signal passes it on to its conversions, reports what was done and what
// was not, and ends as the signal would; a batch killed outright takes its conversions with it.
TEST_F(Batch, StoppedBatchStopsItsConversionsAndReports) {
  if (windows()) GTEST_SKIP() << "the held conversion is a shell script";
  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    batch_place p;
    for (const char* name : {"a.his", "b.his", "c.his"}) p.good(name);
    const held_conversions held(p, {"b.his"});
    start_options options;
    options.environment = p.options().environment;
    options.stdout_path = p.dir.file("batch.out");
    options.stderr_path = p.dir.file("batch.err");
    const int pid =
        start_program(p.program(), {"-j", "1", "dark.img", "direct.img", "a.his", "b.his", "c.his"},
                      p.work(), options);
    ASSERT_TRUE(held.wait_started("b.his"));
    const int conversion = held.pid("b.his");
    ::kill(pid, signal);
    const int status = wait_program(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // No conversion outlives the batch: on Linux, SIGKILL reaches it as SIGTERM through the
    // system; the portable build has no such way, and its held conversion is ended here.
    if (signal == SIGKILL && platform_fallbacks_only) {
      ::kill(conversion, SIGKILL);
      continue;
    }
    EXPECT_TRUE(wait_until([&] { return process_ended(conversion); },
                           "the held conversion to end with its batch"));
    if (signal != SIGKILL) {
      EXPECT_EQ(report_of(slurp_text(p.dir.file("batch.out"))),
                "dralvex-batch: 1 of 3 sequences converted\n");
      // After it, the last line of the stand-in's log: what the shell said, if anything.
      expect_lines(slurp_text(p.dir.file("batch.err")),
                   {"FAILED (killed by signal " + std::to_string(signal) + "): b.his: *",
                    "FAILED: c.his: never started"});
      expect_converted(p.work() + "/a");
      EXPECT_FALSE(fs::exists(p.work() + "/c"));
    }
    // The next batch picks up where this one stopped: at the last marker, which a batch killed
    // outright never wrote (it flushes, and marks, when its last conversion has ended).
    const held_frame first(p.work() + "/a/a1.tif");
    p.stand_in("");
    const run_result again =
        p.run({"-j", "1", "dark.img", "direct.img", "a.his", "b.his", "c.his"});
    EXPECT_EQ(report_of(again.out),
              std::string(signal == SIGKILL ? ""
                                            : "dralvex-batch: 1 converted before "
                                              "from the same inputs, not again\n") +
                  "dralvex-batch: 3 of 3 sequences converted\n");
    EXPECT_EQ(first.replaced(), signal == SIGKILL);
    for (const char* dir : {"b", "c"}) expect_converted(p.work() + "/" + dir);
  }
}

// Under nohup the batch and its conversions keep ignoring hangups: a hangup to either while a
// conversion is held changes nothing. Were SIGHUP a stop for the batch, it would end by it; were
// it back to its default in the conversion, the held one would die and be listed.
TEST_F(Batch, HangupIgnoredAtStartStaysIgnoredForTheConversionsToo) {
  if (windows()) GTEST_SKIP() << "the held conversion is a shell script";
  batch_place p;
  for (const char* name : {"a.his", "b.his"}) p.good(name);
  const held_conversions held(p, {"b.his"});
  start_options options;
  options.environment = p.options().environment;
  options.stdout_path = p.dir.file("batch.out");
  options.stderr_path = p.dir.file("batch.err");
  options.hangup_ignored = true;
  const int pid = start_program(
      p.program(), {"-j", "1", "dark.img", "direct.img", "a.his", "b.his"}, p.work(), options);
  ASSERT_TRUE(held.wait_started("b.his"));
  const int conversion = held.pid("b.his");
  ::kill(pid, SIGHUP);
  ::kill(conversion, SIGHUP);
  held.let_go("b.his");
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report_of(slurp_text(p.dir.file("batch.out"))),
            "dralvex-batch: 2 of 2 sequences converted\n");
  EXPECT_EQ(slurp_text(p.dir.file("batch.err")), "");
  for (const char* dir : {"a", "b"}) expect_converted(p.work() + "/" + dir);
}

// In a long batch the files are flushed, and marked, as conversions end once the one that ended
// first has waited 10 seconds, not only when the last one ends. Here b.his ends at once while
// a.his and c.his are held; 10 seconds later a.his ends, the younger of the two but the first in
// order, and a.his and b.his must be marked while c.his is still held.
TEST_F(Batch, LongBatchFlushesAsConversionsEndOnceTheOldestHasWaitedTenSeconds) {
  if (windows()) GTEST_SKIP() << "the held conversions are a shell script";
  batch_place p;
  for (const char* name : {"a.his", "b.his", "c.his"}) p.good(name);
  const held_conversions held(p, {"a.his", "c.his"});
  start_options options;
  options.environment = p.options().environment;
  options.stdout_path = p.dir.file("batch.out");
  const int pid =
      start_program(p.program(), {"-j", "2", "dark.img", "direct.img", "a.his", "b.his", "c.his"},
                    p.work(), options);
  // c.his starts once b.his has ended: the batch took b.his's end before this.
  ASSERT_TRUE(held.wait_started("c.his"));
  const auto b_ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] { return std::chrono::steady_clock::now() - b_ended > std::chrono::seconds(10); },
      "10 seconds to pass"));
  held.let_go("a.his");
  const auto marked = [&](const char* dir) {
    return file_exists(p.work() + "/" + dir + "/dralvex-batch.done");
  };
  EXPECT_TRUE(wait_until([&] { return marked("a") && marked("b"); },
                         "a.his and b.his to be flushed while c.his runs"));
  EXPECT_FALSE(marked("c"));
  held.let_go("c.his");
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report_of(slurp_text(p.dir.file("batch.out"))),
            "dralvex-batch: 3 of 3 sequences converted\n");
  for (const char* dir : {"a", "b", "c"}) {
    expect_converted(p.work() + "/" + dir);
    EXPECT_TRUE(marked(dir)) << dir;
  }
}

// A second batch over the same sequences converts only those whose inputs changed, or all with
// -f. The frames of each directory are removed in between: a sequence converted again brings them
// back.
// A batch run again converts only what is unmarked, or changed since: an input (also one
// rewritten in place with its time put back) or a file the conversion left (missing or changed),
// saying which. Which sequences were converted again shows in their first frame, held open.
TEST_F(Batch, SecondBatchConvertsOnlyWhatChanged) {
  batch_place p;
  const std::vector<std::string> dirs{"a", "b", "c"};
  for (const std::string& d : dirs) p.good(d + ".his");
  const std::vector<std::string> args{"dark.img", "direct.img", "a.his", "b.his", "c.his"};
  std::vector<std::unique_ptr<held_frame>> held;
  const auto run_again = [&](const std::vector<std::string>& extra) {
    held.clear();
    for (const std::string& d : dirs) {
      held.push_back(std::make_unique<held_frame>(p.work() + "/" + d + "/a1.tif"));
    }
    std::vector<std::string> all = extra;
    all.insert(all.end(), args.begin(), args.end());
    return p.run(all);
  };
  const auto converted_again = [&](const std::vector<std::string>& which) {
    for (std::size_t k = 0; k < dirs.size(); ++k) {
      const bool again = std::find(which.begin(), which.end(), dirs[k]) != which.end();
      EXPECT_EQ(held[k]->replaced(), again) << dirs[k];
      expect_converted(p.work() + "/" + dirs[k]);
    }
  };
  ASSERT_EQ(report_of(p.run(args).out), "dralvex-batch: 3 of 3 sequences converted\n");
  for (const std::string& d : dirs)
    EXPECT_TRUE(file_exists(p.work() + "/" + d + "/dralvex-batch.done"));

  run_result r = run_again({});
  EXPECT_EQ(report_of(r.out),
            "dralvex-batch: 3 converted before from the same inputs, not again\n"
            "dralvex-batch: 3 of 3 sequences converted\n");
  EXPECT_EQ(r.exit_code, 0);
  converted_again({});

  // Files known by their bytes: b.his touched, c.his replaced by a copy, a.his's mode changed,
  // each the same bytes, are converted before, said once.
  const std::string a = p.work() + "/a.his", b = p.work() + "/b.his", c = p.work() + "/c.his";
  const auto copied = [](const std::string& path, bool other_bytes) {
    fs::copy_file(path, path + ".copy");
    if (other_bytes) {
      bytes content = read_bytes(path);
      content[40] ^= 1;  // a header byte no reader interprets: the frames stay
      write_bytes(path + ".copy", content);
    }
    fs::last_write_time(path + ".copy", fs::last_write_time(path));
    fs::rename(path + ".copy", path);
  };
  fs::last_write_time(b, fs::last_write_time(b) + std::chrono::hours(1));
  copied(c, false);
  fs::permissions(a, fs::perms::owner_exec, fs::perm_options::add);
  r = run_again({});
  EXPECT_EQ(report_of(r.out), std::string(k_same_bytes) +
                                  "dralvex-batch: 3 converted before from the same inputs, not "
                                  "again\n"
                                  "dralvex-batch: 3 of 3 sequences converted\n");
  converted_again({});
  // The numbers of now are in the markers: nothing said the next time.
  r = run_again({});
  EXPECT_EQ(report_of(r.out),
            "dralvex-batch: 3 converted before from the same inputs, not again\n"
            "dralvex-batch: 3 of 3 sequences converted\n");
  converted_again({});

  // b.his rewritten in place, one byte other, size and modification time as they were; c.his
  // replaced by a copy of other bytes that keeps its time.
  {
    const auto b_time = fs::last_write_time(b);
    bytes content = read_bytes(b);
    content[40] ^= 1;  // a header byte no reader interprets: the frames stay
    write_bytes(b, content);
    fs::last_write_time(b, b_time);
  }
  copied(c, true);
  // Which input changed and how, as the system tells it (Wine's times may differ from Linux's).
  const auto how = [](const std::string& line) {
    return windows() ? line.substr(0, line.find(" (") + 2) + "*" : line;
  };
  r = run_again({});
  expect_lines(
      report_of(r.out),
      {how("dralvex-batch: b.his changed since it was converted (its change time); converting "
           "again"),
       "dralvex-batch: c.his changed since it was converted (another file); converting again",
       "dralvex-batch: 1 converted before from the same inputs, not again",
       "dralvex-batch: 3 of 3 sequences converted"});
  converted_again({"b", "c"});

  // A frame deleted, another cut short: their sequences are converted again, and say why.
  fs::remove(p.work() + "/a/a2.tif");
  fs::resize_file(p.work() + "/b/a3.tif", 100);
  r = run_again({});
  EXPECT_EQ(report_of(r.out),
            "dralvex-batch: a.his: a2.tif is missing since its conversion; converting again\n"
            "dralvex-batch: b.his: a3.tif has changed since its conversion; converting again\n"
            "dralvex-batch: 1 converted before from the same inputs, not again\n"
            "dralvex-batch: 3 of 3 sequences converted\n");
  converted_again({"a", "b"});

  // The dark image rewritten in place, a byte of its header other, size and modification time as
  // they were.
  const std::string dark = p.work() + "/dark.img";
  const auto dark_time = fs::last_write_time(dark);
  bytes dark_content = read_bytes(dark);
  dark_content[40] ^= 1;  // a header byte no reader interprets: the frames stay
  write_bytes(dark, dark_content);
  fs::last_write_time(dark, dark_time);
  r = run_again({});
  expect_lines(report_of(r.out),
               {how("dralvex-batch: the dark image dark.img changed since a.his was converted (its "
                    "change time); "
                    "converting again"),
                how("dralvex-batch: the dark image dark.img changed since b.his was converted (its "
                    "change time); "
                    "converting again"),
                how("dralvex-batch: the dark image dark.img changed since c.his was converted (its "
                    "change time); "
                    "converting again"),
                "dralvex-batch: 3 of 3 sequences converted"});
  converted_again(dirs);

  r = run_again({"-f"});
  EXPECT_EQ(report_of(r.out),
            "dralvex-batch: -f: every sequence is converted again\n"
            "dralvex-batch: 3 of 3 sequences converted\n");
  converted_again(dirs);

  // The calibration images given the other way round: each named by its role.
  held.clear();
  r = p.run({"direct.img", "dark.img", "a.his"});
  EXPECT_EQ(report_of(r.out),
            "dralvex-batch: a.his: the dark image is now direct.img, was dark.img; converting "
            "again\n"
            "dralvex-batch: 1 of 1 sequences converted\n");
}

// The marker says "converted" only once the files are on the disk: a batch stopped just before
// its flush has written none, and one killed after its flush but before its marker leaves the
// sequence to be converted again.
TEST_F(Batch, MarkerOnlyAfterTheFlush) {
  if (!preload_reaches_commands())
    GTEST_SKIP() << "the preload library does not reach the commands";
  const char* const points[] = {"DRALVEX_TEST_STOP_AT_FLUSH=1", "DRALVEX_TEST_STOP_AT=1"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    batch_place p;
    p.good("a.his");
    start_options options;
    options.environment = stopping_environment({point, "DRALVEX_TEST_STOP_PROGRAM=dralvex-batch"});
    options.environment.push_back(p.options().environment.back());  // PATH
    const int pid =
        start_program(p.program(), {"dark.img", "direct.img", "a.his"}, p.work(), options);
    ASSERT_TRUE(wait_for_stop(pid));
    EXPECT_FALSE(file_exists(p.work() + "/a/dralvex-batch.done"));
    ::kill(pid, SIGKILL);
    wait_program(pid);
    fs::remove(p.work() + "/a/a1.tif");
    const run_result again = p.run({"dark.img", "direct.img", "a.his"});
    EXPECT_EQ(report_of(again.out), "dralvex-batch: 1 of 1 sequences converted\n");
    expect_converted(p.work() + "/a");
    EXPECT_TRUE(file_exists(p.work() + "/a/dralvex-batch.done"));
  }
}

// A frame removed after its conversion ended, before the flush (a tool moving new frames away):
// the batch does not vouch for the directory, and the next one converts it again.
TEST_F(Batch, FrameGoneBeforeTheFlushIsNeverVouchedFor) {
  if (!preload_reaches_commands())
    GTEST_SKIP() << "the preload library does not reach the commands";
  batch_place p;
  p.good("a.his");
  start_options options;
  options.environment = stopping_environment(
      {"DRALVEX_TEST_STOP_AT_FLUSH=1", "DRALVEX_TEST_STOP_PROGRAM=dralvex-batch"});
  options.environment.push_back(p.options().environment.back());  // PATH
  options.stdout_path = p.dir.file("batch.out");
  options.stderr_path = p.dir.file("batch.err");
  const int pid =
      start_program(p.program(), {"dark.img", "direct.img", "a.his"}, p.work(), options);
  ASSERT_TRUE(wait_for_stop(pid));
  fs::remove(p.work() + "/a/a2.tif");
  ::kill(pid, SIGCONT);
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(slurp_text(p.dir.file("batch.err")),
            "FAILED: a.his: ./a/a2.tif is missing since its conversion ended; not marked, the "
            "next batch converts it again\n");
  EXPECT_FALSE(file_exists(p.work() + "/a/dralvex-batch.done"));
  const run_result again = p.run({"dark.img", "direct.img", "a.his"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(report_of(again.out), "dralvex-batch: 1 of 1 sequences converted\n");
  expect_converted(p.work() + "/a");
}

// A flush that fails (a disk that lost a write) leaves the sequence unmarked and listed: the
// batch never says a sequence is converted that may not be on the disk.
TEST_F(Batch, FailedFlushIsNeverVouchedFor) {
  if (!preload_reaches_commands())
    GTEST_SKIP() << "the preload library does not reach the commands";
  batch_place p;
  p.good("a.his");
  const run_result r = p.run({"dark.img", "direct.img", "a.his"},
                             stopping_environment({"DRALVEX_TEST_FLUSH_FAILS=1",
                                                   "DRALVEX_TEST_STOP_PROGRAM=dralvex-batch"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "FAILED: a.his: its files cannot be flushed to disk: Input/output error\n");
  EXPECT_EQ(report_of(r.out), "dralvex-batch: 0 of 1 sequences converted\n");
  EXPECT_FALSE(file_exists(p.work() + "/a/dralvex-batch.done"));
}

// A typo in the arguments ends the batch with 2 before anything is touched: the markers and logs
// of an earlier batch stay as they were, byte for byte and with their times, so that a corrected
// run converts nothing again.
TEST_F(Batch, MistakesEndWithStatusTwoAndTouchNothing) {
  batch_place p;
  p.good("x.his");
  ASSERT_EQ(p.run({"dark.img", "direct.img", "x.his"}).exit_code, 0);
  const std::string kept[] = {p.work() + "/x/dralvex-batch.done", p.work() + "/x/dralvex.log"};
  std::vector<std::pair<bytes, fs::file_time_type>> before;
  for (const std::string& f : kept) before.emplace_back(read_bytes(f), fs::last_write_time(f));
  batch_place::write_text(p.work() + "/notes.img", "not an image\n");
  bytes direct = read_bytes(p.work() + "/direct.img");
  direct.pop_back();
  write_bytes(p.work() + "/short.img", direct);
  if (!windows()) ::mkfifo((p.work() + "/fifo.img").c_str(), 0600);
  // A socket as a sequence: bound, then left (the name stays, as a socket does).
  if (!windows()) {
    ASSERT_TRUE(make_socket(p.work() + "/sock.his"));
  }
  const std::string usage =
      "usage: dralvex-batch [-f] [-j JOBS] [-o DIR] [--from FILE [-0]] [--] DARK.img DIRECT.img "
      "SEQUENCE.his...";
  const std::string after_images =
      " after the images: options come first, and \"--\" before images or sequences whose names "
      "begin with '-'\n" +
      usage;

  struct mistake_case {
    const char* what;
    systems on;
    std::vector<std::string> args;
    std::string err;  // its lines; one ending in "*": the system's reason follows
  };
  const mistake_case cases[] = {
      {"a dark image's name mistyped",
       systems::all,
       {"dark.imgg", "direct.img", "x.his"},
       "dralvex-batch: cannot read the dark image dark.imgg: *"},
      {"the dark image left out: a sequence as the direct image",
       systems::all,
       {"direct.img", "x.his", "x.his"},
       "dralvex-batch: x.his is given as the direct image, but is named as a sequence: the dark "
       "and the direct image come first, then the sequences; nothing converted"},
      {"a sequence as the dark image, in capitals",
       systems::all,
       {"X.HIS", "direct.img", "x.his"},
       "dralvex-batch: X.HIS is given as the dark image, but is named as a sequence: the dark and "
       "the direct image come first, then the sequences; nothing converted"},
      {"'--' twice: the second is the dark image",
       systems::all,
       {"--", "--", "direct.img", "x.his"},
       "dralvex-batch: cannot read the dark image --: *"},
      {"a file that is no calibration image",
       systems::all,
       {"notes.img", "direct.img", "x.his"},
       "dralvex-batch: the dark image notes.img is no calibration image: it does not begin "
       "with a 64-byte header starting with IM; nothing converted"},
      {"a direct image cut short by a byte",
       systems::all,
       {"dark.img", "short.img", "x.his"},
       "dralvex-batch: the direct image short.img holds " + std::to_string(direct.size()) +
           " bytes, fewer than the " + std::to_string(direct.size() + 1) +
           " its header announces; nothing converted"},
      {"a FIFO as the direct image",
       systems::posix,
       {"dark.img", "fifo.img", "x.his"},
       "dralvex-batch: the direct image fifo.img is not a regular file, which every conversion "
       "could read again; nothing converted"},
      {"a directory as the dark image",
       systems::all,
       {"x", "direct.img", "x.his"},
       "dralvex-batch: the dark image x is not a regular file, which every conversion could read "
       "again; nothing converted"},
      {"an option after the sequences",
       systems::all,
       {"dark.img", "direct.img", "x.his", "-j", "2"},
       "dralvex-batch: unknown option -j" + after_images},
      {"--help after the sequences",
       systems::all,
       {"dark.img", "direct.img", "x.his", "--help"},
       "dralvex-batch: unknown option --help" + after_images},
      {"a force flag after the images",
       systems::all,
       {"dark.img", "direct.img", "--force", "x.his"},
       "dralvex-batch: unknown option --force" + after_images},
      {"an option that does not exist",
       systems::all,
       {"-x", "dark.img", "direct.img", "x.his"},
       "dralvex-batch: unknown option -x\n" + usage},
      {"the batch's own standard input as a sequence",
       systems::posix,
       {"dark.img", "direct.img", "x.his", "/dev/stdin"},
       "dralvex-batch: /dev/stdin is the batch's own standard input, which no conversion reads "
       "(each has the null device in its place); nothing converted"},
      {"a socket as a sequence",
       systems::posix,
       {"dark.img", "direct.img", "sock.his"},
       "dralvex-batch: sock.his is a socket, which dralvex cannot open; nothing converted"},
  };
  for (const mistake_case& c : cases) {
    if ((c.on == systems::posix && windows()) || (c.on == systems::windows && !windows())) {
      continue;
    }
    SCOPED_TRACE(c.what);
    const run_result r = p.run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    expect_lines(r.err, lines_of(c.err));
    for (std::size_t k = 0; k < std::size(kept); ++k) {
      EXPECT_EQ(read_bytes(kept[k]), before[k].first) << kept[k];
      EXPECT_EQ(fs::last_write_time(kept[k]), before[k].second) << kept[k];
    }
  }
  for (const char* made :
       {"direct.img.out", "-j.out", "2.out", "--help.out", "stdin.out", "sock"}) {
    EXPECT_FALSE(fs::exists(p.work() + "/" + made)) << made;
  }

  // '--' ends the options: what follows is the images and the sequences, into -o's directory.
  const run_result r = p.run({"-o", "j2", "--", "dark.img", "direct.img", "x.his"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_converted(p.work() + "/j2/x");
  EXPECT_EQ(read_bytes(kept[0]), before[0].first);

  const run_result help = p.run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: dralvex-batch [-f] [-j JOBS] [-o DIR] [--from FILE [-0]] [--] "
                           "DARK.img",
                           0),
            0u);
}

// A campaign's names from a list, as a file or on standard input, one a line or ended by NUL
// bytes as `find -print0` writes them: the same conversions, markers and lines as the same names
// on the command line, names with blanks and a line end among them.
TEST_F(Batch, SequencesFromAListAreConvertedAsFromTheCommandLine) {
  std::vector<std::string> names;
  for (int k = 0; k < 50; ++k) {
    // Blanks inside names, and before ".his" (not on Windows, which drops a directory name's
    // trailing blanks: that sequence cannot get its log there).
    names.push_back((k % 3 == 0 ? "run " : "run_") + std::to_string(k) +
                    (k % 5 || windows() ? ".his" : " .his"));
  }
  if (!windows()) names[7] = "new\nline.his";
  std::string nul_list, line_list;
  for (const std::string& n : names) {
    nul_list += n + '\0';
    if (n.find('\n') == std::string::npos) line_list += n + "\n";
  }
  struct way {
    const char* what;
    std::vector<std::string> args;
    bool from_stdin;
  };
  std::vector<std::string> command_line{"dark.img", "direct.img"};
  command_line.insert(command_line.end(), names.begin(), names.end());
  const way ways[] = {
      {"the command line", command_line, false},
      {"--from FILE -0", {"--from", "list", "-0", "dark.img", "direct.img"}, false},
      {"--from - -0", {"--from", "-", "-0", "dark.img", "direct.img"}, true},
  };
  std::string first_out;
  for (const way& w : ways) {
    SCOPED_TRACE(w.what);
    batch_place p;
    for (const std::string& n : names) p.good(n);
    batch_place::write_text(p.work() + "/list", nul_list);
    run_options o = p.options();
    const int list = ::open((p.work() + "/list").c_str(), O_RDONLY | O_CLOEXEC);
    if (w.from_stdin) o.stdin_fd = list;
    std::vector<std::string> args{"-j", "1"};
    args.insert(args.end(), w.args.begin(), w.args.end());
    const run_result r = run_program(p.program(), args, p.work(), o);
    ::close(list);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string out;  // each sequence's line without its time, in order (one at a time)
    for (const std::string& line : lines_of(r.out)) out += line.substr(0, line.find(" in ")) + "\n";
    if (first_out.empty()) first_out = out;
    EXPECT_EQ(out, first_out);
    EXPECT_NE(out.find("dralvex-batch: 50 of 50 sequences converted\n"), std::string::npos) << out;
    for (const std::string& n : names) {
      const std::string dir = p.work() + "/" + n.substr(0, n.size() - 4);
      expect_converted(dir);
      EXPECT_TRUE(file_exists(dir + "/dralvex-batch.done"));
    }
    // Run again from the list of lines, the names that have no line end in them: converted before.
    batch_place::write_text(p.work() + "/lines", line_list);
    std::vector<std::string> again_args{"--from", "lines", "dark.img", "direct.img"};
    if (!windows()) again_args.push_back(names[7]);  // the name with a line end, as an argument
    const run_result again = p.run(again_args);
    EXPECT_EQ(report_of(again.out),
              "dralvex-batch: 50 converted before from the same inputs, not again\n"
              "dralvex-batch: 50 of 50 sequences converted\n")
        << again.err;
  }
  batch_place p;
  const run_result missing = p.run({"--from", "no list", "dark.img", "direct.img"});
  EXPECT_EQ(missing.exit_code, 2);
  expect_lines(missing.err, {"dralvex-batch: cannot read the list no list: *"});
  batch_place::write_text(p.work() + "/empty", "\n\n");
  const run_result empty = p.run({"--from", "empty", "dark.img", "direct.img"});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err, "dralvex-batch: the list empty names no sequence; nothing converted\n");
}

// Without a null device (a chroot, a container's bare /dev) no conversion can be started, and the
// reason names the device. /dev is emptied in a mount namespace of the test's own.
TEST_F(Batch, MissingNullDeviceIsNamedAsTheReason) {
  DRALVEX_SKIP_ON_WINDOWS("Windows has no /dev");
  batch_place p;
  p.good("a.his");
  const run_result r = run_program(
      "/bin/sh",
      {"-c",
       "unshare -rm sh -c 'mount -t tmpfs none /dev' 2>/dev/null || exit 77; exec unshare -rm sh "
       "-c 'mount -t tmpfs none /dev && exec \"$0\" dark.img direct.img a.his' \"$0\"",
       p.program()},
      p.work(), p.options());
  if (r.exit_code == 77) GTEST_SKIP() << "no mount namespace of one's own here";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "FAILED: a.his: dralvex could not be started: its standard input, the null device "
            "/dev/null, cannot be opened: No such file or directory\n");
}

// On a machine of many cores the batch may be given a few (taskset, a Slurm allocation): the
// default -j, which --help shows, is the number of those.
TEST_F(Batch, DefaultJobsAreTheCpusItMayRunOn) {
  DRALVEX_SKIP_ON_WINDOWS("taskset; Wine cannot show a Windows affinity");
  if (platform_fallbacks_only) {
    GTEST_SKIP() << "the portable build counts the processors online: no affinity mask there";
  }
  batch_place p;
  const run_result r =
      run_program("taskset", {"-c", "0", p.program(), "--help"}, p.work(), p.options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(default: the CPUs this batch may run on, 1)\n"), std::string::npos)
      << r.out;
}

// A closed standard stream at start is opened on the null device, as dralvex does: the log
// that would take its number is then no conversion's standard stream by accident, and every
// conversion's console lines reach its log.
TEST_F(Batch, ClosedStandardStreamsAtStartChangeNothing) {
  DRALVEX_SKIP_ON_WINDOWS("closed descriptors");
  for (const char* closed : {"<&-", ">&-", "2>&-"}) {
    SCOPED_TRACE(closed);
    batch_place p;
    p.good("x.his");
    p.broken("y.his");
    const run_result r = run_program(
        "/bin/bash",
        {"-c", "exec \"$0\" dark.img direct.img y.his x.his " + std::string(closed), p.program()},
        p.work(), p.options());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    expect_converted(p.work() + "/x");
    EXPECT_TRUE(file_exists(p.work() + "/x/dralvex-batch.done"));
    EXPECT_NE(slurp_text(p.work() + "/x/dralvex.log").find(k_notice), std::string::npos);
    // Both of the conversion's streams, its error lines among them.
    const std::string log = slurp_text(p.work() + "/y/dralvex.log");
    EXPECT_NE(log.find(" Error reading at "), std::string::npos) << log;
    EXPECT_NE(log.find("something wrong -- return value is -14"), std::string::npos) << log;
  }
}

// Many short sequences under a low descriptor limit: every conversion holds its log until its
// flush, so the batch flushes before the held logs reach the limit, and raises a soft limit to
// the hard one first. Native only: it is long for an emulator, and not one for the loaded step.
TEST(ManySequences, HundredOneFrameSequencesUnderThirtyTwoDescriptorsAllConvert) {
  if (!command_runner().empty()) GTEST_SKIP() << "native only";
  batch_place p;
  // The example's first frame alone, announced as the only one.
  bytes frame = read_bytes(batch_place::example("his"));
  frame.resize(frame.size() / 4);
  frame[14] = 1;
  std::string names;
  for (int k = 0; k < 100; ++k) {
    write_bytes(p.work() + "/s" + std::to_string(k) + ".his", frame);
    names += " s" + std::to_string(k) + ".his";
  }
  for (const char* limit : {"ulimit -n 32", "ulimit -Sn 32"}) {
    SCOPED_TRACE(limit);
    const run_result r = run_program(
        "/bin/bash",
        {"-c", std::string(limit) + " && exec \"$0\" -f -j 4 dark.img direct.img" + names,
         p.program()},
        p.work(), p.options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(report_of(r.out),
              "dralvex-batch: -f: every sequence is converted again\n"
              "dralvex-batch: 100 of 100 sequences converted\n");
    EXPECT_TRUE(file_exists(p.work() + "/s99/a1.tif"));
  }
}

// A conversion that fails leaves no marker, also where an earlier one was: a batch that starts
// it removes the old marker first, and the next plain run converts the sequence again.
TEST_F(Batch, FailedConversionLeavesNoMarkerOfAnEarlierOne) {
  if (windows()) GTEST_SKIP() << "the failing conversion is a shell script";
  batch_place p;
  p.good("x.his");
  ASSERT_EQ(p.run({"dark.img", "direct.img", "x.his"}).exit_code, 0);
  const std::string marker = p.work() + "/x/dralvex-batch.done";
  ASSERT_TRUE(file_exists(marker));
  p.stand_in("exit 3");
  EXPECT_EQ(p.run({"-f", "dark.img", "direct.img", "x.his"}).exit_code, 1);
  EXPECT_FALSE(file_exists(marker));
  p.stand_in("");
  const run_result r = p.run({"dark.img", "direct.img", "x.his"});
  EXPECT_EQ(report_of(r.out), "dralvex-batch: 1 of 1 sequences converted\n");
  EXPECT_TRUE(file_exists(marker));
}

// A log that is not a regular file of one name is never written into: the sequence is listed
// with the reason, nothing of it is converted, and what the name points at keeps its bytes.
TEST_F(Batch, LogInPlaceOfAnotherFileIsNeverWrittenThrough) {
  if (windows()) GTEST_SKIP() << "symbolic links, hard links and FIFOs as POSIX systems have them";
  struct log_case {
    const char* what;
    std::function<void(const std::string& log, const std::string& work)> make;
    const char* reason;
  };
  const log_case cases[] = {
      {"a symbolic link to an input",
       [](const std::string& log, const std::string&) { fs::create_symlink("../dark.img", log); },
       "is a symbolic link"},
      {"a hard link of a backup",
       [](const std::string& log, const std::string& work) {
         batch_place::write_text(work + "/backup.log", "an earlier log, kept\n");
         fs::create_hard_link(work + "/backup.log", log);
       },
       "has other names (hard links)"},
      {"a FIFO",
       [](const std::string& log, const std::string&) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"a directory", [](const std::string& log, const std::string&) { fs::create_directory(log); },
       "is a directory"},
  };
  for (const log_case& c : cases) {
    SCOPED_TRACE(c.what);
    batch_place p;
    p.good("x.his");
    fs::create_directory(p.work() + "/x");
    c.make(p.work() + "/x/dralvex.log", p.work());
    const bytes dark = read_bytes(p.work() + "/dark.img");
    const run_result r = p.run({"dark.img", "direct.img", "x.his"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("FAILED: x.his: cannot create its log in ./x: ./x/dralvex.log ") +
                         c.reason + "; not written through\n");
    EXPECT_EQ(report_of(r.out), "dralvex-batch: 0 of 1 sequences converted\n");
    EXPECT_EQ(read_bytes(p.work() + "/dark.img"), dark);
    if (file_exists(p.work() + "/backup.log")) {
      EXPECT_EQ(read_bytes(p.work() + "/backup.log").size(), 21u);
    }
    EXPECT_FALSE(file_exists(p.work() + "/x/a1.tif"));
    EXPECT_FALSE(file_exists(p.work() + "/x/dralvex-batch.done"));
  }
}

// Whatever stands at a sequence's log or marker name that is no file of the batch's (a directory,
// a FIFO, a socket, a symbolic link, a file with other names) fails that sequence alone, with the
// reason, and is left as it is; the sequences around it are converted and marked, and the batch
// ends by itself (a FIFO never holds it). Wine shows a Windows program neither symbolic links
// nor FIFOs and sockets: those rows are POSIX only.
TEST_F(Batch, OddThingAtTheLogsOrTheMarkersNameFailsOnlyItsSequence) {
  struct odd_case {
    const char* what;
    bool posix_only;
    std::function<void(const std::string& path, const std::string& work)> make;
    const char* words;  // what the name is, as the batch says it
  };
  const odd_case things[] = {
      {"a directory", false,
       [](const std::string& path, const std::string&) { fs::create_directory(path); },
       "is a directory"},
      {"a FIFO", true,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"a socket", true,
       [](const std::string& path, const std::string&) { ASSERT_TRUE(make_socket(path)); },
       "is not a regular file"},
      {"a symbolic link to an input", true,
       [](const std::string& path, const std::string&) { fs::create_symlink("../dark.img", path); },
       "is a symbolic link"},
      {"a hard link of a file that is no input", false,
       [](const std::string& path, const std::string& work) {
         batch_place::write_text(work + "/kept.txt", "a file of the user's\n");
         fs::create_hard_link(work + "/kept.txt", path);
       },
       "has other names (hard links)"},
  };
  for (const bool at_marker : {false, true}) {
    for (const odd_case& c : things) {
      SCOPED_TRACE(std::string(c.what) + (at_marker ? " at the marker's name" : " at the log's"));
      if (c.posix_only && windows()) {
        std::printf(
            "row skipped under Wine: %s (Wine shows a Windows program neither symbolic "
            "links, FIFOs nor sockets)\n",
            c.what);
        continue;
      }
      batch_place p;
      for (const char* name : {"a.his", "c.his", "b.his"}) p.good(name);
      fs::create_directory(p.work() + "/c");
      const std::string name = at_marker ? "dralvex-batch.done" : "dralvex.log";
      const std::string path = p.work() + "/c/" + name;
      c.make(path, p.work());
      const fs::file_status before = fs::symlink_status(path);
      const bytes dark = read_bytes(p.work() + "/dark.img");
      const run_result r = p.run({"-j", "1", "dark.img", "direct.img", "a.his", "c.his", "b.his"});
      EXPECT_EQ(r.exit_code, 1);
      const std::string odd = "./c/" + name + " " + c.words;
      EXPECT_EQ(r.err, at_marker ? "FAILED: c.his: its marker in ./c cannot be used: " + odd +
                                       "; left as it is\n"
                                 : "FAILED: c.his: cannot create its log in ./c: " + odd +
                                       "; not written through\n");
      EXPECT_EQ(report_of(r.out), "dralvex-batch: 2 of 3 sequences converted\n");
      for (const char* dir : {"a", "b"}) {
        expect_converted(p.work() + "/" + dir);
        EXPECT_TRUE(file_exists(p.work() + "/" + dir + "/dralvex-batch.done")) << dir;
      }
      EXPECT_EQ(fs::symlink_status(path).type(), before.type());
      EXPECT_EQ(read_bytes(p.work() + "/dark.img"), dark);
      if (file_exists(p.work() + "/kept.txt")) {
        EXPECT_EQ(slurp_text(p.work() + "/kept.txt"), "a file of the user's\n");
        EXPECT_EQ(fs::hard_link_count(path), 2u);
      }
      EXPECT_FALSE(file_exists(p.work() + "/c/a1.tif"));
    }
  }
}

// An input at a name the batch writes or removes (a hard link of it, or the very name it is given
// by), or a calibration image given as a sequence, refuses the whole batch before anything is
// touched: no directory made, no input changed.
TEST_F(Batch, InputAtTheBatchsOwnNamesRefusesTheBatch) {
  struct input_case {
    const char* what;
    std::function<void(const batch_place& p)> make;
    std::vector<std::string> args;
    std::string err;
  };
  const auto hard_link = [](const char* input, const char* name) {
    return [input, name](const batch_place& p) {
      fs::create_directory(p.work() + "/v");
      fs::create_hard_link(p.work() + "/" + input, p.work() + "/v/" + name);
    };
  };
  const auto copy = [](const char* input, const char* name) {
    return [input, name](const batch_place& p) {
      fs::create_directory(p.work() + "/v");
      fs::copy_file(p.work() + "/" + input, p.work() + "/v/" + name);
    };
  };
  const input_case cases[] = {
      {"a hard link of the dark image at the log's name",
       hard_link("dark.img", "dralvex.log"),
       {"dark.img", "direct.img", "v.his"},
       "dralvex-batch: ./v/dralvex.log, which the batch writes for v.his, is the dark image "
       "dark.img; nothing converted\n"},
      {"a hard link of the direct image at the marker's name",
       hard_link("direct.img", "dralvex-batch.done"),
       {"dark.img", "direct.img", "v.his"},
       "dralvex-batch: ./v/dralvex-batch.done, which the batch writes for v.his, is the direct "
       "image direct.img; nothing converted\n"},
      {"a hard link of another sequence at the marker's temporary name",
       hard_link("w.his", "dralvex-batch.done.tmp"),
       {"dark.img", "direct.img", "v.his", "w.his"},
       "dralvex-batch: ./v/dralvex-batch.done.tmp, which the batch writes for v.his, is the "
       "sequence w.his; nothing converted\n"},
      {"the dark image given by the log's name",
       copy("dark.img", "dralvex.log"),
       {"v/dralvex.log", "direct.img", "v.his"},
       "dralvex-batch: ./v/dralvex.log, which the batch writes for v.his, is the dark image "
       "v/dralvex.log; nothing converted\n"},
      {"the direct image given by the marker's name",
       copy("direct.img", "dralvex-batch.done"),
       {"dark.img", "v/dralvex-batch.done", "v.his"},
       "dralvex-batch: ./v/dralvex-batch.done, which the batch writes for v.his, is the direct "
       "image v/dralvex-batch.done; nothing converted\n"},
      {"the dark image given by a symbolic link at the log's name (POSIX)",
       [](const batch_place& p) {
         fs::create_directory(p.work() + "/v");
         fs::create_symlink("../dark.img", p.work() + "/v/dralvex.log");
       },
       {"v/dralvex.log", "direct.img", "v.his"},
       "dralvex-batch: ./v/dralvex.log, which the batch writes for v.his, is the dark image "
       "v/dralvex.log; nothing converted\n"},
      {"the list of sequences kept at the log's name",
       [](const batch_place& p) {
         fs::create_directory(p.work() + "/v");
         batch_place::write_text(p.work() + "/v/dralvex.log", "v.his\n");
       },
       {"--from", "v/dralvex.log", "dark.img", "direct.img"},
       "dralvex-batch: ./v/dralvex.log, which the batch writes for v.his, is the list "
       "v/dralvex.log; nothing converted\n"},
      {"the dark image given as a sequence",
       [](const batch_place&) {},
       {"dark.img", "direct.img", "v.his", "dark.img"},
       "dralvex-batch: dark.img is given as a sequence, but is the dark image dark.img; nothing "
       "converted\n"},
      {"a hard link of the direct image given as a sequence",
       [](const batch_place& p) {
         fs::create_hard_link(p.work() + "/direct.img", p.work() + "/flat.his");
       },
       {"dark.img", "direct.img", "flat.his"},
       "dralvex-batch: flat.his is given as a sequence, but is the direct image direct.img; "
       "nothing converted\n"},
  };
  for (const input_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (windows() && std::string(c.what).find("(POSIX)") != std::string::npos) {
      std::printf("row skipped under Wine: %s (Wine shows a Windows program no symbolic link)\n",
                  c.what);
      continue;
    }
    batch_place p;
    p.good("v.his");
    p.good("w.his");
    c.make(p);
    // Names and contents, directories among them (as empty), in work/ and in v/.
    const auto everything = [&] {
      std::map<std::string, bytes> all = directory_contents(p.work());
      if (fs::exists(p.work() + "/v")) {
        for (const auto& [name, content] : directory_contents(p.work() + "/v"))
          all["v/" + name] = content;
      }
      return all;
    };
    const std::map<std::string, bytes> before = everything();
    const run_result r = p.run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(everything(), before);
  }
}

// A marker cut short at any line, or emptied, is told, and its sequence converted again.
TEST_F(Batch, DamagedMarkerIsToldAndConvertedAgain) {
  batch_place p;
  p.good("x.his");
  ASSERT_EQ(p.run({"dark.img", "direct.img", "x.his"}).exit_code, 0);
  const std::string marker = slurp_text(p.work() + "/x/dralvex-batch.done");
  // The marker names the version the program carries, as --version says it.
  const run_result version = p.run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, marker.substr(0, marker.find('\n') + 1));
  EXPECT_EQ(version.out.rfind("dralvex-batch ", 0), 0u);
  for (const std::size_t size : {std::size_t{0}, std::size_t{50}, marker.size() - 1}) {
    SCOPED_TRACE(size);
    batch_place::write_text(p.work() + "/x/dralvex-batch.done", marker.substr(0, size));
    const run_result r = p.run({"dark.img", "direct.img", "x.his"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(report_of(r.out),
              "dralvex-batch: x.his: its marker is damaged; converting again\n"
              "dralvex-batch: 1 of 1 sequences converted\n");
    expect_converted(p.work() + "/x");
    EXPECT_EQ(report_of(p.run({"dark.img", "direct.img", "x.his"}).out),
              "dralvex-batch: 1 converted before from the same inputs, not again\n"
              "dralvex-batch: 1 of 1 sequences converted\n");
  }
}

// A directory belongs to the sequence converted into it: another sequence of the same base name
// (a second day's run1.his, of other bytes) is listed with both names and never enters it, -f
// neither, whether the first one's conversion was marked or failed; the first one's files stay as
// they were. The same bytes at another path (the campaign moved or copied) are the same sequence.
TEST_F(Batch, DirectoryOfAnotherSequenceIsNeverEntered) {
  for (const bool first_failed : {false, true}) {
    SCOPED_TRACE(first_failed ? "the first conversion failed" : "the first was marked");
    batch_place p;
    if (first_failed) {
      fs::create_directory(p.work() + "/day1");
      p.broken("day1/run1.his");
    } else {
      p.good("day1/run1.his");
    }
    p.good("day2/run1.his");
    bytes day2 = read_bytes(p.work() + "/day2/run1.his");
    day2[40] ^= 1;
    write_bytes(p.work() + "/day2/run1.his", day2);
    const run_result first = p.run({"-o", "out", "dark.img", "direct.img", "day1/run1.his"});
    EXPECT_EQ(first.exit_code, first_failed ? 1 : 0);
    const std::map<std::string, bytes> before = directory_contents(p.work() + "/out/run1");
    for (const bool force : {false, true}) {
      std::vector<std::string> args{"-o", "out", "dark.img", "direct.img", "day2/run1.his"};
      if (force) args.insert(args.begin(), "-f");
      const run_result r = p.run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "FAILED: day2/run1.his: out/run1 holds the conversion of " +
                           as_the_batch_names(p.work() + "/day1/run1.his") +
                           ", another sequence; not entered: give another -o, or "
                           "remove out/run1\n");
      EXPECT_EQ(directory_contents(p.work() + "/out/run1"), before);
    }
    // The sequence itself, again: its directory is its own.
    const run_result again = p.run({"-o", "out", "dark.img", "direct.img", "day1/run1.his"});
    EXPECT_EQ(again.exit_code, first_failed ? 1 : 0) << again.err;
    if (first_failed) continue;
    fs::create_directory(p.work() + "/moved");
    fs::copy_file(p.work() + "/day1/run1.his", p.work() + "/moved/run1.his");
    const run_result moved = p.run({"-o", "out", "dark.img", "direct.img", "moved/run1.his"});
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    EXPECT_EQ(report_of(moved.out), std::string(k_same_bytes) +
                                        "dralvex-batch: 1 converted before from the same inputs, "
                                        "not again\n"
                                        "dralvex-batch: 1 of 1 sequences converted\n");
    EXPECT_EQ(directory_contents(p.work() + "/out/run1").at("a1.tif"), before.at("a1.tif"));
  }
}

// One sequence by two spellings of its place ("sub/../day1" from sub, "day1" from work), its
// bytes changed in between by a copy put in its place: the same path as the file system resolves
// it, so converted again, not another sequence's directory.
TEST_F(Batch, OneSequenceByAnySpellingOfItsPathIsOneSequence) {
  batch_place p;
  p.good("day1/run1.his");
  fs::create_directory(p.work() + "/sub");
  run_result r =
      run_program(p.program(), {"-o", "../out", "../dark.img", "../direct.img", "../day1/run1.his"},
                  p.work() + "/sub", p.options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string seq = p.work() + "/day1/run1.his";
  bytes content = read_bytes(seq);
  content[40] ^= 1;  // a header byte no reader interprets: the frames stay
  write_bytes(seq + ".copy", content);
  fs::rename(seq + ".copy", seq);
  r = p.run({"-o", "out", "dark.img", "direct.img", "day1/run1.his"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(report_of(r.out),
            "dralvex-batch: day1/run1.his changed since it was converted (another file); "
            "converting again\n"
            "dralvex-batch: 1 of 1 sequences converted\n");
  expect_converted(p.work() + "/out/run1");
}

// A sequence changed while it is converted (a header byte, after the batch looked at it and before
// dralvex reads it) gets no marker: its frames are not those of its bytes now, and the next batch
// converts it again.
TEST_F(Batch, SequenceChangedWhileConvertedGetsNoMarker) {
  if (windows()) GTEST_SKIP() << "the stand-in is a shell script";
  batch_place p;
  p.good("s.his");
  p.stand_in("printf U | dd of=\"$1\" bs=1 seek=40 conv=notrunc status=none");
  const std::vector<std::string> args{"dark.img", "direct.img", "s.his"};
  run_result r = p.run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find("dralvex-batch: s.his: converted, but its marker cannot be written (" + p.work() +
                 "/s.his changed while it was converted): the next batch "
                 "converts it again\n"),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(file_exists(p.work() + "/s/dralvex-batch.done"));
  p.stand_in(":");  // the sequence left as it is now
  r = p.run(args);
  EXPECT_EQ(report_of(r.out), "dralvex-batch: 1 of 1 sequences converted\n");
  EXPECT_TRUE(file_exists(p.work() + "/s/dralvex-batch.done"));
  r = p.run(args);
  EXPECT_EQ(report_of(r.out),
            "dralvex-batch: 1 converted before from the same inputs, not again\n"
            "dralvex-batch: 1 of 1 sequences converted\n");
}

// Whatever a sequence's name holds, the batch reads its conversion from facts: each converts, is
// marked, and is converted before on the next run.
TEST_F(Batch, NamesOfAnyKindConvertAndAreMarked) {
  if (windows()) GTEST_SKIP() << "names with line ends and carriage returns, as POSIX systems have";
  batch_place p;
  const std::vector<std::string> names{
      "x\ra9.tif \r.his", "run\n1.his",  "r(16 bits) 9 images.his",
      "a9.tif .his",      " blank .his", "read r.his(16 bits) 2 images"};
  for (const std::string& name : names) p.good(name);
  std::vector<std::string> args{"dark.img", "direct.img"};
  args.insert(args.end(), names.begin(), names.end());
  const run_result r = p.run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string count = "dralvex-batch: 6 of 6 sequences converted\n";
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), count.size())), count);
  for (const std::string& name : names) {
    const bool his = name.size() > 4 && name.compare(name.size() - 4, 4, ".his") == 0;
    const std::string dir =
        p.work() + "/" + (his ? name.substr(0, name.size() - 4) : name + ".out");
    expect_converted(dir);
    EXPECT_TRUE(file_exists(dir + "/dralvex-batch.done")) << name;
  }
  const run_result again = p.run(args);
  EXPECT_EQ(report_of(again.out),
            "dralvex-batch: 6 converted before from the same inputs, not again\n"
            "dralvex-batch: 6 of 6 sequences converted\n");
}

// A frame changed in place after its conversion wrote it, before the batch looked (between
// dralvex's end and its reaping), is never vouched for. The stand-in runs dralvex, waits until
// the file system's clock has passed the log's last write, then overwrites part of a frame.
TEST_F(Batch, FrameChangedAfterItsConversionWroteItIsNeverVouchedFor) {
  if (windows()) GTEST_SKIP() << "a stand-in script for dralvex, as POSIX systems run one";
  // The first frame as well as a later one: each is judged against the log.
  for (const std::string frame : {"a1.tif", "a2.tif"}) {
    SCOPED_TRACE(frame);
    batch_place p;
    p.good("x.his");
    fs::remove(p.bin() + "/dralvex");
    batch_place::write_text(p.bin() + "/dralvex",
                            "#!/bin/sh\n'" + dralvex_binary() +
                                "' \"$@\" || exit $?\n"
                                "until touch '" +
                                p.bin() + "/probe' && /usr/bin/test '" + p.bin() +
                                "/probe' -nt dralvex.log; do :; done\n"
                                "printf 'changed' | dd of=" +
                                frame + " bs=1 seek=200 conv=notrunc 2>/dev/null\n");
    ::chmod((p.bin() + "/dralvex").c_str(), 0755);
    const run_result r = p.run({"dark.img", "direct.img", "x.his"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "FAILED: x.his: ./x/" + frame +
                         " changed after its conversion wrote it; not marked, the next batch "
                         "converts it again\n");
    EXPECT_FALSE(file_exists(p.work() + "/x/dralvex-batch.done"));
  }
}

// The note on files of an earlier conversion is said again only while those files are there.
TEST_F(Batch, EarlierFilesAreNotedWhileTheyAreThere) {
  batch_place p;
  p.good("x.his");
  fs::create_directory(p.work() + "/x");
  for (const char* name : {"a01.tif", "a40.tif"}) {
    batch_place::write_text(p.work() + "/x/" + name, "an earlier frame\n");
  }
  const std::vector<std::string> args{"dark.img", "direct.img", "x.his"};
  EXPECT_EQ(report_of(p.run(args).out),
            "dralvex-batch: x.his: 2 files of an earlier conversion left in ./x/\n"
            "dralvex-batch: 1 of 1 sequences converted\n");
  EXPECT_EQ(
      report_of(p.run(args).out),
      "dralvex-batch: x.his: converted before; 2 files of an earlier conversion left in ./x/\n"
      "dralvex-batch: 1 converted before from the same inputs, not again\n"
      "dralvex-batch: 1 of 1 sequences converted\n");
  fs::remove(p.work() + "/x/a01.tif");
  EXPECT_EQ(report_of(p.run(args).out),
            "dralvex-batch: x.his: converted before; 1 file of an earlier conversion left in ./x/\n"
            "dralvex-batch: 1 converted before from the same inputs, not again\n"
            "dralvex-batch: 1 of 1 sequences converted\n");
  fs::remove(p.work() + "/x/a40.tif");
  EXPECT_EQ(report_of(p.run(args).out),
            "dralvex-batch: 1 converted before from the same inputs, not again\n"
            "dralvex-batch: 1 of 1 sequences converted\n");
}

// Losing standard output loses no work: with its standard output a pipe whose reader has gone
// (as after `| head -n 1`) or a full disk, the batch converts, flushes and marks every sequence
// and ends with 3; the next run, read, finds them converted before.
TEST_F(Batch, LostStandardOutputLosesNoWork) {
  if (windows())
    GTEST_SKIP() << "a pipe without its reader and /dev/full as POSIX systems have them";
  for (const bool pipe_case : {true, false}) {
    SCOPED_TRACE(pipe_case ? "a pipe whose reader has gone" : "/dev/full");
    batch_place p;
    p.good("x.his");
    p.good("y.his");
    run_options o = p.options();
    int ends[2] = {-1, -1};
    if (pipe_case) {
      ASSERT_EQ(::pipe(ends), 0);
      ::close(ends[0]);
      o.stdout_fd = ends[1];
    } else {
      o.stdout_path = "/dev/full";
    }
    const run_result r = run_program(
        p.program(), {"-j", "1", "dark.img", "direct.img", "x.his", "y.his"}, p.work(), o);
    if (pipe_case) ::close(ends[1]);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    for (const char* dir : {"x", "y"}) {
      expect_converted(p.work() + "/" + dir);
      EXPECT_TRUE(file_exists(p.work() + "/" + dir + "/dralvex-batch.done")) << dir;
    }
    const run_result again = p.run({"dark.img", "direct.img", "x.his", "y.his"});
    EXPECT_EQ(report_of(again.out),
              "dralvex-batch: 2 converted before from the same inputs, not again\n"
              "dralvex-batch: 2 of 2 sequences converted\n");
    EXPECT_EQ(again.exit_code, 0);
  }
}

// The dralvex that PATH names is the first executable one, as a shell would run it: a file of
// that name earlier on PATH that may not be run is passed over.
TEST_F(Batch, DralvexThatCannotBeRunEarlierOnPathIsPassedOver) {
  if (windows()) GTEST_SKIP() << "Windows runs the dralvex.exe beside the batch";
  batch_place p;
  p.good("x.his");
  const std::string earlier = p.dir.file("earlier");
  fs::create_directory(earlier);
  batch_place::write_text(earlier + "/dralvex", "#!/bin/sh\nexit 7\n");
  ::chmod((earlier + "/dralvex").c_str(), 0644);
  run_options options = p.options();
  for (std::string& setting : options.environment) {
    if (setting.rfind("PATH=", 0) == 0) setting = "PATH=" + earlier + ":" + setting.substr(5);
  }
  const run_result r =
      run_program(p.program(), {"dark.img", "direct.img", "x.his"}, p.work(), options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_converted(p.work() + "/x");
}

// On a file system that offers no locks (flock failing with ENOLCK, through the preload
// library) the batch converts all the same, and says once that a second batch would go unseen.
TEST_F(Batch, FileSystemWithoutLocksConvertsAndSaysSoOnce) {
  if (!preload_reaches_commands() || windows()) {
    GTEST_SKIP() << "the preload library does not reach the commands";
  }
  batch_place p;
  p.good("x.his");
  p.good("y.his");
  const run_result r = p.run({"dark.img", "direct.img", "x.his", "y.his"},
                             stopping_environment({"DRALVEX_TEST_NO_LOCKS=1"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "dralvex-batch: ./x offers no file locks: a batch converting into the same directory "
            "at the same time would go unnoticed\n");
  EXPECT_EQ(report_of(r.out), "dralvex-batch: 2 of 2 sequences converted\n");
  for (const char* dir : {"x", "y"}) expect_converted(p.work() + "/" + dir);
}

// A file system that never moves a file's modification time once it is made (FAT through
// fusefat; here dralvex's log keeps the time it had as dralvex started): the batch says once that
// it cannot tell a frame changed after its conversion there, marks what it saw, and the next
// batch finds both converted before: no loop.
TEST_F(Batch, FileSystemThatKeepsNoModificationTimesIsSaidOnceAndNeverLoops) {
  if (!preload_reaches_commands() || windows()) {
    GTEST_SKIP() << "the preload library does not reach the commands";
  }
  batch_place p;
  p.good("x.his");
  p.good("y.his");
  const std::vector<std::string> args{"-j", "1", "dark.img", "direct.img", "x.his", "y.his"};
  const auto frozen =
      stopping_environment({"DRALVEX_TEST_FROZEN_TIMES=1", "DRALVEX_TEST_STOP_PROGRAM=dralvex"});
  run_result r = p.run(args, frozen);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "dralvex-batch: ./x keeps no modification times as files are written: a frame changed "
            "after its conversion wrote it cannot be told there\n");
  EXPECT_EQ(report_of(r.out), "dralvex-batch: 2 of 2 sequences converted\n");
  r = p.run(args, frozen);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(report_of(r.out),
            "dralvex-batch: 2 converted before from the same inputs, not again\n"
            "dralvex-batch: 2 of 2 sequences converted\n");
  for (const char* dir : {"x", "y"}) expect_converted(p.work() + "/" + dir);
}

}  // namespace

namespace {

// Off a terminal each sequence gets its line on standard output as its conversion ends: a.his's
// is in the file while b.his is still held; the summary stays the last line.
TEST_F(Batch, OffATerminalEachSequenceHasItsLineAsItEnds) {
  if (windows()) GTEST_SKIP() << "the held conversion is a shell script";
  batch_place p;
  for (const char* name : {"a.his", "b.his"}) p.good(name);
  const held_conversions held(p, {"b.his"});
  start_options options;
  options.environment = p.options().environment;
  options.stdout_path = p.dir.file("batch.out");
  const int pid = start_program(
      p.program(), {"-j", "1", "dark.img", "direct.img", "a.his", "b.his"}, p.work(), options);
  ASSERT_TRUE(held.wait_started("b.his"));
  const std::vector<std::string> while_held = lines_of(slurp_text(p.dir.file("batch.out")));
  ASSERT_EQ(while_held.size(), 1u);
  EXPECT_TRUE(is_sequence_line(while_held[0], "a.his", 4)) << while_held[0];
  held.let_go("b.his");
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> out = lines_of(slurp_text(p.dir.file("batch.out")));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], while_held[0]);
  EXPECT_TRUE(is_sequence_line(out[1], "b.his", 4)) << out[1];
  EXPECT_EQ(out[2], "dralvex-batch: 2 of 2 sequences converted");
}

// A pseudo-terminal of the test's, 100 columns wide: the batch's standard output and error.
class pseudo_terminal {
 public:
  pseudo_terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 24;
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ioctl(master_, TIOCSWINSZ, &size) != 0 ||
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    }
  }
  ~pseudo_terminal() {
    if (master_ >= 0) ::close(master_);
  }
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;
  std::string terminal_name() const { return master_ >= 0 ? ::ptsname(master_) : "/dev/null"; }
  // The terminal made `columns` wide, as a user drags its window.
  void resize(unsigned short columns) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    EXPECT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
  }
  // What a user types at the terminal.
  bool type(const std::string& keys) {
    return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }
  // Takes what the terminal has received by now; false once every writer has closed it.
  bool take() {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        shown.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
  }
  std::string shown;

 private:
  int master_;
};

// Starts the batch as a shell at `terminal` would: in a session of its own whose controlling
// terminal it is, so that Ctrl-C and a resize reach it from the terminal; returns its pid once
// its status line shows `shown`.
int start_in_terminal_session(const batch_place& p, pseudo_terminal& terminal,
                              const std::vector<std::string>& args, const std::string& shown) {
  start_options options;
  options.environment = p.options().environment;
  options.stdout_path = options.stderr_path = terminal.terminal_name();
  std::vector<std::string> words{
      "-c", std::string("exec setsid -w -c \"$0\" \"$@\" <").append(terminal.terminal_name()),
      p.program()};
  words.insert(words.end(), args.begin(), args.end());
  const int pid = start_program("/bin/sh", words, p.work(), options);
  EXPECT_TRUE(wait_until(
      [&] {
        terminal.take();
        return terminal.shown.find(shown) != std::string::npos;
      },
      "the status line to show " + shown))
      << terminal.shown;
  return pid;
}

// On a terminal the status line shows the running sequence's frames as they are written, and is
// gone from the screen when the summary is printed; no sequence gets a line of its own. The
// sequence is fed through a FIFO at the test's pace.
TEST_F(Batch, OnATerminalTheStatusLineShowsTheFramesAndGivesWayToTheSummary) {
  if (windows()) GTEST_SKIP() << "no pseudo-terminal under Wine (see docs/windows.md)";
  batch_place p;
  const bytes sequence = read_bytes(batch_place::example("his"));
  paced_sequence feed(sequence, p.work() + "/x.his");
  pseudo_terminal terminal;
  start_options options;
  options.environment = p.options().environment;
  options.stdout_path = options.stderr_path = terminal.terminal_name();
  const int pid =
      start_program(p.program(), {"-j", "1", "dark.img", "direct.img", "x.his"}, p.work(), options);
  feed.started(pid);
  ASSERT_TRUE(feed.send_until(sequence.size() / 2));
  // The status line as drawn last: "dralvex-batch: 0 of 1 converted | x.his 2/4 | 2.0 frames/s,
  // 1.0 s left": a FIFO's size tells nothing (no MB/s), its time left comes from the frames its
  // header announced.
  const auto shows_frames = [&] {
    const std::size_t drawn = terminal.shown.rfind("\rdralvex-batch: 0 of 1 converted");
    if (drawn == std::string::npos) return false;
    const std::string rest = terminal.shown.substr(drawn + 1);
    const std::string line = rest.substr(0, rest.find_first_of("\r\n"));
    for (const char* frames : {" | x.his 1/4 | ", " | x.his 2/4 | ", " | x.his 3/4 | "}) {
      if (line.find(frames) == std::string::npos || line.find(" left") == std::string::npos) {
        continue;
      }
      return line.find("unknown") == std::string::npos && line.find("MB/s") == std::string::npos;
    }
    return false;
  };
  EXPECT_TRUE(wait_until([&] { return terminal.take() && shows_frames(); },
                         "the status line to show x.his's frames and its time left"))
      << terminal.shown;
  EXPECT_TRUE(feed.finish());
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_until([&] { return !terminal.take(); }, "the batch's last output"));
  EXPECT_EQ(terminal_screen(terminal.shown),
            std::vector<std::string>{"dralvex-batch: 1 of 1 sequences converted"})
      << terminal.shown;
  expect_converted(p.work() + "/x");
}

// A campaign's checks before the first conversion are announced on a terminal; off a terminal the
// output is the refusal alone, as before.
TEST_F(Batch, OnATerminalTheChecksOfACampaignAreAnnounced) {
  if (windows()) GTEST_SKIP() << "no pseudo-terminal under Wine (see docs/windows.md)";
  batch_place p;
  std::vector<std::string> args{"dark.img", "direct.img"};
  for (int k = 0; k < 999; ++k) args.push_back(std::string("s").append(std::to_string(k)) + ".his");
  args.push_back("x/s0.his");
  const std::string refused =
      "dralvex-batch: x/s0.his and s0.his would both be converted into ./s0; nothing converted";
  pseudo_terminal terminal;
  start_options options;
  options.environment = p.options().environment;
  options.stdout_path = options.stderr_path = terminal.terminal_name();
  const int status = wait_program(start_program(p.program(), args, p.work(), options));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_TRUE(wait_until([&] { return !terminal.take(); }, "the batch's last output"));
  EXPECT_EQ(terminal_screen(terminal.shown),
            (std::vector<std::string>{"dralvex-batch: checking 1000 sequences", refused}));
  const run_result off = p.run(args);
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(off.err, refused + "\n");
}

// Names as users give them, on a real terminal: accents, CJK characters, a line end and a tab.
// The screen, as a terminal shows it, ends with exactly the batch's own lines, the names' control
// characters escaped, with no piece of the status line left.
TEST_F(Batch, OnATerminalNamesOfAnyKindLeaveOnlyTheBatchsLines) {
  if (windows()) GTEST_SKIP() << "no pseudo-terminal under Wine (see docs/windows.md)";
  batch_place p;
  for (const char* name : {"Messung-\u00b5 \u00e9t\u00e9.his", "\u6d4b\u91cf\u6570\u636e.his",
                           "tab\t.his", "\u0417\u0430\u043f\u0438\u0441\u044c.his"}) {
    p.good(name);
  }
  p.broken("new\nline \u00e9.his");
  pseudo_terminal terminal;
  start_options options;
  options.environment = p.options().environment;
  options.stdout_path = options.stderr_path = terminal.terminal_name();
  const int pid =
      start_program(p.program(),
                    {"-j", "2", "dark.img", "direct.img", "Messung-\u00b5 \u00e9t\u00e9.his",
                     "\u6d4b\u91cf\u6570\u636e.his", "new\nline \u00e9.his", "tab\t.his",
                     "\u0417\u0430\u043f\u0438\u0441\u044c.his"},
                    p.work(), options);
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_TRUE(wait_until([&] { return !terminal.take(); }, "the batch's last output"));
  EXPECT_EQ(terminal_screen(terminal.shown),
            (std::vector<std::string>{"FAILED (exit status 255): new\\nline \u00e9.his: Error "
                                      "reading at 305 (return value -14)",
                                      "dralvex-batch: 4 of 5 sequences converted"}))
      << terminal.shown;
}

// A terminal that cannot redraw a line (TERM=dumb: an Emacs shell, a CI console) gets the lines
// of a file, a line per sequence and no carriage return, its names still escaped.
TEST_F(Batch, DumbTerminalGetsLinesAsAFileWithNamesEscaped) {
  if (windows()) GTEST_SKIP() << "no pseudo-terminal under Wine (see docs/windows.md)";
  batch_place p;
  p.good("tab\t.his");
  pseudo_terminal terminal;
  start_options options;
  options.environment = p.options().environment;
  options.environment.push_back("TERM=dumb");
  options.stdout_path = options.stderr_path = terminal.terminal_name();
  const int pid =
      start_program(p.program(), {"dark.img", "direct.img", "tab\t.his"}, p.work(), options);
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_until([&] { return !terminal.take(); }, "the batch's last output"));
  // The terminal turns each line end into a carriage return and a line end.
  EXPECT_EQ(terminal.shown.find("\r", 0), terminal.shown.find("\r\n", 0)) << terminal.shown;
  EXPECT_EQ(terminal.shown.find("dralvex-batch: 0 of 1 converted"), std::string::npos);
  EXPECT_EQ(terminal.shown.rfind("dralvex-batch: tab\\t.his: 4 frames converted in ", 0), 0u)
      << terminal.shown;
}

// Ctrl-C on a real terminal: the terminal echoes "^C" and sends SIGINT to the batch and its
// conversions (the batch runs in a session of its own with the pseudo-terminal as its controlling
// terminal, as a shell would run it). The status line and the "^C" go, and the screen ends with
// the batch's own lines.
TEST_F(Batch, CtrlCOnATerminalLeavesOnlyTheBatchsLines) {
  if (windows()) GTEST_SKIP() << "no pseudo-terminal under Wine (see docs/windows.md)";
  batch_place p;
  for (const char* name : {"a.his", "b.his", "c.his"}) p.good(name);
  const held_conversions held(p, {"b.his"});
  pseudo_terminal terminal;
  const int pid = start_in_terminal_session(
      p, terminal, {"-j", "1", "dark.img", "direct.img", "a.his", "b.his", "c.his"}, "b.his 0");
  ASSERT_TRUE(held.wait_started("b.his"));
  ASSERT_TRUE(terminal.type("\x03"));
  const int status = wait_program(pid);
  // Ended by SIGINT as Ctrl-C ends it (setsid passes that on when it had to fork).
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT))
      << status;
  EXPECT_TRUE(wait_until([&] { return !terminal.take(); }, "the batch's last output"));
  EXPECT_NE(terminal.shown.find("^C"), std::string::npos) << terminal.shown;
  const std::vector<std::string> screen = terminal_screen(terminal.shown);
  ASSERT_EQ(screen.size(), 3u) << terminal.shown;
  EXPECT_EQ(screen[0].rfind("FAILED (killed by signal 2): b.his:", 0), 0u) << screen[0];
  EXPECT_EQ(screen[0].find("^C"), std::string::npos) << screen[0];
  EXPECT_EQ(screen[1], "FAILED: c.his: never started");
  EXPECT_EQ(screen[2], "dralvex-batch: 1 of 3 sequences converted");
}

// A terminal made narrower mid-run (the kernel tells the batch, in the terminal's session, by
// SIGWINCH): the line drawn after it fits the new width, and the screen, its rows cut to that
// width as the terminal cuts them, ends with the batch's own lines.
TEST_F(Batch, TerminalMadeNarrowerMidRunLeavesOnlyTheBatchsLines) {
  if (windows()) GTEST_SKIP() << "no pseudo-terminal under Wine (see docs/windows.md)";
  batch_place p;
  for (const char* name : {"a sequence with a long name.his", "b.his"}) p.good(name);
  const held_conversions held(p, {"b.his"});
  pseudo_terminal terminal;
  const int pid = start_in_terminal_session(
      p, terminal,
      {"-j", "2", "dark.img", "direct.img", "a sequence with a long name.his", "b.his"}, "b.his 0");
  ASSERT_TRUE(held.wait_started("b.his"));
  const std::size_t resized_at = terminal.shown.size();
  terminal.resize(30);
  // Lines drawn before the batch saw the new width may still come; then one that fits it, whole
  // (up to the next carriage return): from there on the batch draws for 30 columns.
  std::size_t narrow = std::string::npos;
  EXPECT_TRUE(wait_until(
      [&] {
        terminal.take();
        for (std::size_t at = terminal.shown.find("\rdralvex-batch:", resized_at);
             at != std::string::npos; at = terminal.shown.find("\rdralvex-batch:", at + 1)) {
          const std::size_t end = terminal.shown.find('\r', at + 1);
          if (end == std::string::npos) return false;
          if (end - at - 1 <= 30) {
            narrow = at;
            return true;
          }
        }
        return false;
      },
      "a status line drawn for 30 columns"))
      << terminal.shown;
  ASSERT_NE(narrow, std::string::npos);
  // The screen as the terminal cut its rows when made narrower, before that line; after it, the
  // line stands alone on its row, none of the old one left in the last columns.
  std::string cut;
  for (const std::string& row : terminal_screen(terminal.shown.substr(0, narrow))) {
    cut.append(cut.empty() ? "" : "\n").append(row.substr(0, 30));
  }
  const std::size_t drawn_end = terminal.shown.find('\r', narrow + 1);
  const std::string drawn = terminal.shown.substr(narrow + 1, drawn_end - narrow - 1);
  EXPECT_EQ(terminal_screen(cut + terminal.shown.substr(narrow, drawn_end - narrow)).back(),
            drawn.substr(0, drawn.find_last_not_of(' ') + 1));
  held.let_go("b.his");
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_until([&] { return !terminal.take(); }, "the batch's last output"));
  EXPECT_EQ(terminal_screen(cut + terminal.shown.substr(narrow)),
            std::vector<std::string>{"dralvex-batch: 2 of 2 sequences converted"})
      << terminal.shown;
}

}  // namespace
