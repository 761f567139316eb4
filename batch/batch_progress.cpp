// The batch's progress in words: the status line of a terminal, the line of each sequence
// elsewhere, and what a conversion's log says of how far it is.
#include "batch/batch_progress.h"

#include <algorithm>
#include <cstdio>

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

// Cuts `text` to at most `columns` terminal columns, at a character's start.
std::string cut_to_columns(const std::string& text, std::size_t columns) {
  std::size_t used = 0, at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (c >= 0xF0) {
      length = 4;
    } else if (c >= 0xE0) {
      length = 3;
    } else if (c >= 0xC0) {
      length = 2;
    }
    const std::size_t width = c < 0x80 ? 1 : 2;
    if (used + width > columns) break;
    used += width;
    at += length;
  }
  return text.substr(0, std::min(at, text.size()));
}

}  // namespace

log_progress progress_of_log(const std::string& log) {
  const console_words::conversion_log read = console_words::read_conversion_log(log);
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

std::string status_line(const progress_figures& f, unsigned columns) {
  std::string line = "dralvex-batch: ";
  line.append(std::to_string(f.converted)).append(" of ").append(std::to_string(f.total));
  line.append(" converted");
  if (f.elapsed >= 1000) {
    const double seconds = static_cast<double>(f.elapsed) / 1000.0;
    const double bytes_per_second = static_cast<double>(f.bytes_done) / seconds;
    line += " | " + per_second(static_cast<double>(f.frames_done) / seconds) + " frames/s, " +
            per_second(bytes_per_second / 1e6) + " MB/s";
    if (f.frames_done > 0 && f.bytes_done > 0) {
      const double left = static_cast<double>(f.bytes_left) / bytes_per_second;
      line += ", " + duration_text(static_cast<std::int64_t>(left * 1000.0)) + " left";
    }
  }
  std::string separator = " | ";
  for (const running_sequence& r : f.running) {
    line.append(separator).append(r.name).append(" ").append(std::to_string(r.progress.written));
    if (r.progress.announced) line.append("/").append(std::to_string(*r.progress.announced));
    separator = ", ";
  }
  return cut_to_columns(line, columns > 0 ? columns - 1 : 0);
}

std::size_t columns_of(const std::string& text) {
  std::size_t columns = 0;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      ++columns;
    } else if (u >= 0xC0) {
      columns += 2;
    }
  }
  return columns;
}

}  // namespace batch
