// The lines that report a sequence not converted, with the reason its conversion's log gives,
// and the notes on what a conversion left.
#include "batch/batch_plan.h"
#include "common/console_words.h"

namespace batch {

namespace {

// What a conversion's log says of its end: its last line, with the name of the input that could
// not be opened where that is the failure; for a log that holds nothing (a full disk), what the
// exit status means and where the log is.
std::string log_reason(const outcome& how, const std::string& directory, const std::string& log,
                       const console_words::conversion_names& names) {
  const console_words::conversion_log read = console_words::read_conversion_log(log, names);
  std::string last = read.last_line;
  if (read.failure == status::cannot_open && !read.cannot_open.empty()) {
    last += " (" + read.cannot_open + ")";
  }
  if (!last.empty()) return last;
  if (how.what == outcome::kind::signal) {
    return "killed before it wrote anything to its log " + directory + "/" + k_log_name;
  }
  if (how.what != outcome::kind::exit_status) return last;
  const char* meaning = "not one dralvex gives";
  if (how.code == console_words::k_failed) {
    meaning = "a failure whose reason went to that log";
  } else if (how.code == console_words::k_reopen_failed) {
    meaning = "the sequence could not be opened a second time";
  } else if (how.code == console_words::k_out_of_memory) {
    meaning = "a buffer could not be allocated";
  }
  return "nothing in its log " + directory + "/" + k_log_name + " (a full disk?); exit status " +
         std::to_string(how.code) + ": " + meaning;
}

}  // namespace

std::string failure_line(const std::string& sequence, const std::string& directory,
                         const outcome& how, const std::string& log,
                         const console_words::conversion_names& names) {
  using kind = outcome::kind;
  switch (how.what) {
    case kind::converted:
    case kind::already:
      return {};
    case kind::exit_status:
      return "FAILED (exit status " + std::to_string(how.code) + "): " + sequence + ": " +
             log_reason(how, directory, log, names) + "\n";
    case kind::signal:
      return "FAILED (killed by signal " + std::to_string(how.code) + "): " + sequence + ": " +
             log_reason(how, directory, log, names) + "\n";
    case kind::no_directory:
      return "FAILED: " + sequence + ": cannot create the directory " + directory + ": " +
             how.reason + "\n";
    case kind::busy:
      return "FAILED: " + sequence + ": another batch is converting into " + directory +
             " now; not entered\n";
    case kind::no_log:
      return "FAILED: " + sequence + ": cannot create its log in " + directory + ": " + how.reason +
             "\n";
    case kind::no_marker:
      return "FAILED: " + sequence + ": its marker in " + directory +
             " cannot be used: " + how.reason + "; left as it is\n";
    case kind::another_sequence:
      return "FAILED: " + sequence + ": " + directory + " holds the conversion of " + how.reason +
             "; not entered: give another -o, or remove " + directory + "\n";
    case kind::not_started:
      return "FAILED: " + sequence + ": dralvex could not be started: " + how.reason + "\n";
    case kind::flush_failed:
      return "FAILED: " + sequence + ": its files cannot be flushed to disk: " + how.reason + "\n";
    case kind::never_started:
      return "FAILED: " + sequence + ": never started\n";
    case kind::wait_failed:
      return "FAILED: " + sequence +
             ": the batch could not wait for its conversion: " + how.reason + "\n";
    case kind::output_lost:
      return "FAILED: " + sequence + ": " + how.reason +
             "; not marked, the next batch converts it again\n";
  }
  return {};
}

std::string never_started_line(std::size_t count) {
  return "FAILED: " + std::to_string(count) + (count == 1 ? " sequence" : " sequences") +
         " never started; the same command converts " + (count == 1 ? "it" : "them") + "\n";
}

std::string note_line(const std::string& sequence, const std::string& words) {
  return "dralvex-batch: " + sequence + ": " + words + "\n";
}

std::string earlier_files_words(std::size_t count, const std::string& dir) {
  return std::to_string(count) + (count == 1 ? " file" : " files") +
         " of an earlier conversion left in " + dir + "/";
}

}  // namespace batch
