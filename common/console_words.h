// dralvex's console lines that dralvex-batch reads back from a conversion's log, and the one
// reader of them. dralvex prints these lines only through the functions here and the batch reads
// a log only through read_conversion_log, so that a line reworded here is read as reworded, and a
// reader that no longer understands the printer fails a test that runs one into the other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace console_words {

// "something wrong -- return value is -14", without a line end: the run's last line.
void print_failure(std::FILE* to, int status);
// "can not open PATH for input".
void print_cannot_open(std::FILE* to, const char* path);
// "dark image: PATH" or "direct image: PATH", the first lines of a run.
void print_calibration_image(std::FILE* to, bool dark, const char* path);

// "read PATH(16 bits) N images", or "(12 bits)" for packed samples.
void print_sequence(std::FILE* to, const char* path, bool packed12, long long images);
// "tiff files are normalized between 0 - 30000. ", the line before the frames.
void print_notice(std::FILE* to);

// "a001.tif \r": a frame written, the line kept open for the next one.
void print_frame_written(std::FILE* to, const char* name);
// "PATH: N frames after the M its first header announces were not converted" (or "1 frame ...
// was not").
void print_unannounced(std::FILE* to, const char* path, unsigned long long more,
                       unsigned long announced);

// dralvex's exit statuses as its parent sees them (the low 8 bits of what run_dralvex returns).
constexpr long seen_status(int returned) {
  return static_cast<long>(static_cast<unsigned>(returned) & 0xFFu);
}
constexpr long k_failed = seen_status(exit_status::failure);               // 255: the log says why
constexpr long k_reopen_failed = seen_status(exit_status::reopen_failed);  // 246
constexpr long k_out_of_memory = seen_status(exit_status::out_of_memory);  // 1

// What a conversion's log (its standard output and error, in one file) says.
struct conversion_log {
  std::string last_line;                   // the last that is not empty
  std::optional<int> failure;              // the status of a last line print_failure wrote
  std::string cannot_open;                 // the last "can not open PATH for input" line
  std::optional<std::uint64_t> announced;  // frames the first header announces, once read
  std::vector<std::string> frames;         // the frame files written, in order
  std::string unannounced;  // "2 frames after the 4 its first header announces were not converted"
  // With a failure line: the reason dralvex gave just before it (a reader's or the writer's
  // diagnostic, "can not open PATH for input"), its leading blanks dropped; empty when it gave
  // none after its own lines (the head, the frames written).
  std::string reason;
};
// The names dralvex was given, which the batch knows: its log is read against them, never
// searched for words that a name can hold too.
struct conversion_names {
  std::string sequence, dark, direct;
};
// What the log of dralvex given `names` says: the frames from the count its sequence line
// announces and the frame-name rule, in order, as far as they were written; the note on
// unannounced frames for that sequence; the last line, and the status of a failure line there.
conversion_log read_conversion_log(const std::string& log, const conversion_names& names);

}  // namespace console_words
