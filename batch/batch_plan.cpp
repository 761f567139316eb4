// dralvex-batch's decisions that need no operating system: arguments, directory names, refusals,
// logs and report lines.
#include "batch/batch_plan.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "output/frame_names.h"

namespace batch {

// Works in two passes: the first takes options up to the first word that isn't one, the second
// looks for stray options among the words left. On false, `why` is written only when one word can
// be blamed; otherwise it keeps what the caller had in it. `o` is reset at the start but may be
// half filled after a failure, so use it only when the result is true.
bool parse_arguments(const std::vector<std::string>& args, unsigned default_jobs, options& o,
                     std::string* why) {
  o = options{};
  o.jobs = default_jobs;
  const auto wrong = [&](const std::string& line) {
    if (why) *why = line;
    return false;
  };
  std::size_t i = 0;
  bool options_end = false;
  while (i < args.size()) {
    const std::string& flag = args[i];
    // Help wins as soon as it is reached, so "--help" followed by nonsense still succeeds, while a
    // wrong word before it fails first. The images stay empty then: check `help` before using
    // them.
    if (flag == "--help") {
      o.help = true;
      // Undoes an earlier -j, so that "-j 3 --help" still leaves the default in `jobs`.
      o.jobs = default_jobs;
      return true;
    }
    if (flag == "--") {
      ++i;
      options_end = true;
      break;
    }
    if (flag == "-f") {
      o.force = true;
      ++i;
      continue;
    }
    // The first word without a leading '-' ends the options. An empty word does too, and the test
    // for it must come first because `flag[0]` is read next.
    if (flag.empty() || flag[0] != '-') break;
    if (flag != "-j" && flag != "-o") {
      return wrong("dralvex-batch: unknown option " + flag + "\n");
    }
    // The value is the next word whatever it looks like: "-o -f" names a directory "-f" and does
    // not set `force`.
    if (i + 1 >= args.size()) return false;
    const std::string& value = args[i + 1];
    i += 2;
    if (flag == "-o") {
      if (value.empty()) return false;
      o.out_dir = value;
      continue;
    }
    // At most six digits, so the largest value is 999999: `std::stoul` can neither throw nor give
    // more than an `unsigned` of 32 bits holds. Signs and blanks are refused, which `std::stoul`
    // alone would accept.
    if (value.empty() || value.size() > 6 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    o.jobs = static_cast<unsigned>(std::stoul(value));
    // "0" and "000" pass the digit test and are refused here; "007" gives 7.
    if (o.jobs < 1) return false;
  }
  // After the images, a word that looks like an option is one put in the wrong place (or
  // mistyped): taken as a sequence, it would become a directory such as "-j.out".
  for (std::size_t k = i; k < args.size() && !options_end; ++k) {
    // Tested before the general case so that the user learns why "--" does not work in this place.
    // With "--" before the images, `options_end` is set and the loop does not run.
    if (args[k] == "--") {
      return wrong(
          "dralvex-batch: unknown option -- after the images: it ends the options only "
          "before them\n");
    }
    if (!args[k].empty() && args[k][0] == '-') {
      return wrong("dralvex-batch: unknown option " + args[k] +
                   " after the images: options come first, and \"--\" before images or "
                   "sequences whose names begin with '-'\n");
    }
  }
  // `i` never passes `args.size()`, so the subtraction cannot wrap. Three words are the least:
  // dark, direct and one sequence.
  if (args.size() - i < 3) return false;
  o.dark = args[i];
  o.direct = args[i + 1];
  o.sequences.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
  return true;
}

std::string help_text(unsigned default_jobs) {
  return std::string(k_usage) +
         "  -f       convert again what earlier batches converted\n"
         "  -j JOBS  conversions at a time (default: the CPUs this batch may run on, " +
         std::to_string(default_jobs) +
         ")\n"
         "  -o DIR   directory for the sequences' directories (default: the current one)\n"
         "  --       ends the options\n"
         "See man dralvex-batch.\n";
}

namespace {

// A name of exactly ".his" counts. The length is tested first because `name.size() - 4` would wrap
// for a shorter one and make `substr` throw.
bool ends_in_his(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ending = name.substr(name.size() - 4);
  // `std::tolower` is undefined for negative values other than EOF, which a plain `char` above 127
  // can be; hence the cast to `unsigned char`.
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ending == ".his";
}

// Reads two bytes, the low one first: 00 04 gives 1024. The caller must have checked that `at + 1`
// lies within `bytes`. The result has 64 bits so that products of such values are computed without
// overflow.
std::uint64_t le16_at(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) |
         std::uint64_t{static_cast<unsigned char>(bytes[at + 1])} << 8;
}

}  // namespace

// Catches a forgotten image: with "a.his b.his c.his" the first sequence would be taken as the
// dark image. Only the names are looked at, and the dark one is reported first when both are
// wrong.
std::string argument_refusal(const options& o) {
  for (const auto& [role, name] : {std::pair{"dark", &o.dark}, std::pair{"direct", &o.direct}}) {
    if (ends_in_his(*name)) {
      return "dralvex-batch: " + *name + " is given as the " + role +
             " image, but is named as a sequence: the dark and the direct image come first, then "
             "the sequences; nothing converted\n";
    }
  }
  return {};
}

// The tests go from the general to the particular, and each relies on those before it: the bytes
// of the head are read only once the file is known to be found, readable, regular and long enough.
std::string calibration_refusal(const std::string& role, const std::string& name,
                                const input_look& look) {
  const std::string what = "dralvex-batch: the " + role + " image " + name;
  // A file that is not regular goes on to the next test even when it has a reason, since its kind
  // tells the user more than a failed read.
  if (!look.found || (look.regular && !look.reason.empty())) {
    return "dralvex-batch: cannot read the " + role + " image " + name + ": " + look.reason +
           "; nothing converted\n";
  }
  if (!look.regular) {
    return what +
           " is not a regular file, which every conversion could read again; nothing "
           "converted\n";
  }
  // The length comes first: it guards the two letters here and the header fields read below.
  if (look.head.size() < k_calibration_header || look.head[0] != 'I' || look.head[1] != 'M') {
    return what +
           " is no calibration image: it does not begin with a 64-byte header starting "
           "with IM; nothing converted\n";
  }
  // The header, the further bytes it counts at offset 2, and two bytes for each sample of the area
  // given at offsets 4 and 6. With a 64-byte header, 0 at offset 2 and 1024 in both others, that
  // is 64 + 0 + 2 * 1024 * 1024 = 2097216. The largest area needs over 8 billion bytes, more than
  // 32 bits hold.
  const std::uint64_t needed = k_calibration_header + le16_at(look.head, 2) +
                               2 * le16_at(look.head, 4) * le16_at(look.head, 6);
  // Only too few bytes are refused; a file longer than its header announces passes.
  if (look.size < needed) {
    return what + " holds " + std::to_string(look.size) + " bytes, fewer than the " +
           std::to_string(needed) + " its header announces; nothing converted\n";
  }
  return {};
}

// Standard input is tested first, so a standard input that is itself a socket gets the message
// about standard input. A sequence that was not found is not refused here.
std::string sequence_refusal(const std::string& name, const input_look& look) {
  if (look.standard_input) {
    return "dralvex-batch: " + name +
           " is the batch's own standard input, which no conversion reads (each has the null "
           "device in its place); nothing converted\n";
  }
  if (look.socket) {
    return "dralvex-batch: " + name +
           " is a socket, which dralvex cannot open; nothing converted\n";
  }
  return {};
}

// "/data/run1.his/" gives "run1" and "scan" gives "scan.out". "a.HIS" gives "a" with
// `ending_any_case`, else "a.HIS.out".
std::string directory_name(const std::string& sequence, bool ending_any_case) {
  std::string base = sequence;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  const auto slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base.erase(0, slash + 1);
  const std::string ending = ".his";
  // The length is tested before `compare`, which would otherwise start from a wrapped position.
  // Both ways of matching find an ending of the same four characters, so one `erase` serves both.
  if (ending_any_case ? ends_in_his(base)
                      : base.size() >= ending.size() &&
                            base.compare(base.size() - ending.size(), ending.size(), ending) == 0) {
    base.erase(base.size() - ending.size());
  } else {
    base += ".out";
  }
  // Tested after the ending is gone, because stripping can produce these names: "...his" becomes
  // "..", which would put the files in the parent of the output directory.
  if (base.empty() || base == "." || base == "..") return {};
  return base;
}

// For a name that `directory_name` turns down this would give the output directory itself with a
// slash, so `refusal` must have accepted the plan first.
std::string directory_of(const options& o, const std::string& sequence) {
  return o.out_dir + "/" + directory_name(sequence, o.ending_any_case);
}

std::string refusal(const options& o, const std::function<std::string(const std::string&)>& stored,
                    const std::function<bool(const std::string&, const std::string&)>& same) {
  // All names are checked before any are compared, so the second loop works only on sequences that
  // have a directory name.
  for (const std::string& sequence : o.sequences) {
    if (directory_name(sequence, o.ending_any_case).empty()) {
      return "dralvex-batch: " + sequence +
             ": its name gives no directory of its own to convert it into; nothing converted\n";
    }
  }
  // A few hundred sequences at most: every pair is compared, by the system's own rule.
  std::vector<std::string> names;
  for (std::size_t k = 0; k < o.sequences.size(); ++k) {
    // Compared as the system would store them, not as typed: "a/x.his" and "b/x.his" both ask for
    // "x", and `same` decides whether names that differ in spelling are one directory.
    names.push_back(stored(directory_name(o.sequences[k], o.ending_any_case)));
    for (std::size_t earlier = 0; earlier < k; ++earlier) {
      if (same(names[earlier], names[k]) || names[k].empty()) {
        return "dralvex-batch: " + o.sequences[k] + " and " + o.sequences[earlier] +
               " would both be converted into " + directory_of(o, o.sequences[k]) +
               "; nothing converted\n";
      }
    }
  }
  return {};
}

// "one\r\ntwo\n\n" gives "two": empty lines are skipped, so line ends at the end of the log don't
// hide its last words. A last line of more than 200 characters comes back without its beginning.
// Empty when the end of the log holds only line ends.
std::string last_log_line(const std::string& log) {
  // Only the end matters; a long log need not be split whole.
  const std::string tail = log.size() > 200 ? log.substr(log.size() - 200) : log;
  std::string last, line;
  // The added line end closes a last line that was cut off without one; the loop keeps a line only
  // when it meets its end.
  for (const char c : tail + "\n") {
    // A carriage return ends a line too, so progress text written over itself is not joined to the
    // message after it.
    if (c == '\n' || c == '\r') {
      if (!line.empty()) last = line;
      line.clear();
    } else {
      line += c;
    }
  }
  return last;
}

// `with_wildcards_expanded` leaves a wildcard as it is when nothing matches, and this turns it
// into a clear message. Asking `exists` lets through a file whose real name holds a '*' or '?'.
std::string unmatched_refusal(const options& o,
                              const std::function<bool(const std::string&)>& exists) {
  for (const std::string& sequence : o.sequences) {
    if (sequence.find_first_of("*?") != std::string::npos && !exists(sequence)) {
      return "dralvex-batch: nothing matches " + sequence + "; nothing converted\n";
    }
  }
  return {};
}

namespace {

// What a conversion's log says of its end: its last line, with the name of the input that could
// not be opened where that is the failure; for a log that holds nothing (a full disk), what the
// exit status means and where the log is.
std::string log_reason(const outcome& how, const std::string& directory, const std::string& log) {
  std::string last = last_log_line(log);
  if (last == "something wrong -- return value is -10") {
    // The last such line is the one wanted. It is added only when it is complete: with "can not
    // open d.img\n" in the log, the reason ends in "(can not open d.img)".
    const std::size_t at = log.rfind("can not open ");
    const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
    if (end != std::string::npos) last += " (" + log.substr(at, end - at) + ")";
  }
  // A signal is reason enough, and leaves nothing in the log of its own.
  if (!last.empty() || how.what != outcome::kind::exit_status) return last;
  const char* meaning = "not one dralvex gives";
  // Reached only for an exit status with nothing in the log; a code not listed keeps the meaning
  // set above.
  switch (how.code) {
    case 255:
      meaning = "a failure whose reason went to that log";
      break;
    case 246:
      meaning = "the sequence could not be opened a second time";
      break;
    case 1:
      meaning = "a buffer could not be allocated";
      break;
    default:
      break;
  }
  return "nothing in its log " + directory + "/" + k_log_name + " (a full disk?); exit status " +
         std::to_string(how.code) + ": " + meaning;
}

}  // namespace

// Each line returned ends in a line end, and an empty one means there is nothing to report. The
// log is consulted only for an exit status or a signal; the other failures are told by
// `how.reason` or by fixed words.
std::string failure_line(const std::string& sequence, const std::string& directory,
                         const outcome& how, const std::string& log) {
  using kind = outcome::kind;
  switch (how.what) {
    case kind::converted:
    case kind::already:
      return {};
    case kind::exit_status:
      return "FAILED (exit status " + std::to_string(how.code) + "): " + sequence + ": " +
             log_reason(how, directory, log) + "\n";
    case kind::signal:
      return "FAILED (killed by signal " + std::to_string(how.code) + "): " + sequence + ": " +
             log_reason(how, directory, log) + "\n";
    case kind::no_directory:
      return "FAILED: " + sequence + ": cannot create the directory " + directory + ": " +
             how.reason + "\n";
    case kind::busy:
      return "FAILED: " + sequence + ": another batch is converting into " + directory +
             " now; not entered\n";
    case kind::no_log:
      return "FAILED: " + sequence + ": cannot create its log in " + directory + ": " + how.reason +
             "\n";
    case kind::not_started:
      return "FAILED: " + sequence + ": dralvex could not be started: " + how.reason + "\n";
    case kind::flush_failed:
      return "FAILED: " + sequence + ": its files cannot be flushed to disk: " + how.reason + "\n";
    case kind::never_started:
      return "FAILED: " + sequence + ": never started\n";
    case kind::running:
      return "FAILED: " + sequence + ": stopped with the batch\n";
    case kind::wait_failed:
      return "FAILED: " + sequence +
             ": the batch could not wait for its conversion: " + how.reason + "\n";
    case kind::output_lost:
      return "FAILED: " + sequence + ": " + how.reason +
             "; not marked, the next batch converts it again\n";
  }
  return {};
}

// `judge_marker` compares this text byte for byte with the start of a marker, so any change to its
// wording or order makes existing markers fail to match and their sequences be converted again.
// The final line end matters: without it an identity ending in "12" would also match one ending in
// "123".
std::string marker_text(const std::string& version, const std::string& sequence,
                        const std::string& dark, const std::string& direct) {
  return "dralvex-batch " + version + "\nsequence " + sequence + "\ndark " + dark + "\ndirect " +
         direct + "\n";
}

std::string marker_with_outputs(const std::string& inputs,
                                const std::vector<output_file>& outputs) {
  std::string text = inputs;
  // Names without blanks (frame names and the log's): the identity follows the first one.
  for (const output_file& f : outputs) text += "output " + f.name + " " + f.identity + "\n";
  return text;
}

// Goes from the inputs to the outputs: the files are looked at only when the marker starts with
// exactly `inputs`. An early return of the untouched `v` means convert. `already` needs at least
// one output line and every one of them matching; the first that does not match ends the search
// with its reason.
marker_verdict judge_marker(const std::string& marker, const std::string& inputs,
                            const std::function<std::string(const std::string&)>& identity) {
  marker_verdict v;
  if (marker.empty() || marker.compare(0, inputs.size(), inputs) != 0) return v;
  std::size_t at = inputs.size();
  bool vouched = false;  // a marker names at least the log; one that names nothing is older
  while (at < marker.size()) {
    std::size_t end = marker.find('\n', at);
    if (end == std::string::npos) return v;  // cut short: not a marker this batch wrote
    const std::string line = marker.substr(at, end - at);
    at = end + 1;
    const std::string prefix = "output ";
    // Searching from beyond the end of a short line is allowed and finds nothing, so such a line
    // is refused like any other malformed one.
    const std::size_t blank = line.find(' ', prefix.size());
    if (line.compare(0, prefix.size(), prefix) != 0 || blank == std::string::npos) return v;
    const std::string name = line.substr(prefix.size(), blank - prefix.size());
    const std::string now = identity(name);
    vouched = true;
    // An empty identity means the file is missing, so it must not count as equal even to an empty
    // one in the marker.
    if (!now.empty() && now == line.substr(blank + 1)) continue;
    v.what = marker_verdict::kind::output_changed;
    v.why = name + (now.empty() ? " is missing" : " has changed") + " since its conversion";
    return v;
  }
  if (vouched) v.what = marker_verdict::kind::already;
  return v;
}

std::string earlier_files_note(const std::string& sequence, std::size_t count,
                               const std::string& dir) {
  return "dralvex-batch: " + sequence + ": " + std::to_string(count) +
         (count == 1 ? " file" : " files") + " of an earlier conversion left in " + dir + "/\n";
}

// From "run.his: 2 frames after the 10 its first header announces were not converted" it keeps the
// part from "2 frames" on and puts the batch's own name for the sequence before it. It searches
// backwards from the fixed ending, so the path's own contents need not be understood. Empty when
// the log has no such line.
std::string unannounced_frames_note(const std::string& sequence, const std::string& log) {
  // dralvex says "PATH: N frames after the M its first header announces were not converted" (or
  // "1 frame ... was not"); the path is the one it was given, the rest is told again here.
  for (const std::string ending : {" its first header announces were not converted\n",
                                   " its first header announces was not converted\n"}) {
    const std::size_t at = log.rfind(ending);
    if (at == std::string::npos) continue;
    const std::size_t line = log.find_last_of("\r\n", at);
    const std::size_t start = line == std::string::npos ? 0 : line + 1;
    const std::size_t after = log.rfind(" after the ", at);
    // The last ": " before " after the " is the one that follows the path, even when the path
    // holds another.
    const std::size_t colon = after == std::string::npos ? after : log.rfind(": ", after);
    // A colon before the start of the line belongs to some other message, so the match is dropped.
    if (colon == std::string::npos || colon < start) continue;
    // The text taken runs to the end of `ending`, whose line end finishes the note.
    return "dralvex-batch: " + sequence + ": " +
           log.substr(colon + 2, at + ending.size() - colon - 2);
  }
  return {};
}

// Names come in the order of the log, and one that is there twice is returned twice. Other
// messages are dropped by the test of the name.
std::vector<std::string> frames_written(const std::string& log) {
  // Each finished frame shows as "a001.tif \r".
  std::vector<std::string> names;
  std::string line;
  // The added line end lets a last name through when the log stops right after it.
  for (const char c : log + "\n") {
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    // Only one blank is removed, the one written before the carriage return; with it the name
    // would not be recognized.
    if (!line.empty() && line.back() == ' ') line.pop_back();
    if (output::is_frame_file_name(line)) names.push_back(line);
    line.clear();
  }
  return names;
}

// Compares byte by byte and must use up the whole name. For "*.his" and "a.his.his" the first
// ".his" matches but leaves text over, so the star takes in more, one character at a time, until
// the second ".his" ends both.
bool matches_wildcard(const std::string& pattern, const std::string& name) {
  const auto fold = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // Backtracking over the last star only: linear enough for file names.
  std::size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // `resume` is where the star's run ends for now, at first empty. Earlier stars can be
      // forgotten, since letting them take more gains nothing that the last one cannot.
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      // On a mismatch the last star takes one more character and the pattern starts again just
      // after it. `resume` only grows, so the loop ends.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here; stars left over match nothing, but any other character left means no
  // match.
  return p == pattern.size();
}

std::vector<std::string> with_wildcards_expanded(
    const std::vector<std::string>& args,
    const std::function<std::vector<std::string>(const std::string&, const std::string&)>&
        names_in) {
  std::vector<std::string> out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The word after -o or -j stays as typed: expanding "-o out*" could give several words, and
    // the later ones would be read as images. After "--" these words are ordinary names.
    const bool value = options && i > 0 && (args[i - 1] == "-o" || args[i - 1] == "-j");
    if (arg == "--") options = false;
    if (value || arg.find_first_of("*?") == std::string::npos) {
      out.push_back(arg);
      continue;
    }
    const auto slash = arg.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? "" : arg.substr(0, slash);
    const std::string pattern = slash == std::string::npos ? arg : arg.substr(slash + 1);
    // The system also matches short 8.3 names ("two.hisx" is TWO~1.HIS): long names only.
    std::vector<std::string> names;
    for (const std::string& name : names_in(dir, pattern)) {
      if (matches_wildcard(pattern, name)) names.push_back(name);
    }
    // Sorting makes the order of the sequences independent of the order in which the system lists
    // them.
    std::sort(names.begin(), names.end());
    // Kept so that `unmatched_refusal` can name it; dropping it would silently shift the images
    // and sequences after it.
    if (names.empty()) out.push_back(arg);
    for (const std::string& name : names) {
      // The directory part is put back as typed, with its own separator, so "d\*.his" gives
      // "d\a.his".
      out.push_back(slash == std::string::npos ? name : arg.substr(0, slash + 1) + name);
    }
  }
  return out;
}

}  // namespace batch
