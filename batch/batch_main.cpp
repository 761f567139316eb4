// dralvex-batch: converts many HIS sequences with one pair of calibration images, one dralvex
// process per sequence, as many at a time as there are cores, each into a directory of its own.
// Goes on past a sequence that fails and ends by listing every sequence not converted, with the
// reason. Exit status 0 when every sequence was converted, 1 when any was not, 2 when nothing was
// run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch_plan.h"
#include "batch/batch_system.h"
#include "common/platform.h"

namespace {

using batch::outcome;

using clock_type = std::chrono::steady_clock;

// A long batch flushes at least this often, so that a batch that dies keeps the markers of what
// it converted before; a short one flushes once, when its last conversion has ended.
constexpr auto k_flush_interval = std::chrono::seconds(10);

// One conversion under way, then waiting for its flush: its sequence, what holds its directory,
// the marker it earns once its files are on the disk.
struct conversion {
  std::size_t index = 0;
  batch_system::process process = 0;
  batch_system::held_log log;
  std::string marker;
  clock_type::time_point ended;
};

struct batch_run {
  batch::options options;
  std::string dralvex, dark, direct;
  std::vector<outcome> outcomes;
  std::vector<std::string> notes;
  std::vector<std::unique_ptr<conversion>> running;
  std::vector<std::unique_ptr<conversion>> unflushed;  // ended with 0, in the order begun
  bool said_no_locks = false;
  unsigned logs_held_at_most = 1;

  std::string directory(std::size_t k) const {
    return batch::directory_of(options, options.sequences[k]);
  }

  // Makes the sequence's directory, takes it and starts its conversion; a sequence that cannot
  // get that far gets its outcome here.
  void begin(std::size_t k) {
    outcome& how = outcomes[k];
    const std::string dir = directory(k);
    const std::string input = batch_system::absolute(options.sequences[k]);
    // Taken before the conversion reads them: inputs changed while it runs are not what the
    // marker says, and the next batch converts them again.
    const std::string identities[] = {batch_system::file_identity(input),
                                      batch_system::file_identity(dark),
                                      batch_system::file_identity(direct)};
    const bool identified =
        !identities[0].empty() && !identities[1].empty() && !identities[2].empty();
    const std::string marker =
        batch::marker_text(DRALVEX_VERSION, identities[0], identities[1], identities[2]);
    const std::string marker_path = dir + "/" + batch::k_marker_name;
    if (identified && !options.force) {
      const batch::marker_verdict verdict = batch::judge_marker(
          batch_system::read_file(marker_path), marker,
          [&](const std::string& name) { return batch_system::file_identity(dir + "/" + name); });
      if (verdict.what == batch::marker_verdict::kind::already) {
        how.what = outcome::kind::already;
        return;
      }
      if (verdict.what == batch::marker_verdict::kind::output_changed) {
        notes[k] +=
            "dralvex-batch: " + options.sequences[k] + ": " + verdict.why + "; converting again\n";
      }
    }
    if (!batch_system::make_directories(dir, how.reason)) {
      how.what = outcome::kind::no_directory;
      return;
    }
    auto c = std::make_unique<conversion>();
    c->index = k;
    switch (c->log.open(dir, how.reason)) {
      case batch_system::held_log::result::busy:
        how.what = outcome::kind::busy;
        return;
      case batch_system::held_log::result::failed:
        how.what = outcome::kind::no_log;
        return;
      case batch_system::held_log::result::no_locks:
        if (!said_no_locks) {
          std::fprintf(stderr,
                       "dralvex-batch: %s offers no file locks: a batch converting into the same "
                       "directory at the same time would go unnoticed\n",
                       dir.c_str());
          said_no_locks = true;
        }
        break;
      case batch_system::held_log::result::held:
        break;
    }
    // Whatever this conversion leaves, it is not what the old marker says until it is flushed.
    batch_system::remove_file(marker_path);
    if (identified) c->marker = marker;
    if (!batch_system::start(dralvex, {input, dark, direct}, batch_system::absolute(dir), c->log,
                             c->process, how.reason)) {
      how.what = outcome::kind::not_started;
      return;
    }
    how.what = outcome::kind::interrupted;  // until it ends
    running.push_back(std::move(c));
  }

