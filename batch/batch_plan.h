// What dralvex-batch decides without the operating system: its arguments (batch_arguments.cpp),
// the directory each sequence is converted into and the plans refused for them
// (batch_directories.cpp), its markers (batch_markers.cpp), and the lines that report each
// sequence from its conversion's log (batch_report.cpp). Tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/console_words.h"
#include "common/identity.h"

namespace batch {

inline const char* const k_usage =
    "usage: dralvex-batch [-f] [-j JOBS] [-o DIR] [--from FILE [-0]] [--] DARK.img DIRECT.img "
    "SEQUENCE.his...\n";
// The answer to --help, on standard output; `default_jobs` is what -j is without it.
std::string help_text(unsigned default_jobs);

// The file that says a sequence's directory holds its conversion, complete and on the disk.
inline const char* const k_marker_name = "dralvex-batch.done";
// A conversion's console log, in its directory.
inline const char* const k_log_name = "dralvex.log";

// The options, as the parser, the wildcard expansion (never of an option's value) and --help
// take them.
struct option_rule {
  const char* name;
  const char* value;  // the name of its value in --help, or nullptr when it takes none
  bool repeated;      // may be given more than once: each value kept, in order (else once only)
  const char* help;   // its line in --help; "%j" stands for the default -j
};
inline constexpr option_rule k_options[] = {
    {"-f", nullptr, true, "convert again what earlier batches converted"},
    {"-j", "JOBS", false, "conversions at a time (default: the CPUs this batch may run on, %j)"},
    {"-o", "DIR", false, "directory for the sequences' directories (default: the current one)"},
    {"--from", "FILE", true,
     "sequences from FILE too, one a line (- for standard input); each list in the order given"},
    {"-0", nullptr, true,
     "the names of --from's lists end in a NUL byte (find -print0), not a line end"},
    {"--version", nullptr, true, "the version of dralvex-batch, and nothing else"},
    {"--", nullptr, false, "ends the options"},
};
// The option `word` names, or nullptr.
const option_rule* option_named(const std::string& word);

struct options {
  bool help = false;     // --help: the usage and the options, nothing else
  bool version = false;  // --version: the version, nothing else
  bool force = false;    // convert again what the markers say is converted
  unsigned jobs = 1;
  std::string out_dir = ".";
  std::vector<std::string> from;     // --from: lists of sequences, "-" for standard input
  bool list_nul = false;             // -0: their names end in NUL bytes, not line ends
  bool ending_any_case = false;      // ".his" is stripped whatever its case (Windows' names)
  bool backslash_separates = false;  // '\\' separates a path's parts too (Windows' names)
  std::string dark, direct;
  std::vector<std::string> sequences;
};

// Reads the arguments after the program's name; false on a usage error, with the line that says
// which word is wrong in `why` where one is (else only the usage is due). `jobs` starts at
// `default_jobs`. Every word that begins with '-' before "--" must be an option, and options come
// before the images: a mistyped option is never taken for a file to convert into a directory.
bool parse_arguments(const std::vector<std::string>& args, unsigned default_jobs, options& o,
                     std::string* why = nullptr);

// The sequences a --from list names: one a line (a "\r" before the line end dropped), or with
// `nul` each ended by a NUL byte; empty names are skipped.
std::vector<std::string> names_in_list(const std::string& list, bool nul);

// Whether `name` ends in ".his", in any case.
bool ends_in_his(const std::string& name);

// Why the arguments cannot be what the user meant, before anything is looked at: a sequence
// (a name ending in .his, in any case) given as a calibration image. The line to print, or empty.
std::string argument_refusal(const options& o);

// Why the calibration image `name`, the dark or direct one (`role`), cannot serve every
// conversion: every conversion reads it again, so it must be a regular file that begins with
// "IM" and holds the samples its header announces. The line to print, or empty.
std::string calibration_refusal(const std::string& role, const std::string& name,
                                const platform::file_head& look);

// Why a sequence cannot be converted by any conversion, before anything runs: it is the batch's
// own standard input (/dev/stdin), which each conversion has in place of the null device, or a
// socket, which no conversion can open. The line to print, or empty.
std::string sequence_refusal(const std::string& name, const platform::file_head& look);

// The directory a sequence is converted into, below the output directory: its base name (after
// the last '/', or with `backslash_separates` the last '/' or '\\') without ".his" (in any case
// where the system's names ignore case: `ending_any_case`), or NAME.out for a name without that
// ending. Empty when the base name is no name of a directory of its own ("." or ".." or nothing,
// as "...his" and ".his" give).
std::string directory_name(const std::string& sequence, bool ending_any_case = false,
                           bool backslash_separates = false);

// The last part of a sequence's name (after the last '/', or with `backslash_separates` '/' or
// '\\', trailing ones dropped), as the status line names a running sequence: the part that tells
// the sequences of one run apart.
std::string base_name(const std::string& sequence, bool backslash_separates = false);

// The output directory joined with a sequence's directory name.
std::string directory_of(const options& o, const std::string& sequence);

// Why the plan must be refused before anything runs (a sequence without a directory name, two
// sequences whose directories the system would make one), as the message to print, or empty.
// `stored` gives the name the system stores for a directory name, `same` whether two stored
// names are one directory, and `key` (the stored name itself when absent) a text that any two
// names `same` takes as one share, so that only names of one key are compared.
std::string refusal(const options& o, const std::function<std::string(const std::string&)>& stored,
                    const std::function<bool(const std::string&, const std::string&)>& same,
                    const std::function<std::string(const std::string&)>& key = nullptr);

// The names the batch writes or removes in each sequence's directory: the log (written in place),
// the marker and the marker's temporary name.
std::vector<std::string> own_names();

// Why the plan must be refused because a name the batch would write or remove (own_names, in
// each sequence's directory) is one of the run's inputs (a sequence, a calibration image, the
// --from list), or because a sequence is one of the calibration images: the line to print, or
// empty. `identity(path, follow)` gives what identifies the file a name has (device and inode,
// or volume and file ID), through a symbolic link when `follow`, or empty when nothing has it;
// inputs are taken both ways, the batch's names without following, so that a hard link of an
// input, or the very name an input was given by, counts as that input.
std::string input_refusal(const options& o,
                          const std::function<std::string(const std::string&, bool)>& identity);

// How one sequence ended.
struct outcome {
  enum class kind {
    converted,
    already,           // converted by an earlier batch from the same inputs
    exit_status,       // `code`: the conversion's exit status
    signal,            // `code`: the signal that ended it
    no_directory,      // `reason`
    busy,              // another batch is converting into its directory
    no_log,            // `reason`: its log cannot be made
    no_marker,         // `reason`: what stands at its marker's name is no marker of the batch's
    another_sequence,  // `reason`: the sequence (or the words) its directory's conversion is of
    shared_directory,  // `reason`: another sequence of this batch whose directory is the same one
                       // on a file system that ignores case
    not_started,       // `reason`: its conversion could not be started
    flush_failed,      // `reason`
    never_started,     // the batch was stopped first
    wait_failed,       // `reason`: the batch could not wait for it to end
    output_lost,       // `reason`: a file it wrote went or changed before its marker
  };
  kind what = kind::never_started;
  long code = 0;
  std::string reason;
};

// Why the plan must be refused for a sequence given as a wildcard that nothing matched (a name with
// * or ?, left as it was given, that `exists` does not find). The line to print, or empty.
std::string unmatched_refusal(const options& o,
                              const std::function<bool(const std::string&)>& exists);

// The line that lists a sequence not converted; `log` is its conversion's console log (dralvex's
// lines, given `names`). A log that says nothing gets the exit status's meaning and the log's name
// in its place.
std::string failure_line(const std::string& sequence, const std::string& directory,
                         const outcome& how, const std::string& log,
                         const console_words::conversion_names& names);

// What a marker holds first: the batch's version, the absolute path of the sequence it was
// made for, and the identity of the inputs that sequence was converted from (each as
// platform::content_identity gives it).
std::string marker_text(const std::string& version, const std::string& path,
                        const std::string& sequence, const std::string& dark,
                        const std::string& direct);

// Whose conversion a directory holds, as its marker or the log of a conversion not yet marked
// names it: the sequence's absolute path (empty in a marker of an earlier version, which names
// none) and its file identity ("DEV:INO" on POSIX systems, "VOLUME:INDEX" on Windows; empty when
// unknown).
struct owner {
  std::string path;
  std::string file;
  std::string bytes;  // the hash of its bytes, in a marker; empty in a log
};
// A content's identity as markers and logs write it, "size S modified M changed C file F" (empty
// for none), and read back (nothing for a text that is none).
std::string identity_text(const std::optional<platform::content_id>& identity);
std::optional<platform::content_id> identity_of(const std::string& text);
// An identity with the hash of its file's bytes, as a marker keeps it: "IDENTITY bytes HASH".
std::string with_bytes(const std::string& identity, const std::string& hash);
// The file identity within a content identity ("... file 8:100"), or empty.
std::string file_of(const std::string& identity);
// The line the batch writes first in a conversion's log, before dralvex's own lines:
// "dralvex-batch: converting PATH (file F)" with the backslashes and line ends of PATH escaped.
std::string log_owner_line(const std::string& path, const std::string& file);
// The owner a marker or a log names; nothing when it names none (a log of dralvex run by hand).
std::optional<owner> owner_of_marker(const std::string& marker);
std::optional<owner> owner_of_log(const std::string& log);
// Whether a directory of `holder` holds the conversion of another sequence than the one at
// `path` with file identity `file`. The same path is the same sequence (converted again when its
// bytes changed), and so is the same file where the file system keeps numbers (`numbers_kept`):
// moved within it. Elsewhere a marker's owner is known by its bytes: the same bytes anywhere (a
// drive mounted again or elsewhere, a copy, a restore) are the same sequence, other bytes another
// one; `bytes` gives the sequence's hash, and is called only then. A log names no bytes: there
// it is another sequence.
bool another_sequence(const owner& holder, const std::string& path, const std::string& file,
                      bool numbers_kept, const std::function<std::string()>& bytes);

// Whether a file's modification time moves as it is written: false when, between `before` and
// `after` (its identities), its size changed and its modification time did not (FAT through
// fusefat). True when either cannot tell.
bool times_kept(const std::string& before, const std::string& after);

// Whether a frame, as `frame` identifies it now, changed after its conversion's log was last
// written (`log`, as it is now): its change time is later than the log's modification time.
// dralvex names each frame in its log only after the frame has its name, so a frame of an
// untouched conversion never changed after the log did. False when either time is unknown.
bool changed_after_log(const std::string& frame, const std::string& log);

// A file a conversion left in its directory, by name, and its identity as it was then.
struct output_file {
  std::string name;
  std::string identity;
  std::string bytes;  // the hash of its bytes, once it is marked
};

// The whole marker: the inputs' part (marker_text), a line for each file of the conversion (its
// log and its frames), so that a batch run again can vouch for them too, and the notes of its
// conversion (earlier files left, frames past the announced count), told again by each later run.
std::string marker_with_outputs(const std::string& inputs, const std::vector<output_file>& outputs,
                                const std::vector<std::string>& notes = {});

// How a sequence's directory stands against its marker.
struct marker_verdict {
  enum class kind {
    convert,         // no marker
    damaged,         // a marker that is not one a batch wrote whole (cut short, altered)
    already,         // converted from these inputs, every file as it was left; its `notes`
    output_changed,  // converted from these inputs, but `why`
    input_changed,   // `input` 0: by another version, `why`; 1 to 3: the sequence, the dark or
                     // the direct image changed since, `why` saying how
  };
  kind what = kind::convert;
  std::string why;  // "a05.tif is missing since its conversion", "its change time"
  std::size_t input = 0;
  // For input 2 or 3: the image now in that role was the other calibration image then (the dark
  // and the direct image given the other way round).
  bool role_taken_by_the_other = false;
  std::vector<std::string> notes;
  std::vector<std::string> outputs;  // the names of the files it names, for `already`
  // For `already`: some file is the same bytes at other numbers, or the sequence at another path;
  // `renumbered` is the marker with the numbers and the path of now.
  bool numbers_moved = false;
  bool path_moved = false;
  std::string renumbered;
};
// How the files a marker names are looked at now. `input` is 1 to 3 (the sequence, the dark and
// the direct image); a name is a file of the sequence's directory. `keeps_numbers` of input 0 is
// the directory's file system. The bytes are read only where the numbers differ or prove nothing.
struct marker_files {
  std::function<std::string(const std::string& name)> identity;  // empty when it is missing
  std::function<std::string(const std::string& name)> bytes;
  std::function<std::string(std::size_t input)> input_bytes;
  std::function<bool(std::size_t input)> keeps_numbers;
};
// Judges `marker` (empty when there is none; a marker file with nothing in it is damaged) against
// the inputs' part as it would be written now (numbers, no bytes) and the files it names. A file
// is as it was when its numbers are those of the marker where its file system keeps them, or else
// when its bytes are. A file whose identity the marker holds empty was never looked at: it is
// never vouched for.
marker_verdict judge_marker(const std::string& marker, const std::string& inputs,
                            const marker_files& files);

// The one line for `count` sequences never started, on a terminal.
std::string never_started_line(std::size_t count);

// A note on a sequence as the batch prints it: "dralvex-batch: SEQUENCE: WORDS\n".
std::string note_line(const std::string& sequence, const std::string& words);

// The note on `count` frame files of an earlier conversion, not this one's, left in `dir`.
std::string earlier_files_words(std::size_t count, const std::string& dir);

// The arguments (after the program's name) with each wildcard that is not an option's value
// expanded, where the shell did not do it (Windows): the names that `names_in(dir, pattern)`
// gives and the pattern matches whole, sorted, in place of the argument, or the argument itself
// when none does.
std::vector<std::string> with_wildcards_expanded(
    const std::vector<std::string>& args,
    const std::function<std::vector<std::string>(const std::string&, const std::string&)>&
        names_in);

// Whether `name` matches the wildcard `pattern` (* any run, ? one character), whatever the case
// of ASCII letters, as a Windows user means *.his.
bool matches_wildcard(const std::string& pattern, const std::string& name);

}  // namespace batch
