// dralvex's console lines that are read back: their formats, and the reader that inverts them.
#include "common/console_words.h"

#include "output/frame_names.h"

namespace console_words {

namespace {

constexpr const char* k_failure_start = "something wrong -- return value is ";
constexpr const char* k_cannot_open_start = "can not open ";
constexpr const char* k_cannot_open_end = " for input";
constexpr const char* k_unannounced_end[] = {" its first header announces were not converted",
                                             " its first header announces was not converted"};

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A count written by %d or %llu: digits, after a minus sign where `sign` allows one.
template <typename T>
std::optional<T> number(const std::string& digits, bool sign) {
  const std::size_t first = sign && !digits.empty() && digits[0] == '-' ? 1 : 0;
  if (digits.size() == first || digits.size() - first > 18 ||
      digits.find_first_not_of("0123456789", first) != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<T>(std::stoll(digits));
}

// The count of "read PATH(16 bits) N images" (PATH may hold anything, "bits) " too).
std::optional<std::uint64_t> announced_in(const std::string& line) {
  const std::string ending = " images";
  if (!starts_with(line, "read ") || !ends_with(line, ending)) return std::nullopt;
  const std::size_t bits = line.rfind("bits) ");
  if (bits == std::string::npos || bits < 9) return std::nullopt;
  const std::string kind = line.substr(bits - 4, 4);
  if (kind != "(16 " && kind != "(12 ") return std::nullopt;
  return number<std::uint64_t>(line.substr(bits + 6, line.size() - ending.size() - bits - 6),
                               false);
}

// The note's words after "PATH: ", where PATH is the sequence as dralvex was given it.
std::string unannounced_in(const std::string& line) {
  for (const char* end : k_unannounced_end) {
    if (!ends_with(line, end)) continue;
    const std::size_t after = line.rfind(" after the ");
    const std::size_t colon = after == std::string::npos ? after : line.rfind(": ", after);
    if (colon != std::string::npos) return line.substr(colon + 2);
  }
  return {};
}

}  // namespace

void print_failure(std::FILE* to, int status) {
  std::fprintf(to, "%s%d", k_failure_start, status);
}

void print_cannot_open(std::FILE* to, const char* path) {
  std::fprintf(to, "%s%s%s\n", k_cannot_open_start, path, k_cannot_open_end);
}

void print_sequence(std::FILE* to, const char* path, bool packed12, long long images) {
  std::fprintf(to, "read %s(%s bits) %lld images\n", path, packed12 ? "12" : "16", images);
}

void print_frame_written(std::FILE* to, const char* name) {
  std::fprintf(to, "%s \r", name);
}

void print_unannounced(std::FILE* to, const char* path, unsigned long long more,
                       unsigned long announced) {
  std::fprintf(to, "%s: %llu %s after the %lu%s\n", path, more, more == 1 ? "frame" : "frames",
               announced, k_unannounced_end[more == 1 ? 1 : 0]);
}

conversion_log read_conversion_log(const std::string& log) {
  conversion_log read;
  std::string line;
  // Lines end in "\n", and a frame's in "\r": a progress line is one of its own.
  for (std::size_t at = 0; at <= log.size(); ++at) {
    const char c = at < log.size() ? log[at] : '\n';
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    const bool whole = at < log.size();  // the end of a log still written is no line yet
    if (!line.empty()) read.last_line = line;
    if (ends_with(line, " ") && output::is_frame_file_name(line.substr(0, line.size() - 1))) {
      read.frames.push_back(line.substr(0, line.size() - 1));
    } else if (whole && !read.announced && announced_in(line)) {
      read.announced = announced_in(line);
    } else if (starts_with(line, k_cannot_open_start) && ends_with(line, k_cannot_open_end)) {
      read.cannot_open = line;
    } else if (whole) {
      const std::string note = unannounced_in(line);
      if (!note.empty()) read.unannounced = note;
    }
    line.clear();
  }
  if (starts_with(read.last_line, k_failure_start)) {
    read.failure = number<int>(read.last_line.substr(std::string(k_failure_start).size()), true);
  }
  return read;
}

}  // namespace console_words