  // A conversion has ended: one that ended with 0 waits for the next flush.
  void end(const batch_system::ending& ended) {
    std::size_t slot = 0;
    while (slot < running.size() && running[slot]->process != ended.which) ++slot;
    if (slot == running.size()) return;
    std::unique_ptr<conversion> c = std::move(running[slot]);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(slot));
    outcome& how = outcomes[c->index];
    how.code = ended.code;
    if (ended.by_signal) {
      how.what = outcome::kind::signal;
    } else if (ended.code != 0) {
      how.what = outcome::kind::exit_status;
    } else {
      c->ended = clock_type::now();
      std::size_t at = unflushed.size();
      while (at > 0 && unflushed[at - 1]->index > c->index) --at;
      unflushed.insert(unflushed.begin() + static_cast<std::ptrdiff_t>(at), std::move(c));
    }
  }

  // A sequence counts as converted once its files, its log and its directory are on the disk;
  // only then does its marker say so.
  void flush() {
    std::vector<batch_system::flush_request> requests;
    for (const auto& c : unflushed) {
      batch_system::flush_request r;
      r.dir = directory(c->index);
      r.log = &c->log;
      requests.push_back(std::move(r));
    }
    batch_system::flush_directories(requests);
    for (std::size_t k = 0; k < unflushed.size(); ++k) {
      conversion& c = *unflushed[k];
      outcome& how = outcomes[c.index];
      if (!requests[k].flushed) {
        how.what = outcome::kind::flush_failed;
        how.reason = requests[k].reason;
        continue;
      }
      how.what = outcome::kind::converted;
      const std::string dir = directory(c.index);
      const std::string log = batch_system::read_file(dir + "/dralvex.log");
      std::string reason;
      if (!c.marker.empty() &&
          !batch_system::write_file_replacing(
              dir + "/" + batch::k_marker_name,
              batch::marker_with_outputs(c.marker, outputs(dir, log)), reason)) {
        notes[c.index] += "dralvex-batch: " + options.sequences[c.index] +
                          ": converted, but its marker cannot be written (" + reason +
                          "): the next batch converts it again\n";
      }
      note_earlier_files(c.index, dir, log);
      notes[c.index] += batch::unannounced_frames_note(options.sequences[c.index], log);
    }
    // The markers themselves, so that the next batch finds them after a power cut: one more
    // flush of the same file systems, which now have little more to write.
    std::vector<batch_system::flush_request> markers;
    for (std::size_t k = 0; k < unflushed.size(); ++k) {
      if (requests[k].flushed) markers.push_back(requests[k]);
    }
    if (!markers.empty()) batch_system::flush_directories(markers);
    unflushed.clear();
  }

  // Due once the conversion that ended first has waited the interval; `unflushed` is in the
  // order begun, which is not the order ended.
  bool flush_due() const {
    const auto now = clock_type::now();
    return std::any_of(unflushed.begin(), unflushed.end(),
                       [&](const auto& c) { return now - c->ended >= k_flush_interval; });
  }

  // The files a conversion left, as they are once on the disk: its log and the frames it names.
  static std::vector<batch::output_file> outputs(const std::string& dir, const std::string& log) {
    std::vector<batch::output_file> files{{"dralvex.log", ""}};
    for (const std::string& name : batch::frames_written(log)) files.push_back({name, ""});
    for (batch::output_file& f : files)
      f.identity = batch_system::file_identity(dir + "/" + f.name);
    return files;
  }

  // Frame files this conversion did not write stay, and are named: whoever opens the directory
  // as an image sequence would get them too.
  void note_earlier_files(std::size_t k, const std::string& dir, const std::string& log) {
    const std::vector<std::string> written = batch::frames_written(log);
    std::vector<std::string> names;
    if (!batch_system::regular_files(dir, names)) return;
    std::size_t earlier = 0;
    for (const std::string& name : names) {
      if (!batch::is_frame_name(name)) continue;
      bool ours = false;
      for (const std::string& w : written) ours = ours || batch_system::same_name(w, name);
      if (!ours) ++earlier;
    }
    if (earlier > 0) notes[k] += batch::earlier_files_note(options.sequences[k], earlier, dir);
  }

  std::vector<batch_system::process> processes() const {
    std::vector<batch_system::process> all;
    for (const auto& c : running) all.push_back(c->process);
    return all;
  }

