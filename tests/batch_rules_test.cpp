// dralvex-batch's rules over a scripted system: which sequences start and when, when the ended
// ones are flushed and marked (the interval kept whatever runs after them), what a stop request
// and a failing wait do, how many logs are held, what is reported. No process, no sleep: the
// clock moves only when the rules wait.
#include "batch/batch_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch/batch_progress.h"
#include "common/frame_names.h"
#include "tests/test_support.h"

namespace {

using batch::milliseconds;
using batch::process_id;

constexpr milliseconds k_second = 1000;

// Frame `n`'s file name of `count`, as dralvex names it.
std::string frame_name(std::uint64_t n, std::uint64_t count) {
  char name[32];
  frame_names::frame_file_name(name, sizeof name, static_cast<std::uint32_t>(n),
                               static_cast<std::uint32_t>(count));
  return name;
}

// Conversions that take the time their sequence's script says and end as it says; files in
// memory; a clock that moves only in wait(). A conversion scripted with frames writes its log as
// dralvex does, a frame at even steps of its time; else it leaves a1.tif and its line at once.
class scripted_system : public batch::system {
 public:
  struct script {
    milliseconds takes = 0;
    long code = 0;
    bool by_signal = false;
    std::uint64_t frames = 0, bytes = 0;
  };
  std::map<std::string, script> scripts;    // by sequence
  std::optional<milliseconds> stop_at;      // SIGTERM (15) requested then
  std::optional<std::string> wait_failure;  // every wait fails with this reason
  // Calls that fail as the real system's can: which call, on which name (a directory, a path, a
  // sequence), with which reason ("busy" for an open_log another batch holds).
  struct failure {
    std::string call, name, reason;
  };
  std::vector<failure> failures;
  std::vector<std::string> events;  // "flush DIR" and "marker DIR", in order

  milliseconds clock = 0;
  std::map<std::string, std::string> files;
  std::vector<std::pair<std::string, milliseconds>> starts;  // sequence, when
  std::map<std::string, milliseconds> marked;                // directory, when its marker came
  std::size_t most_running = 0, logs_open = 0, most_logs_open = 0;
  int waits = 0, passed_on = 0;
  std::map<std::string, int> bytes_read;  // how many times each file's bytes were read
  std::string out, err;
  struct saying {
    milliseconds at;
    bool error;
    std::string text;
  };
  std::vector<saying> said;                                 // on either stream, in order
  unsigned columns = 0;                                     // of the terminal, or none
  std::optional<std::pair<milliseconds, unsigned>> resize;  // the terminal's columns from then
  bool echo_stop = false;  // the terminal shows "^C" where its cursor is when the stop comes
  std::set<std::string> unlocked;  // directories whose file system has no locks

  milliseconds now() override { return clock; }
  void say(bool error, const std::string& text) override {
    (error ? err : out) += text;
    said.push_back({clock, error, text});
  }
  unsigned terminal_columns() override {
    return resize && clock >= resize->first ? resize->second : columns;
  }
  // Which streams are terminals; by default both when the status line is drawn, neither else.
  std::optional<bool> out_terminal, err_terminal;
  bool is_terminal(bool error) override {
    const std::optional<bool>& given = error ? err_terminal : out_terminal;
    return given ? *given : columns > 0;
  }
  bool terminal_resized() override {
    const bool was = !resize_seen_ && resize && clock >= resize->first;
    if (was) resize_seen_ = true;
    return was;
  }
  std::uint64_t size_of(const std::string& path) override {
    const auto scripted = scripts.find(path);
    if (scripted != scripts.end()) return scripted->second.bytes;
    const auto file = files.find(path);
    return file == files.end() ? 0 : file->second.size();
  }
  std::optional<platform::content_id> identity(const std::string& path) override {
    const auto at = files.find(path);
    if (at == files.end()) return std::nullopt;
    // A file is as its content: another content is another file, at other times (too long to
    // be read as times: none of them is later than another).
    const std::string hash = std::to_string(std::hash<std::string>{}(at->second));
    return platform::content_id{at->second.size(), "t" + hash, "t" + hash, "c" + hash};
  }
  std::string bytes_of(const std::string& path) override {
    const auto at = files.find(path);
    ++bytes_read[path];
    return at == files.end() ? std::string() : std::to_string(std::hash<std::string>{}(at->second));
  }
  bool keeps_numbers(const std::string&) override { return true; }
  std::string resolved(const std::string& path) override { return path; }
  found read_file(const std::string& path, std::string& content, std::string& reason) override {
    if (fails("read_file", path, reason)) return found::refused;
    for (const live& l : live_) {
      if (l.how.frames > 0 && path == l.dir + "/dralvex.log") {
        content = log_of(l, false);
        return found::read;
      }
    }
    const auto at = files.find(path);
    if (at == files.end()) return found::absent;
    content = at->second;
    return found::read;
  }
  bool write_file(const std::string& path, const std::string& content,
                  std::string& reason) override {
    if (fails("write_file", path, reason)) return false;
    files[path] = content;
    const std::string marker = std::string("/") + batch::k_marker_name;
    if (path.size() > marker.size() &&
        path.compare(path.size() - marker.size(), marker.size(), marker) == 0) {
      marked[path.substr(0, path.size() - marker.size())] = clock;
      events.push_back("marker " + path.substr(0, path.size() - marker.size()));
    }
    return true;
  }
  void remove_file(const std::string& path) override { files.erase(path); }
  bool regular_files(const std::string& dir, std::vector<std::string>& names) override {
    for (const auto& [path, content] : files) {
      if (path.rfind(dir + "/", 0) == 0) names.push_back(path.substr(dir.size() + 1));
    }
    return true;
  }
  bool same_name(const std::string& a, const std::string& b) override { return a == b; }
  bool make_directories(const std::string& dir, std::string& reason) override {
    return !fails("make_directories", dir, reason);
  }
  lock open_log(const std::string& dir, const std::string& first_line, batch::log_id& log,
                std::string& reason) override {
    if (fails("open_log", dir, reason)) return reason == "busy" ? lock::busy : lock::failed;
    files[dir + "/dralvex.log"] = first_line;
    first_lines_[dir] = first_line;
    log = next_id_++;
    most_logs_open = std::max(most_logs_open, ++logs_open);
    return unlocked.count(dir) ? lock::no_locks : lock::held;
  }
  void close_log(batch::log_id) override { --logs_open; }
  bool start(const std::string&, const std::vector<std::string>& args, const std::string& dir,
             batch::log_id, process_id& started, std::string& reason) override {
    if (fails("start", args.at(0), reason)) return false;
    started = next_id_++;
    const script& s = scripts[args.at(0)];
    live_.push_back({started, clock, clock + s.takes, s, args.at(0), args.at(1), args.at(2), dir});
    most_running = std::max(most_running, live_.size());
    starts.emplace_back(args.at(0), clock);
    // What a conversion leaves: its frames and their lines in the log.
    for (std::uint64_t n = 1; n <= std::max<std::uint64_t>(s.frames, 1); ++n) {
      files[dir + "/" + frame_name(n, std::max<std::uint64_t>(s.frames, 1))] =
          "frame of " + args.at(0);
    }
    if (s.frames == 0) files[dir + "/dralvex.log"] = log_of(live_.back(), true);
    return true;
  }
  waited wait(const std::vector<process_id>& running, std::optional<milliseconds> deadline,
              bool until_stop, batch::process_end& ended, std::string& reason) override;
  int stop_request() override { return stopped_ ? 15 : 0; }
  void pass_on(int request, const std::vector<process_id>& running) override {
    ++passed_on;
    for (live& l : live_) {
      if (std::find(running.begin(), running.end(), l.id) == running.end()) continue;
      l.ends = clock;
      l.how.code = request;
      l.how.by_signal = true;
    }
  }
  void flush(std::vector<batch::flush_request>& requests) override {
    if (before_flush) before_flush(*this);
    for (batch::flush_request& r : requests) {
      events.push_back("flush " + r.dir);
      r.flushed = !fails("flush", r.dir, r.reason);
    }
  }
  // What happens to the files in the moments the test chooses: as a conversion ends (after it
  // wrote its last, before the batch looks), and just before a flush.
  std::function<void(scripted_system&)> as_it_ends, before_flush;

