// dralvex-batch: converts many HIS sequences with one pair of calibration images, one dralvex
// process per sequence, as many at a time as there are processors to run on, each into a
// directory of its own. Its rules are batch_rules'; here is the real system they run over.
// Goes on past a sequence that fails and ends by listing every sequence not converted, with the
// reason. Exit status 0 when every sequence was converted, 1 when any was not, 2 when nothing was
// run, 3 when its report could not all be written.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch_plan.h"
#include "batch/batch_rules.h"
#include "common/calibration_header.h"
#include "common/console.h"
#include "common/files.h"
#include "common/identity.h"
#include "common/locks_and_flushes.h"
#include "common/names.h"
#include "common/processes.h"

namespace {

// The exit status of a batch whose report could not all be written, whatever it converted.
constexpr int k_report_lost = 3;

// The most a marker or a conversion's log may hold to be read back: a marker takes about 100
// bytes a frame and a log about 10, so 64 MiB is far more than any sequence's; a larger file at
// those names is none of the batch's.
constexpr std::size_t k_small_file_limit = std::size_t{64} << 20;

// The rules' system: this one's.
class real_system : public batch::system {
 public:
  batch::milliseconds now() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void say(bool error, const std::string& text) override {
    const bool written = std::fputs(text.c_str(), error ? stderr : stdout) != EOF &&
                         (error || std::fflush(stdout) == 0);
    if (!written) report_lost = true;
  }
  // A line of the batch's report could not be written (a closed pipe, a full disk): the
  // conversions went on, and the exit status says so.
  bool report_lost = false;
  // A terminal that cannot redraw a line in place (an Emacs shell, a CI console) gets the lines of
  // a file, its names still escaped.
  unsigned terminal_columns() override {
    const char* term = std::getenv("TERM");
    return term && std::string(term) == "dumb" ? 0 : platform::terminal_columns();
  }
  bool is_terminal(bool error) override { return platform::is_terminal(error); }
  bool terminal_resized() override { return platform::terminal_resized(); }
  std::optional<platform::content_id> identity(const std::string& path) override {
    return platform::content_identity(path);
  }
  std::string bytes_of(const std::string& path) override { return platform::content_hash(path); }
  bool keeps_numbers(const std::string& path) override {
    return platform::keeps_file_numbers(path);
  }
  std::uint64_t size_of(const std::string& path) override {
    return platform::look_at_input(path, 0).size;
  }
  found read_file(const std::string& path, std::string& content, std::string& reason) override {
    switch (platform::read_small_file(path, k_small_file_limit, content, reason)) {
      case platform::small_file::read:
        return found::read;
      case platform::small_file::absent:
        return found::absent;
      case platform::small_file::refused:
        break;
    }
    return found::refused;
  }
  bool write_file(const std::string& path, const std::string& content,
                  std::string& reason) override {
    return platform::write_file_replacing(path, content, reason);
  }
  void remove_file(const std::string& path) override { (void)platform::remove_file(path.c_str()); }
  bool regular_files(const std::string& dir, std::vector<std::string>& names) override {
    return platform::regular_files(dir, names);
  }
  std::string resolved(const std::string& path) override { return platform::resolved(path); }
  bool same_name(const std::string& a, const std::string& b) override {
    return platform::same_name(a, b);
  }
  bool make_directories(const std::string& dir, std::string& reason) override {
    return platform::make_directories(dir, reason);
  }
  lock open_log(const std::string& dir, const std::string& first_line, batch::log_id& log,
                std::string& reason) override;
  void close_log(batch::log_id log) override { logs_.erase(log); }
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::string& dir, batch::log_id log, batch::process_id& started,
             std::string& reason) override {
    return platform::start(program, args, platform::absolute(dir), *logs_.at(log), started, reason);
  }
  waited wait(const std::vector<batch::process_id>& running,
              std::optional<batch::milliseconds> deadline, bool until_stop,
              batch::process_end& ended, std::string& reason) override;
  int stop_request() override { return platform::stop_request(); }
  void pass_on(int request, const std::vector<batch::process_id>& running) override {
    platform::pass_on(request, running);
  }
  void flush(std::vector<batch::flush_request>& requests) override;

