// The batch's progress in words: the status line of a terminal, the line of each sequence
// elsewhere, and what a conversion's log says of how far it is.
#include "batch/batch_progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/console_words.h"

namespace batch {

namespace {

// A figure per second with a decimal below 10: "0.4", "9.9", "85".
std::string per_second(double value) {
  char text[32];
  if (value < 9.95) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.0f", value);
  }
  return text;
}

}  // namespace

log_progress progress_of_log(const std::string& log, const console_words::conversion_names& names) {
  const console_words::conversion_log read = console_words::read_conversion_log(log, names);
  return {read.announced, read.frames.size()};
}

std::string duration_text(std::int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  char text[48];
  if (milliseconds < 9950) {
    const long long tenths = (milliseconds + 50) / 100;
    std::snprintf(text, sizeof text, "%lld.%lld s", tenths / 10, tenths % 10);
    return text;
  }
  const long long seconds = (milliseconds + 500) / 1000;
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%lld s", seconds);
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", seconds / 60, seconds % 60);
  } else {
    const long long minutes = (seconds + 30) / 60;
    std::snprintf(text, sizeof text, "%lld h %02lld min", minutes / 60, minutes % 60);
  }
  return text;
}

std::string sequence_line(const std::string& sequence, std::uint64_t frames,
                          std::int64_t milliseconds) {
  return "dralvex-batch: " + sequence + ": " + std::to_string(frames) +
         (frames == 1 ? " frame" : " frames") + " converted in " + duration_text(milliseconds) +
         "\n";
}

namespace {

// The seconds the sequences with a size still take, from what each costs: a fixed part and a
// part per byte, fitted by least squares from those that ended (where their sizes differ too
// little to tell the parts apart, the part per byte comes from the running ones' progress). A
// running sequence that has told how far it is goes on at its own pace; the rest is shared by
// the conversions at a time, and no less than the longest running one's rest.
double modelled_seconds_left(const progress_figures& f) {
  const double n = static_cast<double>(f.ended_sized.size());
  double mean_bytes = 0, mean_seconds = 0;
  for (const auto& [bytes, ms] : f.ended_sized) {
    mean_bytes += static_cast<double>(bytes) / n;
    mean_seconds += static_cast<double>(ms) / 1000.0 / n;
  }
  double spread = 0, together = 0;
  for (const auto& [bytes, ms] : f.ended_sized) {
    const double db = static_cast<double>(bytes) - mean_bytes;
    spread += db * db;
    together += db * (static_cast<double>(ms) / 1000.0 - mean_seconds);
  }
  double per_byte = 0;
  if (spread > 0.01 * mean_bytes * mean_bytes * n) {
    per_byte = std::max(0.0, together / spread);
  } else {
    double bytes_done = 0, seconds = 0;
    for (const progress_figures::sized_run& r : f.running_sized) {
      if (!r.done || *r.done <= 0) continue;
      bytes_done += static_cast<double>(r.bytes) * *r.done;
      seconds += static_cast<double>(r.elapsed) / 1000.0;
    }
    if (bytes_done > 0) per_byte = seconds / bytes_done;
  }
  const double fixed = std::max(0.0, mean_seconds - per_byte * mean_bytes);
  const auto cost = [&](std::uint64_t bytes) {
    return fixed + per_byte * static_cast<double>(bytes);
  };
  double longest = 0, all = 0;
  for (const progress_figures::sized_run& r : f.running_sized) {
    const double elapsed = static_cast<double>(r.elapsed) / 1000.0;
    const double rest = r.done && *r.done > 0 ? elapsed * (1.0 - *r.done) / *r.done
                                              : std::max(0.0, cost(r.bytes) - elapsed);
    longest = std::max(longest, rest);
    all += rest;
  }
  for (const std::uint64_t bytes : f.pending_sized) all += cost(bytes);
  return std::max(longest, all / std::max(1u, f.jobs));
}

// How long what is left takes: the sequences with a size by what each costs, once one has ended
// (before, the bytes at their rate so far), the frames of those without one (FIFOs) at their
// rate, the two running side by side; unknown while a sequence has told neither, or a kind with
// work left has shown no rate yet.
std::string time_left(const progress_figures& f, double seconds) {
  const std::string unknown = "time left unknown";
  if (f.unknown_left > 0) return unknown;
  double left = 0;
  if (f.bytes_left > 0 && !f.ended_sized.empty()) {
    left = modelled_seconds_left(f);
  } else if (f.bytes_left > 0) {
    if (f.bytes_done == 0) return unknown;
    left = static_cast<double>(f.bytes_left) * seconds / static_cast<double>(f.bytes_done);
  }
  if (f.frames_left > 0) {
    if (f.frames_done_without_size == 0) return unknown;
    left = std::max(left, static_cast<double>(f.frames_left) * seconds /
                              static_cast<double>(f.frames_done_without_size));
  }
  return duration_text(static_cast<std::int64_t>(left * 1000.0)) + " left";
}

// The columns each of `widths` gets of `budget`: each its own where the budget allows, the
// widest ones an even share of what the others leave.
std::vector<std::size_t> shares(const std::vector<std::size_t>& widths, std::size_t budget) {
  std::vector<std::size_t> order(widths.size()), given(widths.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::size_t share = budget / (order.size() - n);
    given[order[n]] = std::min(widths[order[n]], share);
    budget -= given[order[n]];
  }
  return given;
}

// The shortest a name is shortened to ("ab…yz"): below that, fewer sequences are named.
constexpr std::size_t k_shortest_name = 5;

}  // namespace