 private:
  bool fails(const std::string& call, const std::string& name, std::string& reason) const {
    for (const failure& f : failures) {
      if (f.call == call && f.name == name) {
        reason = f.reason;
        return true;
      }
    }
    return false;
  }
  struct live {
    process_id id;
    milliseconds began, ends;
    script how;
    std::string sequence, dark, direct, dir;
  };
  // The log: the batch's first line, dralvex's lines before the frames, then a line per frame
  // written by now (a conversion scripted without frames writes one at once).
  std::string log_of(const live& l, bool ended) const {
    const std::uint64_t frames = std::max<std::uint64_t>(l.how.frames, 1);
    std::string log = first_lines_.at(l.dir) + "dark image: " + l.dark +
                      "\ndirect image: " + l.direct + "\nread " + l.sequence + "(16 bits) " +
                      std::to_string(frames) + " images\n";
    const milliseconds spent = std::min(clock, l.ends) - l.began;
    const std::uint64_t written =
        l.how.takes == 0 || l.how.frames == 0
            ? frames
            : frames * static_cast<std::uint64_t>(spent) / static_cast<std::uint64_t>(l.how.takes);
    for (std::uint64_t n = 1; n <= written; ++n) log.append(frame_name(n, frames)).append(" \r");
    return ended && written == frames ? log + "\n" : log;
  }
  std::map<std::string, std::string> first_lines_;  // by directory
  std::vector<live> live_;
  bool resize_seen_ = false;
  process_id next_id_ = 100;
  bool stopped_ = false;
};

scripted_system::waited scripted_system::wait(const std::vector<process_id>& running,
                                              std::optional<milliseconds> deadline, bool until_stop,
                                              batch::process_end& ended, std::string& reason) {
  ++waits;
  if (wait_failure) {
    reason = *wait_failure;
    return waited::failed;
  }
  if (fails("wait", "", reason)) return waited::failed;
  auto first = live_.end();
  for (auto l = live_.begin(); l != live_.end(); ++l) {
    const bool waited_on = std::find(running.begin(), running.end(), l->id) != running.end();
    if (waited_on && (first == live_.end() || l->ends < first->ends)) first = l;
  }
  const milliseconds never = INT64_MAX;
  const milliseconds end_at = first == live_.end() ? never : first->ends;
  const milliseconds stop = until_stop && stop_at && !stopped_ ? *stop_at : never;
  const milliseconds due = deadline ? *deadline : never;
  // A resize wakes the wait, as SIGWINCH does, as a timeout.
  const milliseconds resized =
      resize && !resize_seen_ && resize->first > clock ? resize->first : never;
  const milliseconds next = std::min({end_at, stop, due, resized});
  if (next == never) {
    ADD_FAILURE() << "a wait on nothing, for good";
    reason = "nothing to wait on";
    return waited::failed;
  }
  clock = std::max(clock, next);
  if (next == stop) {
    stopped_ = true;
    if (echo_stop) said.push_back({clock, false, "^C"});
    return waited::stop;
  }
  if ((next == due || next == resized) && next < end_at) return waited::deadline;
  ended = {first->id, first->how.by_signal, first->how.code};
  if (first->how.frames > 0) files[first->dir + "/dralvex.log"] = log_of(*first, true);
  live_.erase(first);
  if (as_it_ends) as_it_ends(*this);
  return waited::ended;
}

// A batch over the sequences a.his, b.his... into out/, each with its script.
struct scripted_batch {
  batch::options options;
  batch::batch_setup setup;
  scripted_system sys;