  // Runs every sequence; returns the stop request that ended the batch early, or 0.
  int convert_all() {
    std::size_t next = 0;
    while (true) {
      while (batch_system::stop_request() == 0 && running.size() < options.jobs &&
             next < options.sequences.size()) {
        // Each conversion holds its log from its start to its flush: near the limit, the ended
        // ones are flushed first, which lets their logs go.
        if (running.size() + unflushed.size() >= logs_held_at_most) flush();
        begin(next++);
      }
      if (running.empty()) {
        flush();
        return batch_system::stop_request();
      }
      batch_system::ending ended;
      if (batch_system::wait_for_any(processes(), ended)) {
        end(ended);
        if (flush_due()) flush();
        continue;
      }
      // Stopped: the running conversions are told, and what they finish still counts.
      const int request = batch_system::stop_request();
      batch_system::pass_on(request, processes());
      while (!running.empty()) {
        if (batch_system::wait_for_any(processes(), ended, false)) end(ended);
      }
      flush();
      return request;
    }
  }

  int report() const {
    std::size_t converted = 0, already = 0;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      const outcome& how = outcomes[k];
      std::fputs(notes[k].c_str(), stdout);
      if (how.what == outcome::kind::already) ++already;
      if (how.what == outcome::kind::converted || how.what == outcome::kind::already) {
        ++converted;
        continue;
      }
      const bool logged =
          how.what == outcome::kind::exit_status || how.what == outcome::kind::signal;
      const std::string log =
          logged ? batch_system::read_file(directory(k) + "/dralvex.log") : std::string();
      std::fputs(batch::failure_line(options.sequences[k], directory(k), how, log).c_str(), stderr);
    }
    if (already > 0) {
      std::printf("dralvex-batch: %zu converted before from the same inputs, not again\n", already);
    }
    std::printf("dralvex-batch: %zu of %zu sequences converted\n", converted, outcomes.size());
    std::fflush(stdout);
    return converted == outcomes.size() ? 0 : 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a log that took the number of a closed standard stream would be
  // handed to a conversion as that stream, and then closed under it.
  (void)platform::repair_standard_streams();
  batch_system::binary_console();
  const std::vector<std::string> args = batch_system::arguments(argc, argv);
  batch_run run;
  if (!batch::parse_arguments(
          std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
          batch_system::core_count(), run.options)) {
    std::fputs(batch::k_usage, stderr);
    return 2;
  }
  if (run.options.help) {
    std::fputs(batch::help_text(run.options.jobs).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  // A mistake in the arguments ends the batch before any directory, marker or log is touched.
  std::string mistake = batch::argument_refusal(run.options);
  for (const auto& [role, name] :
       {std::pair{"dark", &run.options.dark}, std::pair{"direct", &run.options.direct}}) {
    if (mistake.empty()) {
      mistake = batch::calibration_refusal(
          role, *name, batch_system::look_at_input(*name, batch::k_calibration_header));
    }
  }
  if (!mistake.empty()) {
    std::fputs(mistake.c_str(), stderr);
    return 2;
  }
  run.logs_held_at_most = batch_system::most_logs_held();
  run.options.jobs =
      std::min({run.options.jobs, batch_system::most_at_once(), run.logs_held_at_most});
  run.dralvex = batch_system::find_program("dralvex");
  if (run.dralvex.empty()) {
    std::fputs("dralvex-batch: dralvex is not on the PATH\n", stderr);
    return 2;
  }
  run.options.ending_any_case = batch_system::same_name("x.his", "x.HIS");
  std::string refused =
      batch::refusal(run.options, batch_system::stored_name, batch_system::same_name);
  if (refused.empty()) {
    refused = batch::unmatched_refusal(run.options, [](const std::string& name) {
      return batch_system::look_at_input(name, 0).found;
    });
  }
  if (!refused.empty()) {
    std::fputs(refused.c_str(), stderr);
    return 2;
  }
  std::string reason;
  if (!batch_system::make_directories(run.options.out_dir, reason)) {
    std::fprintf(stderr,
                 "dralvex-batch: cannot create the output directory %s: %s; nothing converted\n",
                 run.options.out_dir.c_str(), reason.c_str());
    return 2;
  }
  run.dark = batch_system::absolute(run.options.dark);
  run.direct = batch_system::absolute(run.options.direct);
  run.outcomes.resize(run.options.sequences.size());
  run.notes.resize(run.options.sequences.size());

  batch_system::catch_stop_requests();
  const int request = run.convert_all();
  const int status = run.report();
  if (request != 0) batch_system::end_as(request);
  return status;
}
