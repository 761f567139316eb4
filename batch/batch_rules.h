// dralvex-batch's rules over the system it is given: which sequences start and in what order,
// when the ended ones are flushed and marked, what a stop request or a failing wait does, and
// what is reported. The program gives the real system; the tests give a scripted one, its clock
// included, so that each rule is checked in milliseconds with no process and no sleep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_plan.h"

namespace batch {

using process_id = std::intptr_t;
using log_id = std::intptr_t;
using milliseconds = std::int64_t;  // on a clock that never goes back

// A long batch flushes at least this often, so that a batch that dies keeps the markers of what
// it converted before; a short one flushes once, when its last conversion has ended.
inline constexpr milliseconds k_flush_interval = 10000;
// Off a terminal, how often the running conversions say how far they are.
inline constexpr milliseconds k_progress_interval = 60000;

// How a conversion ended.
struct process_end {
  process_id which = 0;
  bool by_signal = false;  // `code` is then the signal
  long code = 0;           // else its exit status
};

// A directory to put on the disk: its files (its log among them), the directory and its entry
// in its parent; `flushed` or the system's `reason` once asked.
struct flush_request {
  std::string dir;
  log_id log = -1;
  bool flushed = false;
  std::string reason;
};

// What the rules need of the system, in plain words. Names are UTF-8.
class system {
 public:
  enum class lock { held, busy, no_locks, failed };
  enum class waited { ended, deadline, stop, failed };
  virtual ~system() = default;

  virtual milliseconds now() = 0;
  // Text for standard output, or with `error` for standard error, written at once.
  virtual void say(bool error, const std::string& text) = 0;
  // The columns of the terminal standard output is, when the status line is drawn there, or 0
  // when it is none (a file, a pipe) or one that cannot redraw a line (TERM=dumb).
  virtual unsigned terminal_columns() = 0;
  // Whether standard output, or with `error` standard error, is a terminal, whose lines get
  // their names escaped.
  virtual bool is_terminal(bool error) = 0;
  // Whether the terminal changed its size since last asked (a wait ends early when it does).
  virtual bool terminal_resized() = 0;

  // What identifies a file and its content as it stands; nothing when it cannot be looked at.
  virtual std::optional<platform::content_id> identity(const std::string& path) = 0;
  // The hash of a regular file's bytes (platform::content_hash); empty when it cannot be read.
  virtual std::string bytes_of(const std::string& path) = 0;
  // Whether the file system holding `path` keeps the numbers of an identity from one mount to the
  // next: where it does not, equal numbers prove nothing and the bytes are compared.
  virtual bool keeps_numbers(const std::string& path) = 0;
  // The size in bytes of a sequence, or 0 when it has none to tell (a FIFO).
  virtual std::uint64_t size_of(const std::string& path) = 0;
  // Reads one of the batch's own small files (a marker, a log) whole into `content`: absent when
  // nothing has the name; refused, with the reason, when what has it is no file of the batch's
  // (a directory, a FIFO, a link, a file too large) or cannot be read. Never blocks.
  enum class found { read, absent, refused };
  virtual found read_file(const std::string& path, std::string& content, std::string& reason) = 0;
  // Writes a small file whole, through a temporary name; false with the reason.
  virtual bool write_file(const std::string& path, const std::string& content,
                          std::string& reason) = 0;
  virtual void remove_file(const std::string& path) = 0;
  virtual bool regular_files(const std::string& dir, std::vector<std::string>& names) = 0;
  // A path with its folder resolved as the file system resolves it (platform::resolved).
  virtual std::string resolved(const std::string& path) = 0;
  // Whether two names are one file name (Windows: whatever their case).
  virtual bool same_name(const std::string& a, const std::string& b) = 0;
  virtual bool make_directories(const std::string& dir, std::string& reason) = 0;

  // Opens DIR/dralvex.log, locks it, empties it and writes `first_line` in it (what the
  // conversion prints follows); `log` names it until close_log.
  virtual lock open_log(const std::string& dir, const std::string& first_line, log_id& log,
                        std::string& reason) = 0;
  virtual void close_log(log_id log) = 0;
  // Starts `program` with `args` in `dir`, its standard output and error on `log`.
  virtual bool start(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, log_id log, process_id& started,
                     std::string& reason) = 0;
  // Waits until one of `running` ends (ended, with `ended` filled), the clock reaches `deadline`
  // (deadline; never without one) or, with `until_stop`, a stop is requested (stop). failed,
  // with the reason, when the system cannot wait.
  virtual waited wait(const std::vector<process_id>& running, std::optional<milliseconds> deadline,
                      bool until_stop, process_end& ended, std::string& reason) = 0;
  // The stop requested (a signal, or on Windows a console event + 1), or 0.
  virtual int stop_request() = 0;
  virtual void pass_on(int request, const std::vector<process_id>& running) = 0;
  virtual void flush(std::vector<flush_request>& requests) = 0;
};

// What a batch is given besides its options: the dralvex it runs, the calibration images and the
// sequences as the conversions get them (absolute), the version its markers name, and how many
// logs it may hold open at once.
struct batch_setup {
  std::string dralvex, dark, direct, version;
  std::vector<std::string> inputs;  // one for each of the options' sequences, in their order
  unsigned logs_held_at_most = 1;
};

// How a batch ended: its exit status, and the stop request that ended it early (or 0).
struct batch_end {
  int status = 0;
  int stop_request = 0;
};

// Converts every sequence, at most `o.jobs` at a time, each into its directory, and reports
// through `sys.say`: on a terminal a status line while it runs, elsewhere a line per sequence as
// its conversion ends; at the end the notes of each sequence and its failure, then the counts.
batch_end run_batch(const options& o, const batch_setup& setup, system& sys);

}  // namespace batch