  scripted_batch(unsigned jobs, const std::vector<std::pair<std::string, milliseconds>>& runs) {
    options.jobs = jobs;
    options.out_dir = "out";
    options.dark = setup.dark = "dark.img";
    options.direct = setup.direct = "direct.img";
    setup.dralvex = "dralvex";
    setup.version = "1";
    setup.logs_held_at_most = 1000;
    sys.files["dark.img"] = "dark";
    sys.files["direct.img"] = "direct";
    for (const auto& [name, takes] : runs) {
      options.sequences.push_back(name);
      setup.inputs.push_back(name);
      sys.files[name] = "sequence " + name;
      sys.scripts[name].takes = takes;
    }
  }
  batch::batch_end run() { return batch::run_batch(options, setup, sys); }
};

TEST(BatchRules, SequencesStartInTheirOrderAtMostJobsAtATime) {
  scripted_batch b(2, {{"a.his", 5 * k_second},
                       {"b.his", 1 * k_second},
                       {"c.his", 3 * k_second},
                       {"d.his", 1 * k_second},
                       {"e.his", 2 * k_second}});
  const batch::batch_end end = b.run();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.stop_request, 0);
  const std::vector<std::pair<std::string, milliseconds>> starts{
      {"a.his", 0}, {"b.his", 0}, {"c.his", 1000}, {"d.his", 4000}, {"e.his", 5000}};
  EXPECT_EQ(b.sys.starts, starts);
  EXPECT_EQ(b.sys.most_running, 2u);
  EXPECT_EQ(b.sys.out,
            "dralvex-batch: b.his: 1 frame converted in 1.0 s\n"
            "dralvex-batch: c.his: 1 frame converted in 3.0 s\n"
            "dralvex-batch: a.his: 1 frame converted in 5.0 s\n"
            "dralvex-batch: d.his: 1 frame converted in 1.0 s\n"
            "dralvex-batch: e.his: 1 frame converted in 2.0 s\n"
            "dralvex-batch: 5 of 5 sequences converted\n");
  EXPECT_EQ(b.sys.err, "");
}

// A sequence that ended is flushed and marked once it has waited the interval, whatever runs
// after it: the wait times out at the flush's deadline. A short batch flushes once, at its end.
TEST(BatchRules, FlushKeepsItsIntervalWhateverRunsAfter) {
  scripted_batch b(1, {{"a.his", 1 * k_second}, {"b.his", 3600 * k_second}});
  b.run();
  EXPECT_EQ(b.sys.marked["out/a"], 11 * k_second);
  EXPECT_EQ(b.sys.marked["out/b"], 3601 * k_second);

  scripted_batch short_one(2, {{"a.his", 1 * k_second}, {"b.his", 3 * k_second}});
  short_one.run();
  EXPECT_EQ(short_one.sys.marked["out/a"], 3 * k_second);
  EXPECT_EQ(short_one.sys.marked["out/b"], 3 * k_second);

  // Two at a time, the first to end sets the deadline, not the last: a.his ends at 1 s, b.his
  // at 5 s, while c.his runs on for an hour; both are marked at 11 s.
  scripted_batch two(
      2, {{"a.his", 1 * k_second}, {"b.his", 5 * k_second}, {"c.his", 3600 * k_second}});
  two.run();
  EXPECT_EQ(two.sys.marked["out/a"], 11 * k_second);
  EXPECT_EQ(two.sys.marked["out/b"], 11 * k_second);
}

// Every way the system can fail the rules, a row each: the sequence is listed with the system's
// reason, nothing of it is marked, the others convert, and every log is let go. A marker that
// cannot be written leaves the sequence converted, said so, to be converted again next time. A
// sequence converted is flushed, then marked, then its marker flushed.
TEST(BatchRules, EachFailureOfTheSystemListsItsSequenceWithTheReason) {
  struct failure_case {
    scripted_system::failure failure;
    int status;
    const char* err;
    const char* out;  // besides the counts
  };
  const failure_case cases[] = {
      {{"make_directories", "out/a", "Permission denied"},
       1,
       "FAILED: a.his: cannot create the directory out/a: Permission denied\n",
       ""},
      {{"open_log", "out/a", "Read-only file system"},
       1,
       "FAILED: a.his: cannot create its log in out/a: Read-only file system\n",
       ""},
      {{"open_log", "out/a", "busy"},
       1,
       "FAILED: a.his: another batch is converting into out/a now; not entered\n",
       ""},
      {{"read_file", "out/a/dralvex-batch.done", "out/a/dralvex-batch.done is a directory"},
       1,
       "FAILED: a.his: its marker in out/a cannot be used: out/a/dralvex-batch.done is a "
       "directory; left as it is\n",
       ""},
      {{"start", "a.his", "Exec format error"},
       1,
       "FAILED: a.his: dralvex could not be started: Exec format error\n",
       ""},
      {{"flush", "out/a", "Input/output error"},
       1,
       "FAILED: a.his: its files cannot be flushed to disk: Input/output error\n",
       ""},
      {{"write_file", "out/a/dralvex-batch.done", "No space left on device"},
       0,
       "",
       "dralvex-batch: a.his: converted, but its marker cannot be written (No space left on "
       "device): the next batch converts it again\n"},
      {{"wait", "", "The handle is invalid"},
       1,
       "FAILED: a.his: the batch could not wait for its conversion: The handle is invalid\n"
       "FAILED: b.his: the batch could not wait for its conversion: The handle is invalid\n",
       ""},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.failure.call);
    scripted_batch b(2, {{"a.his", 1 * k_second}, {"b.his", 2 * k_second}});
    b.sys.failures = {c.failure};
    const batch::batch_end end = b.run();
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(b.sys.err, c.err);
    const bool waited = c.failure.call != "wait";
    const std::string converted = std::string(c.status == 0 ? "2" : waited ? "1" : "0");
    std::string expected_out;
    if (waited) {
      if (c.failure.call == "flush" || c.failure.call == "write_file") {
        expected_out += "dralvex-batch: a.his: 1 frame converted in 1.0 s\n";
      }
      expected_out += "dralvex-batch: b.his: 1 frame converted in 2.0 s\n";
    }
    expected_out += c.out;
    EXPECT_EQ(b.sys.out,
              expected_out + "dralvex-batch: " + converted + " of 2 sequences converted\n");
    EXPECT_EQ(b.sys.marked.count("out/a"), 0u);
    EXPECT_EQ(b.sys.marked.count("out/b"), waited ? 1u : 0u);
    EXPECT_EQ(b.sys.logs_open, 0u);
    if (waited) {
      std::vector<std::string> of_b;
      for (const std::string& e : b.sys.events) {
        if (e.size() > 5 && e.compare(e.size() - 5, 5, "out/b") == 0) of_b.push_back(e);
      }
      EXPECT_EQ(of_b, (std::vector<std::string>{"flush out/b", "marker out/b", "flush out/b"}));
    }
  }
}