namespace {

// The running sequences as the status line names them within `room` columns, of which `head`
// are taken: " | a.his 12/40, b.his 3/40", names shortened in the middle so that each keeps its
// frames in view, fewer of them and "+N more" where that is not enough, " | +N running" where
// even one does not fit, or nothing.
std::string running_part(const progress_figures& f, std::size_t head, std::size_t room) {
  if (f.running.empty()) return {};
  std::vector<std::string> counts;
  std::vector<std::size_t> widths;
  for (const running_sequence& r : f.running) {
    std::string count(" ");
    count += std::to_string(r.progress.written);
    if (r.progress.announced) count.append("/").append(std::to_string(*r.progress.announced));
    counts.push_back(count);
    widths.push_back(columns_of(r.name));
  }
  for (std::size_t named = f.running.size(); named > 0; --named) {
    const std::size_t more = f.running.size() - named;
    const std::string rest =
        more > 0 ? std::string(", +").append(std::to_string(more)).append(" more") : "";
    std::size_t fixed = head + 3 + 2 * (named - 1) + rest.size();
    for (std::size_t k = 0; k < named; ++k) fixed += counts[k].size();
    std::vector<std::size_t> wanted(widths.begin(), widths.begin() + static_cast<long>(named));
    std::size_t shortest = 0;
    for (const std::size_t w : wanted) shortest += std::min(w, k_shortest_name);
    if (fixed + shortest > room) continue;
    const std::vector<std::size_t> given = shares(wanted, room - fixed);
    std::string part, separator = " | ";
    for (std::size_t k = 0; k < named; ++k) {
      part += separator + shortened_in_middle(f.running[k].name, given[k]) + counts[k];
      separator = ", ";
    }
    return part + rest;
  }
  const std::string all =
      std::string(" | +").append(std::to_string(f.running.size())).append(" running");
  return head + all.size() <= room ? all : std::string();
}

}  // namespace

std::string status_line(const progress_figures& f, unsigned columns) {
  const std::size_t room = columns > 0 ? columns - 1 : 0;
  std::string line = "dralvex-batch: ";
  line.append(std::to_string(f.converted)).append(" of ").append(std::to_string(f.total));
  line.append(" converted");
  const std::size_t head = columns_of(line);
  if (head >= room) return cut_to_columns(line, room);
  // The running sequences come before the rate and the time left: where the names in full
  // leave no room for those, they go, the time left first; where the names do not fit in full,
  // they take the line.
  const std::string named = running_part(f, head, static_cast<std::size_t>(-1) / 2);
  if (head + columns_of(named) > room) return line + running_part(f, head, room);
  line += named;
  std::vector<std::string> rates;
  if (f.elapsed >= 1000) {
    const double seconds = static_cast<double>(f.elapsed) / 1000.0;
    rates.push_back(per_second(static_cast<double>(f.frames_done) / seconds) + " frames/s");
    // A batch of FIFOs alone has no bytes to count.
    if (f.bytes_done + f.bytes_left > 0) {
      rates.push_back(per_second(static_cast<double>(f.bytes_done) / seconds / 1e6) + " MB/s");
    }
    if (f.frames_done > 0) rates.push_back(time_left(f, seconds));
  }
  std::string separator = " | ";
  for (const std::string& rate : rates) {
    if (columns_of(line) + separator.size() + columns_of(rate) > room) break;
    line += separator + rate;
    separator = ", ";
  }
  return line;
}

drawing status_drawing(const progress_figures& f, std::size_t width, std::size_t drawn) {
  width = std::max<std::size_t>(width, 1);
  const std::string line = status_line(f, static_cast<unsigned>(width >= 4 ? width - 2 : 1));
  const std::size_t after = columns_of(line);
  // Blanks may reach the last column: a carriage return follows them before anything wraps.
  const std::size_t before = std::min(drawn, width);
  drawing d;
  d.text = "\r" + line;
  if (before > after) {
    d.text.append(before - after, ' ');
    // Blanks to the last columns (a terminal made narrower keeps the old line's start there):
    // the line again, for the cursor to stand after it.
    if (before + 3 > width) d.text.append("\r").append(line);
  }
  d.drawn = std::max<std::size_t>({after, before, 1});
  return d;
}

std::string status_clearing(std::size_t drawn, std::size_t width, bool stopped) {
  std::size_t blank = drawn + (stopped ? 2 : 0);
  if (width > 0) blank = std::min(blank, width);  // a terminal made narrower since
  std::string text(blank + 2, ' ');
  text.front() = text.back() = '\r';
  return text;
}

}  // namespace batch
