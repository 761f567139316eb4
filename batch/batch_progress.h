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

namespace batch {

// What a conversion's log says so far: the frames its sequence announces, once dralvex has read
// its header, and the frames written.
struct log_progress {
  std::optional<std::uint64_t> announced;
  std::uint64_t written = 0;
};
log_progress progress_of_log(const std::string& log);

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
  std::uint64_t bytes_done = 0;   // of the sequences, in proportion to their frames written
  std::uint64_t bytes_left = 0;   // of the sequences still to convert
};

// "dralvex-batch: 2 of 6 converted | 85 frames/s, 170 MB/s, 1 min 20 s left | a.his 12/40,
// b.his 3/40": no rate before the first second, no time left before the first frame; cut to
// `columns` - 1 terminal columns, so that the line never wraps (the running list goes first).
std::string status_line(const progress_figures& f, unsigned columns);

// The columns `text` (UTF-8) takes on a terminal, every character beyond ASCII counted as two: a
// wide one never makes a line wrap unseen.
std::size_t columns_of(const std::string& text);

}  // namespace batch
