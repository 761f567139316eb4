// How far a batch is, in the words it shows: on a terminal one status line, rewritten in place
// (converted sequences, the running ones with their frames, the rate, the time left); elsewhere a
// line per sequence as its conversion ends. What a conversion's log says of its progress. Plain
// functions of figures, tested on their own; the rules decide when they are shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/console_words.h"

namespace batch {

// What a conversion's log says so far: the frames its sequence announces, once dralvex has read
// its header, and the frames written.
struct log_progress {
  std::optional<std::uint64_t> announced;
  std::uint64_t written = 0;
};
log_progress progress_of_log(const std::string& log, const console_words::conversion_names& names);

// A length of time as a person reads it: "0.4 s", "52 s", "3 min 05 s", "2 h 07 min".
std::string duration_text(std::int64_t milliseconds);

// The line of a sequence whose conversion ended with 0, when the output is no terminal:
// "dralvex-batch: run3.his: 1800 frames converted in 52 s".
std::string sequence_line(const std::string& sequence, std::uint64_t frames,
                          std::int64_t milliseconds);

// A running conversion as the status line names it.
struct running_sequence {
  std::string name;
  log_progress progress;
};

// What the status line shows.
struct progress_figures {
  std::size_t converted = 0, total = 0;
  std::vector<running_sequence> running;
  std::int64_t elapsed = 0;       // milliseconds since the batch began
  std::uint64_t frames_done = 0;  // frames written by this batch's conversions
  std::uint64_t bytes_done = 0;   // of the sequences with a size, in proportion to their frames
  std::uint64_t bytes_left = 0;   // of the sequences with a size still to convert
  std::uint64_t frames_left = 0;  // of the sequences without one (FIFOs), as their headers tell
  std::uint64_t frames_done_without_size = 0;  // of those, written by this batch
  std::size_t unknown_left = 0;  // sequences without a size whose header is not read yet
  // What each sequence with a size costs, for the time left: a fixed part and a part per byte,
  // fitted from those that ended, so that many small sequences beside a large one do not mislead.
  struct sized_run {
    std::uint64_t bytes = 0;
    std::int64_t elapsed = 0;    // milliseconds since its conversion started
    std::optional<double> done;  // the part of its frames written, once its header is read
  };
  std::vector<std::pair<std::uint64_t, std::int64_t>> ended_sized;  // bytes, milliseconds taken
  std::vector<sized_run> running_sized;
  std::vector<std::uint64_t> pending_sized;  // bytes of each not started yet
  unsigned jobs = 1;                         // conversions at a time
};

// "dralvex-batch: 2 of 6 converted | 85 frames/s, 170 MB/s, 1 min 20 s left | a.his 12/40,
// b.his 3/40": no rate before the first second, no time left before the first frame (then
// "time left unknown" while a sequence without a size has not told its frames); within
// `columns` - 1 terminal columns, so that the line never wraps: names shortened in the middle
// ("run 0 with a ra…status line.his 12/30") so that each running sequence keeps its frames in
// view, fewer of them and "+N more" where that is not enough.
std::string status_line(const progress_figures& f, unsigned columns);

// What puts the status line over the one before on a terminal `width` columns wide, whose line
// took `drawn` columns (0: none): `text` to write, and the columns the screen's line takes now,
// its blanks with it (never 0 once drawn). The line stops two columns short of the width at least,
// so that the terminal's "^C" fits after it; the old line's rest is blanked, at most to the last
// column, and a carriage return follows blanks that reach it, so that nothing wraps: no row is
// added at any width (below 4 columns the line is empty).
struct drawing {
  std::string text;
  std::size_t drawn = 0;
};
drawing status_drawing(const progress_figures& f, std::size_t width, std::size_t drawn);
// What clears the line on the screen (`drawn` columns, and after a stop the terminal's "^C" after
// them), within `width` columns (0: not known).
std::string status_clearing(std::size_t drawn, std::size_t width, bool stopped);

// The columns a character takes on a terminal: 2 for wide East Asian ones, 0 for combining ones,
// 1 for the rest, by a table of the code (no locale is asked).
unsigned character_columns(char32_t c);
// The columns `text` (UTF-8) takes on a terminal.
std::size_t columns_of(const std::string& text);
// `text` cut to at most `columns` terminal columns, at a character's start.
std::string cut_to_columns(const std::string& text, std::size_t columns);
// `text` with its control characters escaped as ls -b shows them (\n, \t, \r, \e, else the
// bytes in octal, \001), and each byte that is no part of valid UTF-8 in octal (\265), so that
// no name shown on a terminal moves its cursor and every character is measured as it shows.
std::string escaped_for_terminal(const std::string& text);
// `text` shortened to `columns` terminal columns by an ellipsis in its middle, or as it is when
// it fits.
std::string shortened_in_middle(const std::string& text, std::size_t columns);

}  // namespace batch