TEST(BatchRules, StopRequestIsPassedOnAndWhatFinishedStillCounts) {
  scripted_batch b(2, {{"a.his", 1 * k_second},
                       {"b.his", 10 * k_second},
                       {"c.his", 10 * k_second},
                       {"d.his", 1 * k_second}});
  b.sys.stop_at = 5 * k_second;
  const batch::batch_end end = b.run();
  EXPECT_EQ(end.stop_request, 15);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(b.sys.passed_on, 1);
  EXPECT_EQ(b.sys.starts.size(), 3u);  // d.his never started
  EXPECT_EQ(b.sys.marked.count("out/a"), 1u);
  EXPECT_EQ(b.sys.out,
            "dralvex-batch: a.his: 1 frame converted in 1.0 s\n"
            "dralvex-batch: 1 of 4 sequences converted\n");
  EXPECT_EQ(b.sys.err,
            "FAILED (killed by signal 15): b.his: stopped by SIGTERM after 1 of 1 frames\n"
            "FAILED (killed by signal 15): c.his: stopped by SIGTERM after 1 of 1 frames\n"
            "FAILED: d.his: never started\n");
}

// A wait that fails ends the batch with its reason, at once: never a loop of failing waits.
TEST(BatchRules, FailingWaitEndsTheBatchWithItsReason) {
  scripted_batch b(2, {{"a.his", 1 * k_second}, {"b.his", 1 * k_second}, {"c.his", 0}});
  b.sys.wait_failure = "The handle is invalid";
  const batch::batch_end end = b.run();
  EXPECT_EQ(b.sys.waits, 1);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(b.sys.err,
            "FAILED: a.his: the batch could not wait for its conversion: The handle is invalid\n"
            "FAILED: b.his: the batch could not wait for its conversion: The handle is invalid\n"
            "FAILED: c.his: never started\n");
  EXPECT_EQ(b.sys.logs_open, 0u);
}

// Every conversion holds its log until its flush: with many short ones, the ended ones are
// flushed before the held logs reach the limit.
TEST(BatchRules, HeldLogsNeverPassTheLimit) {
  std::vector<std::pair<std::string, milliseconds>> runs;
  for (int k = 0; k < 40; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "s%02d.his", k);
    runs.emplace_back(name, 10 * (k % 3));
  }
  for (const unsigned limit : {1u, 3u, 8u}) {
    scripted_batch b(std::min(limit, 4u), runs);
    b.setup.logs_held_at_most = limit;
    EXPECT_EQ(b.run().status, 0) << limit;
    EXPECT_LE(b.sys.most_logs_open, limit);
    EXPECT_EQ(b.sys.marked.size(), 40u);
    EXPECT_EQ(b.sys.logs_open, 0u);
  }
}

// A second batch over the same files converts nothing; a frame gone converts its sequence again.
TEST(BatchRules, SecondBatchConvertsOnlyWhatItsMarkersDoNotVouchFor) {
  scripted_batch b(2, {{"a.his", 1 * k_second}, {"b.his", 1 * k_second}});
  b.run();
  b.sys.out.clear();
  b.sys.starts.clear();
  EXPECT_EQ(b.run().status, 0);
  EXPECT_TRUE(b.sys.starts.empty());
  EXPECT_EQ(b.sys.out,
            "dralvex-batch: 2 converted before from the same inputs, not again\n"
            "dralvex-batch: 2 of 2 sequences converted\n");
  b.sys.files.erase("out/b/a1.tif");
  b.sys.out.clear();
  b.run();
  ASSERT_EQ(b.sys.starts.size(), 1u);
  EXPECT_EQ(b.sys.starts[0].first, "b.his");
  EXPECT_EQ(b.sys.out,
            "dralvex-batch: b.his: a1.tif is missing since its conversion; converting again\n"
            "dralvex-batch: b.his: 1 frame converted in 1.0 s\n"
            "dralvex-batch: 1 converted before from the same inputs, not again\n"
            "dralvex-batch: 2 of 2 sequences converted\n");
}

// The marker vouches only for what is on the disk: a frame removed, replaced or emptied between a
// conversion's end and its flush (a tool moving new frames away while others run) leaves the
// sequence unmarked and listed, and the next batch converts it again; so does a frame its log
// names that is not there when the conversion ends.
TEST(BatchRules, FilesThatChangeBeforeTheMarkerLeaveTheSequenceUnmarked) {
  struct change_case {
    const char* what;
    bool before_flush;
    std::function<void(std::string&)> change;  // of out/a/a2.tif, absent when erased
    const char* reason;
  };
  const char* const missing = "out/a/a2.tif is missing since its conversion ended";
  const change_case cases[] = {
      {"removed", true, nullptr, missing},
      {"replaced", true, [](std::string& f) { f = "frame of another"; },
       "out/a/a2.tif changed between its conversion's end and its flush to disk"},
      {"emptied", true, [](std::string& f) { f.clear(); },
       "out/a/a2.tif is empty since its conversion ended"},
      {"removed before the batch looked", false, nullptr,
       "out/a/a2.tif, which its conversion wrote, is missing"},
      {"empty as the conversion ended", false, [](std::string& f) { f.clear(); },
       "out/a/a2.tif, which its conversion wrote, is empty"},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_batch b(2, {{"a.his", 1 * k_second}, {"b.his", 3 * k_second}});
    b.sys.scripts["a.his"].frames = 3;
    bool done = false;
    const auto change = [&](scripted_system& sys) {
      if (done || !sys.files.count("out/a/a3.tif")) return;
      done = true;
      if (c.change) {
        c.change(sys.files["out/a/a2.tif"]);
      } else {
        sys.files.erase("out/a/a2.tif");
      }
    };
    (c.before_flush ? b.sys.before_flush : b.sys.as_it_ends) = change;
    EXPECT_EQ(b.run().status, 1);
    EXPECT_TRUE(done);
    EXPECT_EQ(b.sys.err, std::string("FAILED: a.his: ") + c.reason +
                             "; not marked, the next batch converts it again\n");
    EXPECT_EQ(b.sys.marked.count("out/a"), 0u);
    EXPECT_EQ(b.sys.marked.count("out/b"), 1u);
    b.sys.before_flush = b.sys.as_it_ends = nullptr;
    b.sys.starts.clear();
    b.sys.err.clear();
    EXPECT_EQ(b.run().status, 0);
    ASSERT_EQ(b.sys.starts.size(), 1u);
    EXPECT_EQ(b.sys.starts[0].first, "a.his");
    EXPECT_EQ(b.sys.marked.count("out/a"), 1u);
  }
}

}  // namespace

