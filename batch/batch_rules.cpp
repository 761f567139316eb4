// dralvex-batch's rules: the conversions started in the order given, at most `jobs` at a time;
// each one that ended with 0 flushed with the others of its moment, then marked; the report.
#include "batch/batch_rules.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "batch/batch_progress.h"
#include "common/console_words.h"
#include "common/frame_names.h"

namespace batch {

namespace {

// One sequence of the batch: how it stands (never started until it has ended) and the
// notes it gets in the report.
struct sequence_record {
  outcome result;
  std::vector<std::string> notes;  // lines, each said on its own
};

// A conversion from its start to its flush; it holds its log, and with it its directory, while
// it lives.
struct conversion {
  system& sys;
  std::size_t index = 0;
  process_id process = 0;
  log_id log = -1;
  std::string marker;  // the inputs' part of its marker; empty when an input had no identity
  // The identities of the sequence, the dark and the direct image as it started.
  std::string inputs[3];
  std::string owner_line;  // the line its log begins with, naming the sequence
  milliseconds started = 0, ended = 0;
  std::string log_text;  // its log once it ended with 0: nothing writes to it after that
  std::vector<output_file> outputs;  // its log and the frames it wrote, as they were as it ended
  std::string log_opened;            // its log's identity once the batch wrote its first line
  bool log_times_kept = true;        // its log's modification time moved as dralvex wrote it

  explicit conversion(system& s) : sys(s) {}
  ~conversion() {
    if (log >= 0) sys.close_log(log);
  }
  conversion(const conversion&) = delete;
  conversion& operator=(const conversion&) = delete;
};

class batch_rules {
 public:
  batch_rules(const options& o, const batch_setup& setup, system& sys)
      : o_(o), setup_(setup), sys_(sys), sequences_(o.sequences.size()) {}
  batch_end run();

 private:
  std::string directory(std::size_t k) const { return directory_of(o_, o_.sequences[k]); }
  console_words::conversion_names names(std::size_t k) const {
    return {setup_.inputs[k], setup_.dark, setup_.direct};
  }
  std::string inputs_marker(std::size_t k, const std::string (&identities)[3], bool& identified);
  std::string input_bytes(const std::string& path);
  // What identifies a file and its content now, as markers write it (empty when nothing does).
  std::string identity_now(const std::string& path) { return identity_text(sys_.identity(path)); }
  std::string marker_of(const conversion& c, const std::string& dir, std::vector<output_file>& now,
                        const std::vector<std::string>& notes, std::string& reason);
  bool another_sequences(std::size_t k, const std::optional<std::string>& marker,
                         const std::string& file);
  bool converted_before(std::size_t k, const std::optional<std::string>& found,
                        const std::string& marker);
  std::string log_of(std::size_t k);
  bool take_directory(std::size_t k, conversion& c);
  void start_conversion(std::size_t k);
  void conversion_ended(const process_end& ended);
  void say(bool error, const std::string& text);
  void clear_status();
  void draw_status();
  void say_progress();
  progress_figures figures();
  std::optional<milliseconds> next_wake() const;
  void flush();
  bool mark(conversion& c, const flush_request& request);
  std::string outputs_lost(const std::string& dir, const std::vector<output_file>& now,
                           const std::vector<output_file>* at_end, bool log_times_kept);
  std::optional<milliseconds> flush_deadline() const;
  std::vector<output_file> outputs(const std::string& dir, const std::vector<std::string>& written);
  std::size_t earlier_files(const std::string& dir, const std::vector<std::string>& written);
  std::vector<process_id> processes() const;
  int stop_all(int request);
  void wait_failed(const std::string& reason);
  int report();

  const options& o_;
  const batch_setup& setup_;
  system& sys_;
  std::vector<sequence_record> sequences_;
  std::vector<std::unique_ptr<conversion>> running_;
  std::vector<std::unique_ptr<conversion>> unflushed_;  // ended with 0, in the order begun
  bool said_no_locks_ = false;
  bool said_numbers_moved_ = false;
  bool said_times_not_kept_ = false;
  std::map<std::string, std::size_t> index_of_input_;  // the sequences by path, once needed
  // Inputs by path: their identity and the hash of their bytes, as last read.
  std::map<std::string, std::pair<std::string, std::string>> input_bytes_;
  std::size_t next_ = 0;  // the first sequence not started yet