 private:
  std::map<batch::log_id, std::unique_ptr<platform::held_log>> logs_;
  batch::log_id next_log_ = 0;
};

real_system::lock real_system::open_log(const std::string& dir, const std::string& first_line,
                                        batch::log_id& log, std::string& reason) {
  auto held = std::make_unique<platform::held_log>();
  const platform::held_log::result r = held->open(dir + "/" + batch::k_log_name, reason);
  if (r == platform::held_log::result::busy) return lock::busy;
  if (r == platform::held_log::result::failed || !held->write(first_line, reason)) {
    return lock::failed;
  }
  log = next_log_++;
  logs_[log] = std::move(held);
  return r == platform::held_log::result::no_locks ? lock::no_locks : lock::held;
}

real_system::waited real_system::wait(const std::vector<batch::process_id>& running,
                                      std::optional<batch::milliseconds> deadline, bool until_stop,
                                      batch::process_end& ended, std::string& reason) {
  const long long timeout = deadline ? std::max<long long>(*deadline - now(), 0) : -1;
  platform::ending e;
  switch (platform::wait_for_any(running, timeout, until_stop, e, reason)) {
    case platform::wait_result::ended:
      ended = {e.which, e.by_signal, e.code};
      return waited::ended;
    case platform::wait_result::timed_out:
      return waited::deadline;
    case platform::wait_result::stopped:
      return waited::stop;
    case platform::wait_result::failed:
      break;
  }
  return waited::failed;
}

void real_system::flush(std::vector<batch::flush_request>& requests) {
  std::vector<platform::flush_request> asked;
  for (const batch::flush_request& r : requests) {
    platform::flush_request f;
    f.dir = r.dir;
    f.log_name = batch::k_log_name;
    f.log = logs_.at(r.log).get();
    asked.push_back(std::move(f));
  }
  platform::flush_directories(asked);
  for (std::size_t k = 0; k < requests.size(); ++k) {
    requests[k].flushed = asked[k].flushed;
    requests[k].reason = asked[k].reason;
  }
}

// Why the batch cannot run as asked, before anything is touched: the line to print, or empty.
std::string refusal_before_anything(batch::options& o) {
  // A campaign's checks take a moment: a user at a terminal sees what the batch is doing.
  if (o.sequences.size() >= 1000 && platform::terminal_columns() > 0) {
    std::printf("dralvex-batch: checking %zu sequences\n", o.sequences.size());
    std::fflush(stdout);
  }
  std::string mistake = batch::argument_refusal(o);
  for (const auto& [role, name] : {std::pair{"dark", &o.dark}, std::pair{"direct", &o.direct}}) {
    if (mistake.empty()) {
      mistake = batch::calibration_refusal(
          role, *name, platform::look_at_input(*name, calibration_header::k_bytes));
    }
  }
  for (const std::string& sequence : o.sequences) {
    if (!mistake.empty()) break;
    mistake = batch::sequence_refusal(sequence, platform::look_at_input(sequence, 0));
  }
  if (!mistake.empty()) return mistake;
  o.ending_any_case = platform::same_name("x.his", "x.HIS");
  o.backslash_separates = platform::separates_parts('\\');
  if (!o.ending_any_case && platform::folds_case(o.out_dir)) {
    // The output's file system takes Run1 and run1 as one directory.
    const auto folded = [](std::string name) {
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return name;
    };
    mistake = batch::refusal(
        o, platform::stored_name,
        [&](const std::string& a, const std::string& b) { return folded(a) == folded(b); }, folded);
  } else {
    mistake = batch::refusal(o, platform::stored_name, platform::same_name, platform::name_key);
  }
  if (!mistake.empty()) return mistake;
  mistake = batch::unmatched_refusal(
      o, [](const std::string& name) { return platform::look_at_input(name, 0).found; });
  if (!mistake.empty()) return mistake;
  return batch::input_refusal(o, [](const std::string& path, bool follow) {
    platform::file_kind kind = platform::file_kind::other;
    platform::file_identity id;
    if (!platform::look_at(path.c_str(), follow, kind, id)) return std::string();
    return id.text();
  });
}