namespace {

// The screen after everything said on either stream, as it came.
std::vector<std::string> screen(const std::vector<scripted_system::saying>& said) {
  std::string output;
  for (const auto& s : said) output += s.text;
  return test_support::terminal_screen(output);
}

// Not on a terminal: a line per sequence when its conversion ends, with its frames and time;
// failures at the end, as before; never a carriage return.
TEST(BatchRules, OffATerminalEachSequenceHasItsLineAsItEnds) {
  scripted_batch b(2, {{"a.his", 3 * k_second},
                       {"b.his", 1 * k_second},
                       {"c.his", 2 * k_second},
                       {"d.his", k_second / 2}});
  b.sys.scripts["a.his"].frames = 30;
  b.sys.scripts["b.his"].frames = 10;
  b.sys.scripts["c.his"].code = 3;
  b.sys.scripts["d.his"].frames = 1;
  EXPECT_EQ(b.run().status, 1);
  std::vector<std::pair<milliseconds, std::string>> out;
  for (const auto& s : b.sys.said) {
    if (!s.error) out.emplace_back(s.at, s.text);
  }
  const std::vector<std::pair<milliseconds, std::string>> expected{
      {1000, "dralvex-batch: b.his: 10 frames converted in 1.0 s\n"},
      {3000, "dralvex-batch: a.his: 30 frames converted in 3.0 s\n"},
      {3500, "dralvex-batch: d.his: 1 frame converted in 0.5 s\n"},
      {3500, "dralvex-batch: 3 of 4 sequences converted\n"}};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(b.sys.err, "FAILED (exit status 3): c.his: a1.tif \n");
}

// On a terminal: one status line, drawn as the batch starts, redrawn every second and as a
// conversion ends, with the rate and the time left from the bytes still to convert; cleared
// before any other line, so that the screen ends with the lines of a batch off a terminal but
// the sequences' own.
TEST(BatchRules, OnATerminalOneStatusLineRedrawnAndClearedBeforeOtherLines) {
  scripted_batch b(2, {{"a.his", 2500}, {"b.his", 4000}, {"c.his", 1000}});
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"a.his", 25}, {"b.his", 40}, {"c.his", 10}};
  for (const auto& [name, frames] : sizes) {
    b.sys.scripts[name].frames = frames;
    b.sys.scripts[name].bytes = frames * 100000;
  }
  b.sys.columns = 120;
  b.sys.unlocked = {"out/c"};
  EXPECT_EQ(b.run().status, 0);
  std::vector<std::pair<milliseconds, std::string>> draws;
  for (const auto& s : b.sys.said) {
    if (!s.error && s.text.size() > 1 && s.text[0] == '\r' && s.text[1] != ' ') {
      const std::size_t end = s.text.find_last_not_of(' ');
      draws.emplace_back(s.at, s.text.substr(1, end));
    }
  }
  const std::vector<std::pair<milliseconds, std::string>> expected{
      {0, "dralvex-batch: 0 of 3 converted | a.his 0/25, b.his 0/40"},
      {1000,
       "dralvex-batch: 0 of 3 converted | a.his 10/25, b.his 10/40"
       " | 20 frames/s, 2.0 MB/s, 2.8 s left"},
      {2000,
       "dralvex-batch: 0 of 3 converted | a.his 20/25, b.his 20/40"
       " | 20 frames/s, 2.0 MB/s, 1.8 s left"},
      {2500,
       "dralvex-batch: 1 of 3 converted | b.his 25/40, c.his 0/10"
       " | 20 frames/s, 2.0 MB/s, 1.5 s left"},
      {3500, "dralvex-batch: 2 of 3 converted | b.his 35/40 | 20 frames/s, 2.0 MB/s, 0.5 s left"}};
  EXPECT_EQ(draws, expected);
  const std::vector<std::string> shown{
      "dralvex-batch: out/c offers no file locks: a batch converting into the same directory at "
      "the same time would go unnoticed",
      "dralvex-batch: 3 of 3 sequences converted"};
  EXPECT_EQ(screen(b.sys.said), shown);
  EXPECT_EQ(b.sys.out.find("frames converted in"), std::string::npos);
}

// The line never wraps: a narrow terminal gets it cut, the running list first.
TEST(BatchRules, StatusLineFitsTheTerminal) {
  scripted_batch b(2, {{"a.his", 2000}, {"b.his", 2000}});
  b.sys.scripts["a.his"].frames = b.sys.scripts["b.his"].frames = 10;
  b.sys.columns = 40;
  b.run();
  for (const auto& s : b.sys.said) {
    if (s.text.empty() || s.text[0] != '\r') continue;  // the status line's, not the others
    std::string text = s.text;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_LE(text.size(), 39u) << s.text;
  }
  EXPECT_EQ(screen(b.sys.said),
            std::vector<std::string>{"dralvex-batch: 2 of 2 sequences converted"});
}

