// The lines that report a sequence not converted, with the reason its conversion's log gives,
// and the notes on what a conversion left.
#include "batch/batch_plan.h"
#include "common/console_words.h"

namespace batch {

namespace {

// A signal by the name a user sends it with, where it is one of the usual ones.
std::string signal_name(long code) {
  struct named {
    long code;
    const char* name;
  };
  // The same numbers on every system the batch runs conversions as processes with signals.
  constexpr named k_names[] = {{1, "SIGHUP"},  {2, "SIGINT"},   {3, "SIGQUIT"},  {6, "SIGABRT"},
                               {9, "SIGKILL"}, {11, "SIGSEGV"}, {13, "SIGPIPE"}, {15, "SIGTERM"}};
  for (const named& n : k_names) {
    if (n.code == code) return n.name;
  }
  return "signal " + std::to_string(code);
}

// What a conversion's log says of its end: the reason dralvex gave before its failure line, with
// that line's return value; for one a signal stopped, how far it got (the last frame named would
// read as if that frame were at fault); for a log that holds nothing (a full disk), what the exit
// status means and where the log is.
std::string log_reason(const outcome& how, const std::string& directory, const std::string& log,
                       const console_words::conversion_names& names) {
  const console_words::conversion_log read = console_words::read_conversion_log(log, names);
  if (how.what == outcome::kind::signal && !read.last_line.empty() && !read.failure) {
    const std::string stopped = "stopped by " + signal_name(how.code);
    if (!read.announced) return stopped + " before it read its sequence's first header";
    return stopped + " after " + std::to_string(read.frames.size()) + " of " +
           std::to_string(*read.announced) + " frames";
  }
  // The input that could not be opened by its whole name, which may hold a line end.
  const std::string& reason = read.failure == status::cannot_open && !read.cannot_open.empty()
                                  ? read.cannot_open
                                  : read.reason;
  if (read.failure && !reason.empty()) {
    return reason + " (return value " + std::to_string(*read.failure) + ")";
  }
  if (!read.last_line.empty()) return read.last_line;
  if (how.what == outcome::kind::signal) {
    return "killed before it wrote anything to its log " + directory + "/" + k_log_name;
  }
  if (how.what != outcome::kind::exit_status) return read.last_line;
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
    case kind::shared_directory:
      return "FAILED: " + sequence + ": " + how.reason + " and " + sequence + " would share " +
             directory + ": its file system ignores case; give one another -o\n";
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