// The sequences of --from's lists, each in the order given, after those of the command line, with
// the wildcards of each expanded where the shell would have done it; false, after its line, when
// a list cannot be read or the lists name none.
bool add_listed(batch::options& o) {
  for (const std::string& from : o.from) {
    std::string list, reason;
    if (!platform::read_all(from, list, reason)) {
      std::fprintf(stderr, "dralvex-batch: cannot read the list %s: %s; nothing converted\n",
                   from.c_str(), reason.c_str());
      return false;
    }
    std::vector<std::string> listed = batch::names_in_list(list, o.list_nul);
    if (!platform::shell_expands_wildcards()) {
      listed.insert(listed.begin(), "--");
      listed = batch::with_wildcards_expanded(listed, platform::names_matching);
      listed.erase(listed.begin());
    }
    o.sequences.insert(o.sequences.end(), listed.begin(), listed.end());
  }
  if (o.sequences.empty()) {
    std::string lists;
    for (const std::string& from : o.from) lists += (lists.empty() ? "" : ", ") + from;
    std::fprintf(stderr, "dralvex-batch: the list%s %s name%s no sequence; nothing converted\n",
                 o.from.size() > 1 ? "s" : "", lists.c_str(), o.from.size() > 1 ? "" : "s");
    return false;
  }
  return true;
}

// The batch's setup from its options; false, after its line, when it cannot run.
bool set_up(batch::options& o, batch::batch_setup& setup) {
  setup.logs_held_at_most = platform::most_logs_held();
  o.jobs = std::min({o.jobs, platform::most_at_once(), setup.logs_held_at_most});
  setup.dralvex = platform::find_program("dralvex");
  if (setup.dralvex.empty()) {
    std::fputs("dralvex-batch: dralvex is not on the PATH\n", stderr);
    return false;
  }
  const std::string refused = refusal_before_anything(o);
  if (!refused.empty()) {
    std::fputs(refused.c_str(), stderr);
    return false;
  }
  std::string reason;
  if (!platform::make_directories(o.out_dir, reason)) {
    std::fprintf(stderr,
                 "dralvex-batch: cannot create the output directory %s: %s; nothing converted\n",
                 o.out_dir.c_str(), reason.c_str());
    return false;
  }
  setup.dark = platform::absolute(o.dark);
  setup.direct = platform::absolute(o.direct);
  setup.version = DRALVEX_VERSION;
  for (const std::string& s : o.sequences) setup.inputs.push_back(platform::absolute(s));
  return true;
}

// The batch as main runs it.
int batch_main(int argc, char** argv) {
  // Before anything is opened: a log that took the number of a closed standard stream would be
  // handed to a conversion as that stream, and then closed under it.
  // Also the console lines as the same bytes as on other systems (Windows: no "\r\n").
  (void)platform::repair_standard_streams();
  const std::vector<std::string> args = platform::arguments(argc, argv);
  std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (!platform::shell_expands_wildcards()) {
    words = batch::with_wildcards_expanded(words, platform::names_matching);
  }
  batch::options options;
  std::string why;
  if (!batch::parse_arguments(words, platform::core_count(), options, &why)) {
    std::fputs(why.c_str(), stderr);
    std::fputs(batch::k_usage, stderr);
    return 2;
  }
  if (options.help || options.version) {
    const std::string text = options.help ? batch::help_text(options.jobs)
                                          : std::string("dralvex-batch ") + DRALVEX_VERSION + "\n";
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (!options.from.empty() && !add_listed(options)) return 2;
  // A mistake in the arguments ends the batch before any directory, marker or log is touched.
  batch::batch_setup setup;
  if (!set_up(options, setup)) return 2;
  platform::catch_stop_requests();
  real_system sys;
  const batch::batch_end end = batch::run_batch(options, setup, sys);
  if (std::fflush(stdout) != 0) sys.report_lost = true;
  if (end.stop_request != 0) platform::end_as(end.stop_request);
  return sys.report_lost ? k_report_lost : end.status;
}

}  // namespace

int main(int argc, char** argv) {
  // The batch reports every failure it expects as a value; what the standard library could still
  // throw (memory exhausted for a campaign's names) ends it here with the reason, never with an
  // abort that leaves no report.
  try {
    return batch_main(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "dralvex-batch: stopped: %s\n", e.what());
    return 1;
  }
}