// On a terminal no name moves the cursor: its control characters are escaped in every line, the
// status line's too; elsewhere names stay as they are. After Ctrl-C the terminal's "^C" goes with
// the status line, and the screen ends with the batch's own lines.
TEST(BatchRules, OnATerminalNamesAreEscapedAndCtrlCLeavesOnlyTheBatchsLines) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    scripted_batch b(2, {{"new\nline.his", 1 * k_second},
                         {"tab\t\u00e9\u6d4b.his", 10 * k_second},
                         {"c.his", 10 * k_second}});
    b.sys.scripts["new\nline.his"].code = 3;
    b.sys.scripts["tab\t\u00e9\u6d4b.his"].frames = 20;
    b.sys.scripts["tab\t\u00e9\u6d4b.his"].bytes = 2000000;
    b.sys.stop_at = 5 * k_second;
    b.sys.echo_stop = terminal;
    b.sys.columns = terminal ? 100 : 0;
    EXPECT_EQ(b.run().status, 1);
    const std::string tab = terminal ? "tab\\t\u00e9\u6d4b.his" : "tab\t\u00e9\u6d4b.his";
    const std::string newline = terminal ? "new\\nline.his" : "new\nline.his";
    const std::vector<std::string> lines{
        "FAILED (exit status 3): " + newline + ": a1.tif",
        "FAILED (killed by signal 15): " + tab + ": stopped by SIGTERM after 10 of 20 frames",
        "FAILED (killed by signal 15): c.his: stopped by SIGTERM "
        "after 1 of 1 frames",
        "dralvex-batch: 0 of 3 sequences converted"};
    if (terminal) {
      EXPECT_EQ(screen(b.sys.said), lines);
      for (const auto& s : b.sys.said) {
        if (s.text.rfind("\rdralvex-batch: 0 of 3 converted", 0) == 0 && s.text.size() > 40) {
          EXPECT_EQ(s.text.find_first_of("\t\n", 1), std::string::npos) << s.text;
        }
      }
    } else {
      std::string both = b.sys.err + b.sys.out;
      EXPECT_NE(both.find("FAILED (exit status 3): new\nline.his: a1.tif \n"), std::string::npos);
    }
  }
}

// Seconds in a time left as the status line gives it ("0.4 s", "52 s", "3 min 05 s", "2 h 07
// min"), or nothing when the line gives none.
std::optional<double> seconds_left(const std::string& line) {
  const std::size_t end = line.find(" left");
  if (end == std::string::npos) return std::nullopt;
  const std::size_t comma = line.rfind(", ", end), bar = line.rfind("| ", end);
  const std::size_t start = comma == std::string::npos ? bar
                            : bar == std::string::npos ? comma
                                                       : std::max(comma, bar);
  if (start == std::string::npos || start + 2 > end) return std::nullopt;
  const std::string text = line.substr(start + 2, end - start - 2);
  double seconds = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t used = 0;
    const double value = std::stod(text.substr(at), &used);
    at += used + 1;
    const std::size_t unit_end = std::min(text.find(' ', at), text.size());
    const std::string unit = text.substr(at, unit_end - at);
    seconds += value * (unit == "h" ? 3600 : unit == "min" ? 60 : 1);
    at = unit_end + 1;
  }
  return seconds;
}

// The time left holds for any mix once a tenth of the bytes is done: within a factor of two of
// the true rest, for many one-frame sequences before a large one, after it, and a uniform
// campaign. Each sequence's fixed cost counts beside its bytes.
TEST(BatchRules, TimeLeftHoldsForAnyMixOfSizes) {
  struct mix {
    const char* what;
    bool large_first;
    int small;                 // one-frame sequences of 8 kB, 30 ms each
    milliseconds large_takes;  // the 8000-frame sequence of 66 MB, or none
  };
  const mix mixes[] = {{"small ones first", false, 300, 5000},
                       {"the large one first", true, 300, 5000},
                       {"a uniform campaign", false, 0, 0}};
  for (const mix& m : mixes) {
    SCOPED_TRACE(m.what);
    std::vector<std::pair<std::string, milliseconds>> runs;
    for (int k = 0; k < m.small; ++k)
      runs.emplace_back(std::string("s").append(std::to_string(k)).append(".his"), 30);
    if (m.large_takes > 0) {
      runs.insert(m.large_first ? runs.begin() : runs.end(), {"large.his", m.large_takes});
    }
    for (int k = 0; m.small == 0 && k < 20; ++k) {
      runs.emplace_back(std::string("u").append(std::to_string(k)).append(".his"), 1000);
    }
    scripted_batch b(2, runs);
    std::uint64_t total = 0;
    for (auto& [name, script] : b.sys.scripts) {
      const bool large = name == "large.his";
      script.frames = large ? 8000 : name[0] == 'u' ? 40 : 1;
      script.bytes = large ? 66000000 : name[0] == 'u' ? 4000000 : 8000;
      total += script.bytes;
    }
    b.sys.columns = 200;
    EXPECT_EQ(b.run().status, 0);
    const milliseconds end = b.sys.clock;
    std::size_t judged = 0;
    for (const auto& said : b.sys.said) {
      if (said.text.rfind("\rdralvex-batch: ", 0) != 0 || said.at >= end) continue;
      const std::optional<double> left = seconds_left(said.text);
      // How far the bytes are, as the scripted conversions move: judged once a tenth is done.
      std::uint64_t done = 0;
      for (const auto& [name, script] : b.sys.scripts) {
        const auto started = std::find_if(b.sys.starts.begin(), b.sys.starts.end(),
                                          [&](const auto& s) { return s.first == name; });
        if (started == b.sys.starts.end() || said.at <= started->second) continue;
        const double part =
            std::min(1.0, static_cast<double>(said.at - started->second) /
                              static_cast<double>(std::max<milliseconds>(script.takes, 1)));
        done += static_cast<std::uint64_t>(part * static_cast<double>(script.bytes));
      }
      if (!left || done * 10 < total) continue;
      const double rest = static_cast<double>(end - said.at) / 1000.0;
      EXPECT_LE(*left, 2 * rest + 0.1) << said.at << ": " << said.text;
      EXPECT_GE(*left, rest / 2 - 0.1) << said.at << ": " << said.text;
      ++judged;
    }
    EXPECT_GT(judged, 0u);
  }
}