  // On a terminal (`columns_` > 0): the status line on the screen, and what it reckons with.
  unsigned columns_ = 0;
  std::size_t drawn_ = 0;  // the columns of the line on the screen, its blanks with it; 0: none
  bool changed_ = false;   // since the line was drawn: a conversion started or ended
  milliseconds began_ = 0, next_draw_ = 0;
  // Off a terminal: when the running conversions next say how far they are.
  milliseconds next_progress_ = 0;
  std::vector<std::uint64_t> sizes_;  // of each sequence
  // Of the conversions ended with 0: their frames, the bytes of those with a size, the frames of
  // those without.
  std::uint64_t frames_ended_ = 0, bytes_ended_ = 0, frames_ended_without_size_ = 0;
  std::vector<std::pair<std::uint64_t, milliseconds>> ended_sized_;  // bytes, time taken
};

// The inputs' part of the sequence's marker as it would be written now; `identified` is false when
// an input cannot be looked at (no marker can then vouch for it).
// `identities` are the sequence's, the dark and the direct image's, taken before the conversion
// reads them: inputs changed while it runs are not what the marker says, and it gets none.
std::string batch_rules::inputs_marker(std::size_t k, const std::string (&identities)[3],
                                       bool& identified) {
  identified = !identities[0].empty() && !identities[1].empty() && !identities[2].empty();
  return marker_text(setup_.version, setup_.inputs[k], identities[0], identities[1], identities[2]);
}

// Whether the sequence's directory holds the conversion of another sequence, as its marker (or,
// without one, its log) names it; says which.
bool batch_rules::another_sequences(std::size_t k, const std::optional<std::string>& marker,
                                    const std::string& file) {
  std::optional<owner> holder;
  if (marker) {
    holder = owner_of_marker(*marker);
  } else {
    std::string log, reason;
    if (sys_.read_file(directory(k) + "/" + k_log_name, log, reason) == system::found::read) {
      holder = owner_of_log(log);
    }
  }
  const std::string& path = setup_.inputs[k];
  // The same place spelt otherwise ("work/../day1" and "day1") is the same path.
  if (holder && holder->path != path && !holder->path.empty() &&
      sys_.resolved(holder->path) == sys_.resolved(path)) {
    return false;
  }
  if (!holder || !another_sequence(*holder, path, file, sys_.keeps_numbers(path),
                                   [&] { return input_bytes(path); })) {
    return false;
  }
  outcome& how = sequences_[k].result;
  // Another sequence of this batch, whose directory has another name: the same directory on a
  // file system that ignores case (seen only here when it was not seen before the batch began).
  if (index_of_input_.empty()) {
    for (std::size_t j = 0; j < setup_.inputs.size(); ++j) {
      index_of_input_.emplace(setup_.inputs[j], j);
    }
  }
  const auto other = index_of_input_.find(holder->path);
  if (other != index_of_input_.end() && other->second != k &&
      directory(other->second) != directory(k)) {
    how.what = outcome::kind::shared_directory;
    how.reason = o_.sequences[other->second];
    return true;
  }
  how.what = outcome::kind::another_sequence;
  how.reason = holder->path.empty()
                   ? "another sequence (its marker, of an earlier version, names another file)"
                   : holder->path + ", another sequence";
  return true;
}

// The console lines of a sequence's conversion as they stand, without the line the batch wrote
// first; empty when they cannot be read.
std::string batch_rules::log_of(std::size_t k) {
  std::string text, reason;
  if (sys_.read_file(directory(k) + "/" + k_log_name, text, reason) != system::found::read) {
    return {};
  }
  if (owner_of_log(text)) text.erase(0, text.find('\n') + 1);
  return text;
}

// Whether the marker `found` in the sequence's directory (none: nothing has its name) vouches for
// its conversion as it stands; says why not when a file of it changed.
bool batch_rules::converted_before(std::size_t k, const std::optional<std::string>& found,
                                   const std::string& marker) {
  const std::string dir = directory(k);
  const std::string* const inputs[] = {&setup_.inputs[k], &setup_.dark, &setup_.direct};
  marker_files files;
  files.identity = [&](const std::string& name) { return identity_now(dir + "/" + name); };
  files.bytes = [&](const std::string& name) { return sys_.bytes_of(dir + "/" + name); };
  files.input_bytes = [&](std::size_t input) { return input_bytes(*inputs[input - 1]); };
  std::optional<bool> dir_kept;
  files.keeps_numbers = [&](std::size_t input) {
    if (input > 0) return sys_.keeps_numbers(*inputs[input - 1]);
    if (!dir_kept) dir_kept = sys_.keeps_numbers(dir);
    return *dir_kept;
  };
  marker_verdict verdict = judge_marker(found.value_or(std::string()), marker, files);
  // A marker file with nothing in it is one cut short, not none.
  if (found && found->empty()) verdict.what = marker_verdict::kind::damaged;
  const std::string& sequence = o_.sequences[k];
  std::vector<std::string>& notes = sequences_[k].notes;
  std::string again;  // why it is converted again
  switch (verdict.what) {
    case marker_verdict::kind::convert:
      break;
    case marker_verdict::kind::damaged:
      again = note_line(sequence, "its marker is damaged; converting again");
      break;
    case marker_verdict::kind::already: {
      input_bytes_.erase(setup_.inputs[k]);  // not converted: its hash is needed no more
      // The same bytes at other numbers: the marker gets the numbers of now, so that the next
      // batch need not read them again (should it not be written, the next batch reads them).
      if (verdict.numbers_moved || verdict.path_moved) {
        std::string reason;
        (void)sys_.write_file(dir + "/" + k_marker_name, verdict.renumbered, reason);
      }
      if (verdict.numbers_moved) {
        if (!said_numbers_moved_) {
          say(false,
              "dralvex-batch: files with other numbers or times than when converted, the same "
              "bytes (a drive mounted again, files copied, restored or touched): converted "
              "before\n");
          said_numbers_moved_ = true;
        }
      }
      // Its notes again, in one line, and the files of an earlier conversion while they are there.
      std::vector<std::string> words;
      const std::size_t earlier = earlier_files(dir, verdict.outputs);
      if (earlier > 0) words.push_back(earlier_files_words(earlier, dir));
      words.insert(words.end(), verdict.notes.begin(), verdict.notes.end());
      if (!words.empty()) {
        std::string line = "converted before";
        for (const std::string& w : words) line += "; " + w;
        notes.push_back(note_line(sequence, line));
      }
      break;
    }
    case marker_verdict::kind::output_changed:
      again = note_line(sequence, verdict.why + "; converting again");
      break;
    case marker_verdict::kind::input_changed: {
      const std::string* const names[] = {nullptr, &sequence, &o_.dark, &o_.direct};
      const char* const roles[] = {nullptr, nullptr, "the dark image ", "the direct image "};
      const std::size_t other = verdict.input == 2 ? 3 : 2;
      if (verdict.input == 0) {
        again = note_line(sequence, "converted by dralvex-batch " + verdict.why +
                                        ", not by this version; converting again");
      } else if (verdict.role_taken_by_the_other) {
        again = note_line(sequence, roles[verdict.input] + std::string("is now ") +
                                        *names[verdict.input] + ", was " + *names[other] +
                                        "; converting again");
      } else {
        const std::string since =
            verdict.input == 1 ? "it was converted" : sequence + " was converted";
        again = "dralvex-batch: " + std::string(roles[verdict.input] ? roles[verdict.input] : "") +
                *names[verdict.input] + " changed since " + since + " (" + verdict.why +
                "); converting again\n";
      }
      break;
    }
  }
  // The reason comes just before its sequence's conversion starts.
  if (!again.empty()) say(false, again);
  return verdict.what == marker_verdict::kind::already;
}

// Makes the sequence's directory and holds it by its log; false, with the outcome, when either
// cannot be had.
bool batch_rules::take_directory(std::size_t k, conversion& c) {
  outcome& how = sequences_[k].result;
  const std::string dir = directory(k);
  if (!sys_.make_directories(dir, how.reason)) {
    how.what = outcome::kind::no_directory;
    return false;
  }
  switch (sys_.open_log(dir, c.owner_line, c.log, how.reason)) {
    case system::lock::busy:
      how.what = outcome::kind::busy;
      return false;
    case system::lock::failed:
      how.what = outcome::kind::no_log;
      return false;
    case system::lock::no_locks:
      if (!said_no_locks_) {
        say(true, "dralvex-batch: " + dir +
                      " offers no file locks: a batch converting into the same directory at "
                      "the same time would go unnoticed\n");
        said_no_locks_ = true;
      }
      return true;
    case system::lock::held:
      return true;
  }
  return true;
}

// Starts the sequence's conversion, unless its marker vouches for it; a sequence that cannot get
// that far gets its outcome here.
void batch_rules::start_conversion(std::size_t k) {
  outcome& how = sequences_[k].result;
  // What stands at the marker's name is read only if it is a file of the batch's: anything else
  // (a directory, a FIFO, a link) is left as it is, and so is the sequence, with the reason.
  std::string text;
  std::optional<std::string> found;
  switch (sys_.read_file(directory(k) + "/" + k_marker_name, text, how.reason)) {
    case system::found::refused:
      how.what = outcome::kind::no_marker;
      return;
    case system::found::absent:
      break;
    case system::found::read:
      found = std::move(text);
      break;
  }
  // A directory that holds another sequence's conversion is not entered, with -f neither.
  const std::string identity = identity_now(setup_.inputs[k]);
  if (another_sequences(k, found, file_of(identity))) return;
  const std::string identities[3] = {identity, identity_now(setup_.dark),
                                     identity_now(setup_.direct)};
  bool identified = false;
  const std::string marker = inputs_marker(k, identities, identified);
  if (identified && !o_.force && converted_before(k, found, marker)) {
    how.what = outcome::kind::already;
    return;
  }
  auto c = std::make_unique<conversion>(sys_);
  c->index = k;
  std::copy(std::begin(identities), std::end(identities), c->inputs);
  c->owner_line = log_owner_line(setup_.inputs[k], file_of(identity));
  c->started = sys_.now();
  if (!take_directory(k, *c)) return;
  c->log_opened = identity_now(directory(k) + "/" + k_log_name);
  // Whatever this conversion leaves, it is not what the old marker says until it is flushed.
  sys_.remove_file(directory(k) + "/" + k_marker_name);
  if (identified) c->marker = marker;
  if (!sys_.start(setup_.dralvex, {setup_.inputs[k], setup_.dark, setup_.direct}, directory(k),
                  c->log, c->process, how.reason)) {
    how.what = outcome::kind::not_started;
    return;
  }
  running_.push_back(std::move(c));
  changed_ = true;
}

// A conversion has ended: one that ended with 0 waits for the next flush.
void batch_rules::conversion_ended(const process_end& ended) {
  const auto at = std::find_if(running_.begin(), running_.end(),
                               [&](const auto& c) { return c->process == ended.which; });
  if (at == running_.end()) return;
  std::unique_ptr<conversion> c = std::move(*at);
  running_.erase(at);
  outcome& how = sequences_[c->index].result;
  how.code = ended.code;
  changed_ = true;
  if (ended.by_signal || ended.code != 0) {
    how.what = ended.by_signal ? outcome::kind::signal : outcome::kind::exit_status;
    return;
  }
  c->ended = sys_.now();
  const std::string dir = directory(c->index);
  c->log_text = log_of(c->index);
  const console_words::conversion_log read =
      console_words::read_conversion_log(c->log_text, names(c->index));
  c->outputs = outputs(dir, read.frames);
  // dralvex ends with 0 only once it has written, and named in its log, every frame its sequence
  // announces: an end with 0 that its log does not bear out (a program stopped from outside that
  // ended with 0 all the same) is not taken for a conversion.
  if (!read.announced || read.frames.size() != *read.announced) {
    how.what = outcome::kind::output_lost;
    how.reason =
        dir + "/" + k_log_name + " names " + std::to_string(read.frames.size()) +
        " frames written of " +
        (read.announced ? std::to_string(*read.announced) : std::string("none announced")) +
        ", though its conversion ended with 0";
    return;
  }
  // A file system that never moves a modification time once a file is made (FAT through
  // fusefat) cannot tell a frame changed after its log: said once, and the frames are marked as
  // the batch saw them.
  c->log_times_kept = times_kept(c->log_opened, c->outputs[0].identity);
  if (!c->log_times_kept && !said_times_not_kept_) {
    say(true, "dralvex-batch: " + dir +
                  " keeps no modification times as files are written: a frame changed after its "
                  "conversion wrote it cannot be told there\n");
    said_times_not_kept_ = true;
  }
  how.reason = outputs_lost(dir, c->outputs, nullptr, c->log_times_kept);
  if (!how.reason.empty()) {
    how.what = outcome::kind::output_lost;
    return;
  }
  const std::uint64_t frames = c->outputs.size() - 1;
  if (columns_ > 0) {
    frames_ended_ += frames;
    bytes_ended_ += sizes_[c->index];
    if (sizes_[c->index] > 0) ended_sized_.emplace_back(sizes_[c->index], c->ended - c->started);
    if (sizes_[c->index] == 0) frames_ended_without_size_ += frames;
  } else {
    say(false, sequence_line(o_.sequences[c->index], frames, c->ended - c->started));
  }
  auto place = unflushed_.end();
  while (place != unflushed_.begin() && (*(place - 1))->index > c->index) --place;
  unflushed_.insert(place, std::move(c));
}

// A sequence counts as converted once its files, its log and its directory are on the disk; only
// then does its marker say so.
void batch_rules::flush() {
  if (unflushed_.empty()) return;
  std::vector<flush_request> requests;
  for (const auto& c : unflushed_) requests.push_back({directory(c->index), c->log, false, {}});
  sys_.flush(requests);
  std::vector<flush_request> markers;
  for (std::size_t k = 0; k < unflushed_.size(); ++k) {
    outcome& how = sequences_[unflushed_[k]->index].result;
    if (!requests[k].flushed) {
      how.what = outcome::kind::flush_failed;
      how.reason = requests[k].reason;
      continue;
    }
    if (!mark(*unflushed_[k], requests[k])) continue;
    how.what = outcome::kind::converted;
    markers.push_back(requests[k]);
  }
  // The markers themselves, so that the next batch finds them after a power cut: one more flush
  // of the same file systems, which now have little more to write.
  if (!markers.empty()) sys_.flush(markers);
  unflushed_.clear();
}

// Writes the marker of a conversion now on the disk, and its notes. The marker vouches only for
// what is on the disk: its files are looked at again, and any that went or changed since the
// conversion ended (someone moved a frame away while others ran) leave the sequence unmarked.
bool batch_rules::mark(conversion& c, const flush_request& request) {
  const std::string& dir = request.dir;
  const std::string& log = c.log_text;
  std::vector<std::string> written;
  for (std::size_t k = 1; k < c.outputs.size(); ++k) written.push_back(c.outputs[k].name);
  std::vector<output_file> now = outputs(dir, written);
  outcome& how = sequences_[c.index].result;
  how.reason = outputs_lost(dir, now, &c.outputs, c.log_times_kept);
  if (!how.reason.empty()) {
    how.what = outcome::kind::output_lost;
    return false;
  }
  const std::string& sequence = o_.sequences[c.index];
  // The marker keeps the note on unannounced frames, said again by each run that finds the
  // sequence converted; the files of an earlier conversion are counted again each time.
  std::vector<std::string> kept;
  const std::string unannounced =
      console_words::read_conversion_log(log, names(c.index)).unannounced;
  if (!unannounced.empty()) kept.push_back(unannounced);
  std::vector<std::string>& notes = sequences_[c.index].notes;
  std::string reason;
  const std::string marker =
      c.marker.empty() ? std::string() : marker_of(c, dir, now, kept, reason);
  if (!c.marker.empty() &&
      (marker.empty() || !sys_.write_file(dir + "/" + k_marker_name, marker, reason))) {
    notes.push_back(note_line(sequence, "converted, but its marker cannot be written (" + reason +
                                            "): the next batch converts it again"));
  }
  const std::size_t earlier = earlier_files(dir, written);
  if (earlier > 0) notes.push_back(note_line(sequence, earlier_files_words(earlier, dir)));
  for (const std::string& w : kept) notes.push_back(note_line(sequence, w));
  return true;
}

// The hash of an input's bytes, read once per batch unless its identity changes: the dark and the
// direct image's, and a sequence's whose owner or marker asked for them before its conversion.
std::string batch_rules::input_bytes(const std::string& path) {
  const std::string identity = identity_now(path);
  auto at = input_bytes_.find(path);
  if (at == input_bytes_.end() || at->second.first != identity) {
    at = input_bytes_.insert_or_assign(path, std::pair{identity, sys_.bytes_of(path)}).first;
  }
  return at->second.second;
}

// The marker of a conversion whose files are `now`: each input and file by its numbers and the
// hash of its bytes. The inputs are read after the conversion, while they are likely still in
// memory; one whose numbers moved since it began (changed while it was converted) gets no
// marker. Empty, with the reason, when there is none to write.
std::string batch_rules::marker_of(const conversion& c, const std::string& dir,
                                   std::vector<output_file>& now,
                                   const std::vector<std::string>& notes, std::string& reason) {
  const std::string* const paths[] = {&setup_.inputs[c.index], &setup_.dark, &setup_.direct};
  std::string with[3];
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string bytes = input_bytes(*paths[k]);
    if (identity_now(*paths[k]) != c.inputs[k] || bytes.empty()) {
      reason =
          *paths[k] + (bytes.empty() ? " cannot be read again" : " changed while it was converted");
      return {};
    }
    with[k] = with_bytes(c.inputs[k], bytes);
  }
  // A sequence is read for no other conversion: only the images' hashes are kept.
  input_bytes_.erase(*paths[0]);
  for (output_file& f : now) {
    f.bytes = sys_.bytes_of(dir + "/" + f.name);
    if (f.bytes.empty()) {
      reason = f.name + " cannot be read again";
      return {};
    }
  }
  const std::string inputs =
      marker_text(setup_.version, setup_.inputs[c.index], with[0], with[1], with[2]);
  return marker_with_outputs(inputs, now, notes);
}

// Why the files of a conversion cannot be vouched for as `now` finds them: one missing or empty,
// or, against how they were when it ended (`at_end`), changed. Empty when they can.
std::string batch_rules::outputs_lost(const std::string& dir, const std::vector<output_file>& now,
                                      const std::vector<output_file>* at_end, bool log_times_kept) {
  const auto lost = [&](const std::string& path, const char* how) {
    return at_end ? path + " is " + how + " since its conversion ended"
                  : path + ", which its conversion wrote, is " + how;
  };
  for (std::size_t k = 0; k < now.size(); ++k) {
    const std::string path = dir + "/" + now[k].name;
    if (now[k].identity.empty()) return lost(path, "missing");
    if (sys_.size_of(path) == 0) return lost(path, "empty");
    // now[0] is the log, which dralvex wrote last.
    if (k > 0 && log_times_kept && changed_after_log(now[k].identity, now[0].identity)) {
      return path + " changed after its conversion wrote it";
    }
    if (at_end && (*at_end)[k].identity != now[k].identity) {
      return path + " changed between its conversion's end and its flush to disk";
    }
  }
  return {};
}

// When the conversion that ended first will have waited the interval; `unflushed_` is in the
// order begun, which is not the order ended.
std::optional<milliseconds> batch_rules::flush_deadline() const {
  std::optional<milliseconds> first;
  for (const auto& c : unflushed_) {
    if (!first || c->ended < *first) first = c->ended;
  }
  if (first) *first += k_flush_interval;
  return first;
}

// The files a conversion left, as they are once on the disk: its log and the frames it names.
std::vector<output_file> batch_rules::outputs(const std::string& dir,
                                              const std::vector<std::string>& written) {
  std::vector<output_file> files{{k_log_name, "", ""}};
  for (const std::string& name : written) files.push_back({name, "", ""});
  for (output_file& f : files) f.identity = identity_now(dir + "/" + f.name);
  return files;
}

// Frame files this conversion did not write stay, and are named: whoever opens the directory as
// an image sequence would get them too.
std::size_t batch_rules::earlier_files(const std::string& dir,
                                       const std::vector<std::string>& written) {
  std::vector<std::string> names;
  if (!sys_.regular_files(dir, names)) return 0;
  std::size_t earlier = 0;
  for (const std::string& name : names) {
    if (!frame_names::is_frame_file_name(name)) continue;
    const bool ours = std::any_of(written.begin(), written.end(),
                                  [&](const std::string& w) { return sys_.same_name(w, name); });
    if (!ours) ++earlier;
  }
  return earlier;
}

std::vector<process_id> batch_rules::processes() const {
  std::vector<process_id> all;
  for (const auto& c : running_) all.push_back(c->process);
  return all;
}

// Stopped: the running conversions are told, and what they finish still counts.
int batch_rules::stop_all(int request) {
  sys_.pass_on(request, processes());
  while (!running_.empty()) {
    process_end ended;
    std::string reason;
    const system::waited w = sys_.wait(processes(), std::nullopt, false, ended, reason);
    if (w == system::waited::failed) {
      wait_failed(reason);
      break;
    }
    if (w == system::waited::ended) conversion_ended(ended);
  }
  flush();
  return request;
}

// The system cannot wait: the batch ends rather than spin, with the running conversions listed
// and the reason; what ended before still counts.
void batch_rules::wait_failed(const std::string& reason) {
  for (const auto& c : running_) {
    sequences_[c->index].result.what = outcome::kind::wait_failed;
    sequences_[c->index].result.reason = reason;
  }
  running_.clear();
}

batch_end batch_rules::run() {
  int request = 0;
  columns_ = sys_.terminal_columns();
  began_ = sys_.now();
  next_progress_ = began_ + k_progress_interval;
  if (o_.force) say(false, "dralvex-batch: -f: every sequence is converted again\n");
  if (columns_ > 0) {
    for (const std::string& input : setup_.inputs) sizes_.push_back(sys_.size_of(input));
  }
  while (true) {
    while ((request = sys_.stop_request()) == 0 && running_.size() < o_.jobs &&
           next_ < o_.sequences.size()) {
      // Each conversion holds its log from its start to its flush: near the limit, the ended
      // ones are flushed first, which lets their logs go.
      if (running_.size() + unflushed_.size() >= setup_.logs_held_at_most) flush();
      start_conversion(next_++);
    }
    if (running_.empty()) {
      flush();
      break;
    }
    if (columns_ > 0 && (changed_ || sys_.now() >= next_draw_)) draw_status();
    if (columns_ == 0 && sys_.now() >= next_progress_) say_progress();
    process_end ended;
    std::string reason;
    const system::waited w = sys_.wait(processes(), next_wake(), true, ended, reason);
    if (w == system::waited::ended) conversion_ended(ended);
    if (columns_ > 0 && sys_.terminal_resized()) changed_ = true;  // drawn again at its new width
    const std::optional<milliseconds> flush_due = flush_deadline();
    if (w == system::waited::deadline && flush_due && sys_.now() >= *flush_due) flush();
    if (w == system::waited::stop) {
      request = stop_all(sys_.stop_request());
      break;
    }
    if (w == system::waited::failed) {
      wait_failed(reason);
      flush();
      break;
    }
  }
  return {report(), request};
}

// Every other line starts where the status line was, which is cleared first. On a terminal no
// name may move the cursor: each line is said with its control characters escaped.
void batch_rules::say(bool error, const std::string& text) {
  clear_status();
  // Names are escaped on each stream that is a terminal, whatever the other is.
  if (!sys_.is_terminal(error)) {
    sys_.say(error, text);
    return;
  }
  const bool ended = !text.empty() && text.back() == '\n';
  sys_.say(error, escaped_for_terminal(ended ? text.substr(0, text.size() - 1) : text) +
                      (ended ? "\n" : ""));
}

void batch_rules::clear_status() {
  if (drawn_ == 0) return;
  // After Ctrl-C the terminal has echoed "^C" after the line: its two columns are cleared too, so
  // that the batch's lines that follow stand alone.
  sys_.say(false, status_clearing(drawn_, sys_.terminal_columns(), sys_.stop_request() != 0));
  drawn_ = 0;
}

// The status line drawn over the one before, within the terminal's width as it is now.
void batch_rules::draw_status() {
  const unsigned now_columns = sys_.terminal_columns();
  const drawing d = status_drawing(figures(), now_columns > 0 ? now_columns : columns_, drawn_);
  sys_.say(false, d.text);
  drawn_ = d.drawn;
  changed_ = false;
  next_draw_ = sys_.now() + 1000;
}

// Off a terminal (a Slurm task's log), a long conversion shows life: each one running for a
// minute or more says how many of its frames are written, at most once a minute.
void batch_rules::say_progress() {
  const milliseconds now = sys_.now();
  for (const auto& c : running_) {
    if (now - c->started < k_progress_interval) continue;
    const log_progress p = progress_of_log(log_of(c->index), names(c->index));
    if (!p.announced) continue;
    say(false, "dralvex-batch: " + o_.sequences[c->index] + ": " + std::to_string(p.written) +
                   " of " + std::to_string(*p.announced) + " frames so far\n");
  }
  next_progress_ = now + k_progress_interval;
}

// How far the batch is: each running conversion as its log tells, the bytes of its sequence
// counted in proportion to its frames.
progress_figures batch_rules::figures() {
  progress_figures f;
  f.total = sequences_.size();
  f.converted = unflushed_.size();
  for (const sequence_record& s : sequences_) {
    if (s.result.what == outcome::kind::converted || s.result.what == outcome::kind::already) {
      ++f.converted;
    }
  }
  f.elapsed = sys_.now() - began_;
  f.frames_done = frames_ended_;
  f.bytes_done = bytes_ended_;
  f.frames_done_without_size = frames_ended_without_size_;
  f.ended_sized = ended_sized_;
  f.jobs = o_.jobs;
  // A sequence without a size (a FIFO) counts by the frames its header announces, once read.
  for (std::size_t k = next_; k < sequences_.size(); ++k) {
    if (sizes_[k] > 0) {
      f.bytes_left += sizes_[k];
      f.pending_sized.push_back(sizes_[k]);
    } else {
      ++f.unknown_left;
    }
  }
  for (const auto& c : running_) {
    running_sequence r{
        escaped_for_terminal(base_name(o_.sequences[c->index], o_.backslash_separates)),
        progress_of_log(log_of(c->index), names(c->index))};
    const std::uint64_t size = sizes_[c->index];
    const std::optional<std::uint64_t>& announced = r.progress.announced;
    const std::uint64_t written = announced ? std::min(r.progress.written, *announced) : 0;
    f.frames_done += r.progress.written;
    if (size > 0) {
      std::uint64_t part = 0;
      if (announced && *announced > 0) {
        part = static_cast<std::uint64_t>(static_cast<double>(size) * static_cast<double>(written) /
                                          static_cast<double>(*announced));
      }
      f.bytes_done += part;
      f.bytes_left += size - part;
      progress_figures::sized_run run;
      run.bytes = size;
      run.elapsed = sys_.now() - c->started;
      if (announced) {
        run.done =
            *announced > 0 ? static_cast<double>(written) / static_cast<double>(*announced) : 1.0;
      }
      f.running_sized.push_back(run);
    } else if (announced) {
      f.frames_left += *announced - written;
      f.frames_done_without_size += r.progress.written;
    } else {
      ++f.unknown_left;
    }
    f.running.push_back(std::move(r));
  }
  return f;
}

// The wait ends by the flush's deadline, and on a terminal by the next drawing of the line.
std::optional<milliseconds> batch_rules::next_wake() const {
  std::optional<milliseconds> wake = flush_deadline();
  if (columns_ > 0 && (!wake || next_draw_ < *wake)) wake = next_draw_;
  if (columns_ == 0 && !running_.empty() && (!wake || next_progress_ < *wake)) {
    wake = next_progress_;
  }
  return wake;
}

int batch_rules::report() {
  std::size_t converted = 0, already = 0, never_started = 0, first_never_started = 0;
  // A person at a terminal gets the sequences never started as one line (a campaign stopped by
  // Ctrl-C leaves thousands); a file or pipe gets each, for the programs that read it.
  const bool counted = sys_.is_terminal(true);
  for (std::size_t k = 0; k < sequences_.size(); ++k) {
    const outcome& how = sequences_[k].result;
    for (const std::string& note : sequences_[k].notes) say(false, note);
    if (how.what == outcome::kind::already) ++already;
    if (how.what == outcome::kind::converted || how.what == outcome::kind::already) {
      ++converted;
      continue;
    }
    if (counted && how.what == outcome::kind::never_started) {
      if (never_started++ == 0) first_never_started = k;
      continue;
    }
    const bool logged = how.what == outcome::kind::exit_status || how.what == outcome::kind::signal;
    const std::string log = logged ? log_of(k) : std::string();
    say(true, failure_line(o_.sequences[k], directory(k), how, log, names(k)));
  }
  if (never_started == 1) {
    const std::size_t k = first_never_started;
    say(true, failure_line(o_.sequences[k], directory(k), sequences_[k].result, "", names(k)));
  } else if (never_started > 1) {
    say(true, never_started_line(never_started));
  }
  if (already > 0) {
    say(false, "dralvex-batch: " + std::to_string(already) +
                   " converted before from the same inputs, not again\n");
  }
  say(false, "dralvex-batch: " + std::to_string(converted) + " of " +
                 std::to_string(sequences_.size()) + " sequences converted\n");
  return converted == sequences_.size() ? 0 : 1;
}

}  // namespace

batch_end run_batch(const options& o, const batch_setup& setup, system& sys) {
  return batch_rules(o, setup, sys).run();
}

}  // namespace batch
