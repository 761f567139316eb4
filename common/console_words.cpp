// dralvex's console lines that are read back: their formats, and the reader that inverts them.
#include "common/console_words.h"

#include <cstring>

#include "common/frame_names.h"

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

constexpr const char* k_notice = "tiff files are normalized between 0 - 30000. \n";

// The count at `at` of "... 16 bits) N images\n" (or 12 bits), with `at` moved past its line end.
std::optional<std::uint64_t> announced_at(const std::string& log, std::size_t& at) {
  for (const char* bits : {"16 bits) ", "12 bits) "}) {
    if (log.compare(at, std::strlen(bits), bits) != 0) continue;
    const std::size_t digits = at + std::strlen(bits);
    const std::size_t end = log.find(" images\n", digits);
    if (end == std::string::npos) return std::nullopt;
    const std::optional<std::uint64_t> count =
        number<std::uint64_t>(log.substr(digits, end - digits), false);
    if (count) at = end + std::strlen(" images\n");
    return count;
  }
  return std::nullopt;
}

// The last line of a log that is not empty, whole or not (lines end in "\n" or, a frame's, "\r").
std::string last_line_of(const std::string& log) {
  std::size_t end = log.size();
  while (end > 0) {
    const std::size_t start = log.find_last_of("\r\n", end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    if (from < end) return log.substr(from, end - from);
    if (start == std::string::npos) break;
    end = start;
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

void print_calibration_image(std::FILE* to, bool dark, const char* path) {
  std::fprintf(to, "%s image: %s\n", dark ? "dark" : "direct", path);
}

void print_notice(std::FILE* to) {
  std::fputs(k_notice, to);
}

namespace {

// The last line that is not empty within [from, to) of a log, its leading blanks dropped.
std::string last_line_within(const std::string& log, std::size_t from, std::size_t to) {
  std::string line = from < to ? last_line_of(log.substr(from, to - from)) : std::string();
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

}  // namespace

conversion_log read_conversion_log(const std::string& log, const conversion_names& names) {
  conversion_log read;
  read.last_line = last_line_of(log);
  if (starts_with(read.last_line, k_failure_start)) {
    read.failure = number<int>(read.last_line.substr(std::string(k_failure_start).size()), true);
  }
  // The failure's reason lies between what dralvex printed of its run and its failure line;
  // `parsed` follows the run's lines as far as they match the names it was given.
  std::size_t parsed = 0;
  const std::size_t failure_at = read.failure ? log.rfind(read.last_line) : log.size();
  const auto with_reason = [&](conversion_log& r) -> conversion_log& {
    // dralvex names the dark image first of all: a log without that line is none of its runs.
    if (r.failure && parsed > 0) r.reason = last_line_within(log, parsed, failure_at);
    return r;
  };
  // The input that could not be opened, one of the three, as a whole line.
  for (const std::string* input : {&names.dark, &names.direct, &names.sequence}) {
    const std::string cannot_open = k_cannot_open_start + *input + k_cannot_open_end;
    const std::size_t line = log.find(cannot_open + "\n");
    if (line != std::string::npos && (line == 0 || log[line - 1] == '\n')) {
      read.cannot_open = cannot_open;
    }
  }
  // The lines before the frames as dralvex prints them for the names it was given, whatever
  // those names hold: a name can hold a line end, "(16 bits) 9 images" or "a9.tif".
  for (const std::string& line :
       {"dark image: " + names.dark + "\n", "direct image: " + names.direct + "\n"}) {
    if (log.compare(parsed, line.size(), line) != 0) return with_reason(read);
    parsed += line.size();
  }
  const std::string head = "read " + names.sequence + "(";
  if (log.compare(parsed, head.size(), head) != 0) return with_reason(read);
  std::size_t at = parsed + head.size();
  read.announced = announced_at(log, at);
  if (!read.announced || *read.announced > 0xFFFFFFFFu) return with_reason(read);
  parsed = at;
  const auto count = static_cast<std::uint32_t>(*read.announced);
  if (log.compare(at, std::strlen(k_notice), k_notice) == 0) at += std::strlen(k_notice);
  // Then the frames in order, each named by the rule from the count: "a01.tif \r", "a02.tif \r".
  for (std::uint32_t n = 1; n <= count; ++n) {
    char name[32];
    frame_names::frame_file_name(name, sizeof name, n, count);
    const std::string written = std::string(name) + " \r";
    if (log.compare(at, written.size(), written) != 0) break;
    read.frames.emplace_back(name);
    at += written.size();
  }
  parsed = at;
  // The note on frames past the count, after every frame and the line end that closes their
  // line.
  if (read.frames.size() != count) return with_reason(read);
  if (log.compare(at, 1, "\n") == 0) ++at;
  const std::string note_start = names.sequence + ": ";
  if (log.compare(at, note_start.size(), note_start) == 0) {
    const std::size_t from = at + note_start.size(), end = log.find('\n', from);
    const std::string words = end == std::string::npos ? "" : log.substr(from, end - from);
    for (const char* ending : k_unannounced_end) {
      const std::size_t digits = words.find(' ');
      if (ends_with(words, ending) && digits != std::string::npos &&
          number<std::uint64_t>(words.substr(0, digits), false)) {
        read.unannounced = words;
        parsed = end + 1;
      }
    }
  }
  return with_reason(read);
}

}  // namespace console_words