// An end with 0 that the log does not bear out (every announced frame named) is no conversion:
// under Wine a conversion stopped by Ctrl-C can end with 0 without having read its header.
TEST(BatchRules, EndWithZeroThatTheLogDoesNotBearOutIsNoConversion) {
  scripted_batch b(1, {{"a.his", k_second}, {"b.his", k_second}});
  b.sys.as_it_ends = [](scripted_system& sys) {
    std::string& log = sys.files["out/a/dralvex.log"];
    const std::size_t frames = log.find("a1.tif");
    if (frames != std::string::npos) log.erase(frames);
  };
  EXPECT_EQ(b.run().status, 1);
  EXPECT_EQ(b.sys.err,
            "FAILED: a.his: out/a/dralvex.log names 0 frames written of 1, though its conversion "
            "ended with 0; not marked, the next batch converts it again\n");
  EXPECT_EQ(b.sys.marked.count("out/a"), 0u);
  EXPECT_EQ(b.sys.marked.count("out/b"), 1u);
}

// Names are escaped on each stream that is a terminal, whatever the other is: a name that would
// clear the screen never reaches a terminal as it is, and a file gets it as it is.
TEST(BatchRules, EachStreamThatIsATerminalGetsItsNamesEscaped) {
  const std::string evil = "x\x1b[2J\x1b[H.his";
  for (const bool out_terminal : {false, true}) {
    for (const bool err_terminal : {false, true}) {
      SCOPED_TRACE(std::to_string(out_terminal) + std::to_string(err_terminal));
      scripted_batch b(1, {{evil, k_second}, {"y\n.his", k_second}});
      b.sys.scripts[evil].code = 3;
      b.sys.out_terminal = out_terminal;
      b.sys.err_terminal = err_terminal;
      EXPECT_EQ(b.run().status, 1);
      EXPECT_EQ(b.sys.err,
                "FAILED (exit status 3): " + std::string(err_terminal ? "x\\e[2J\\e[H.his" : evil) +
                    ": a1.tif \n");
      EXPECT_EQ(b.sys.out.rfind(out_terminal ? "dralvex-batch: y\\n.his: 1 frame"
                                             : "dralvex-batch: y\n.his: 1 frame",
                                0),
                0u)
          << b.sys.out;
    }
  }
}

// A campaign stopped by Ctrl-C: on a terminal the sequences never started are one line, with what
// to do; in a file or pipe each is listed, for the programs that read it.
TEST(BatchRules, NeverStartedAreOneLineOnATerminalAndEachElsewhere) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    scripted_batch b(
        1,
        {{"a.his", 10 * k_second}, {"b.his", k_second}, {"c.his", k_second}, {"d.his", k_second}});
    b.sys.stop_at = 5 * k_second;
    b.sys.err_terminal = terminal;
    EXPECT_EQ(b.run().status, 1);
    EXPECT_EQ(b.sys.err,
              "FAILED (killed by signal 15): a.his: stopped by SIGTERM after 1 of 1 frames\n" +
                  std::string(terminal ? "FAILED: 3 sequences never started; the same "
                                         "command converts them\n"
                                       : "FAILED: b.his: never started\n"
                                         "FAILED: c.his: never started\n"
                                         "FAILED: d.his: never started\n"));
  }
}

// Off a terminal (a Slurm task's log), a conversion running for a minute or more says how many of
// its frames are written, once a minute; a short one never does.
TEST(BatchRules, OffATerminalALongConversionSaysHowFarItIsEachMinute) {
  scripted_batch b(2, {{"long.his", 150 * k_second}, {"short.his", 30 * k_second}});
  b.sys.scripts["long.his"].frames = 8000;
  b.sys.scripts["short.his"].frames = 10;
  EXPECT_EQ(b.run().status, 0);
  std::vector<std::pair<milliseconds, std::string>> out;
  for (const auto& said : b.sys.said) out.emplace_back(said.at, said.text);
  const std::vector<std::pair<milliseconds, std::string>> expected{
      {30000, "dralvex-batch: short.his: 10 frames converted in 30 s\n"},
      {60000, "dralvex-batch: long.his: 3200 of 8000 frames so far\n"},
      {120000, "dralvex-batch: long.his: 6400 of 8000 frames so far\n"},
      {150000, "dralvex-batch: long.his: 8000 frames converted in 2 min 30 s\n"},
      {150000, "dralvex-batch: 2 of 2 sequences converted\n"}};
  EXPECT_EQ(out, expected);
}

// A campaign as find gives it, at 80 columns: the running sequences are named by their base
// names, the part that tells them apart, and the line fits.
TEST(BatchRules, ACampaignAtEightyColumnsNamesItsRunningSequencesByBaseName) {
  std::vector<std::pair<std::string, milliseconds>> runs;
  for (int k = 1; k <= 6; ++k) {
    runs.emplace_back("/data/campaign 7/day 2/s0000" + std::to_string(k) + ".his", 3 * k_second);
  }
  scripted_batch b(2, runs);
  for (auto& [name, script] : b.sys.scripts) script.frames = 30;
  b.sys.columns = 80;
  EXPECT_EQ(b.run().status, 0);
  bool named = false;
  for (const auto& said : b.sys.said) {
    if (said.text.rfind("\rdralvex-batch: ", 0) != 0) continue;
    const std::string line = said.text.substr(1, said.text.find('\r', 1) - 1);
    EXPECT_LE(batch::columns_of(line), 78u) << line;
    EXPECT_EQ(line.find("/data"), std::string::npos) << line;
    named = named || line.find(" | s00001.his ") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

// A terminal made narrower while the batch runs: the line and the blanks over the one before fit
// the new width, so that nothing wraps onto a row of its own.
TEST(BatchRules, TerminalMadeNarrowerGetsNoLineWiderThanItself) {
  scripted_batch b(2, {{"a rather long name of a sequence.his", 4 * k_second},
                       {"another long name of a sequence.his", 4 * k_second}});
  for (auto& [name, script] : b.sys.scripts) {
    script.frames = 40;
    script.bytes = 4000000;
  }
  b.sys.columns = 120;
  b.sys.resize = {{1500, 30}};
  EXPECT_EQ(b.run().status, 0);
  std::size_t narrow_draws = 0;
  // The screen as a terminal that cuts its rows when made narrower keeps it.
  std::string before, after;
  for (const auto& s : b.sys.said) {
    (s.at < 1500 ? before : after) += s.text;
    if (s.text.empty() || s.text[0] != '\r') continue;
    // Each piece between carriage returns within the width; blanks may reach the last column,
    // the carriage return that follows them comes first; the cursor stays two columns short.
    const unsigned width = s.at >= 1500 ? 30u : 120u;
    for (std::size_t at = 1; at <= s.text.size();) {
      const std::size_t end = std::min(s.text.find('\r', at), s.text.size());
      const std::string piece = s.text.substr(at, end - at);
      EXPECT_LE(batch::columns_of(piece.substr(0, piece.find_last_not_of(' ') + 1)), width - 3)
          << s.at << " " << s.text;
      EXPECT_LE(batch::columns_of(piece), width) << s.at << " " << s.text;
      at = end + 1;
    }
    const std::string last = s.text.substr(s.text.rfind('\r') + 1);
    EXPECT_LE(batch::columns_of(last), width - 2) << s.at << " " << s.text;
    if (s.at >= 1500) ++narrow_draws;
  }
  EXPECT_GT(narrow_draws, 1u);
  // Drawn again at once when the size changed, not at the next second.
  EXPECT_TRUE(std::any_of(b.sys.said.begin(), b.sys.said.end(), [](const auto& s) {
    return s.at == 1500 && s.text.rfind("\rdralvex-batch:", 0) == 0;
  }));
  std::string cut;
  for (const std::string& row : test_support::terminal_screen(before)) {
    cut += (cut.empty() ? "" : "\n") + batch::cut_to_columns(row, 30);
  }
  EXPECT_EQ(test_support::terminal_screen(cut + after),
            std::vector<std::string>{"dralvex-batch: 2 of 2 sequences converted"});
}

// The time left of FIFOs (no size) comes from the frames their headers announce; a mix takes
// both; a FIFO not started yet leaves it unknown.
TEST(BatchRules, TimeLeftOfSequencesWithoutASizeComesFromTheirFrames) {
  struct row {
    const char* what;
    unsigned jobs;
    std::uint64_t bytes_of_b;  // a.his is always a FIFO
    const char* at_one_second;
  };
  const row rows[] = {
      {"FIFOs only", 2, 0,
       "dralvex-batch: 0 of 2 converted | a.his 10/40, b.his 10/40 | 20 frames/s, 3.0 s left"},
      {"a FIFO and a file", 2, 4000000,
       "dralvex-batch: 0 of 2 converted | a.his 10/40, b.his 10/40"
       " | 20 frames/s, 1.0 MB/s, 3.0 s left"},
      {"a FIFO not started", 1, 0,
       "dralvex-batch: 0 of 2 converted | a.his 10/40 | 10 frames/s, time left unknown"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scripted_batch b(r.jobs, {{"a.his", 4 * k_second}, {"b.his", 4 * k_second}});
    for (auto& [name, script] : b.sys.scripts) script.frames = 40;
    b.sys.scripts["b.his"].bytes = r.bytes_of_b;
    b.sys.columns = 120;
    EXPECT_EQ(b.run().status, 0);
    std::string drawn;
    for (const auto& s : b.sys.said) {
      if (s.at == 1000 && s.text.rfind("\rdralvex-batch: 0 of 2", 0) == 0) {
        drawn = s.text.substr(1, s.text.find_last_not_of(' '));
      }
    }
    EXPECT_EQ(drawn, r.at_one_second);
  }
}

}  // namespace

// Two sequences of the batch whose directories are one on a file system that ignores case
// (out/Run1 and out/run1 on exFAT), where that was not seen before the batch began: the second
// finds the first's log in its directory and is listed with both names, never told to remove the
// first's conversion. The scripted system keeps the names apart, so the first's log is put at the
// second's name.
TEST(BatchRules, SequencesSharingADirectoryThatIgnoresCaseAreToldSo) {
  scripted_batch b(1, {{"A/Run1.his", k_second}, {"B/run1.his", k_second}});
  b.sys.files["out/run1/dralvex.log"] = batch::log_owner_line("A/Run1.his", "");
  const batch::batch_end end = b.run();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(b.sys.err,
            "FAILED: B/run1.his: A/Run1.his and B/run1.his would share out/run1: its file system "
            "ignores case; give one another -o\n");
  EXPECT_EQ(b.sys.files.count("out/run1/dralvex-batch.done"), 0u);
}

// Each file's bytes are read once, as its marker is written: each sequence and each file its
// conversion left, the dark and the direct image once for the whole batch. A batch run again over
// files whose numbers are as their markers say reads none.
TEST(BatchRules, EachFileIsReadOnceToBeMarkedAndAResumeReadsNone) {
  scripted_batch b(1, {{"a.his", k_second}, {"b.his", k_second}});
  ASSERT_EQ(b.run().status, 0);
  for (const char* path : {"a.his", "b.his", "dark.img", "direct.img", "out/a/dralvex.log",
                           "out/a/a1.tif", "out/b/dralvex.log", "out/b/a1.tif"}) {
    EXPECT_EQ(b.sys.bytes_read[path], 1) << path;
  }
  for (const auto& [path, reads] : b.sys.bytes_read) EXPECT_EQ(reads, 1) << path;
  b.sys.bytes_read.clear();
  b.sys.out.clear();
  ASSERT_EQ(b.run().status, 0);
  EXPECT_EQ(b.sys.out,
            "dralvex-batch: 2 converted before from the same inputs, not again\n"
            "dralvex-batch: 2 of 2 sequences converted\n");
  EXPECT_TRUE(b.sys.bytes_read.empty());
}
