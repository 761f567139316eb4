// Helpers for the tests of the frame writer and its parts: a temporary current directory, frames
// pushed as the driver pushes them, and the reference file libtiff writes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "output/frame_writer.h"
#include "tests/test_support.h"

namespace output_tests {

using test_support::bytes;

// Runs a test body with the current directory set to a fresh temporary one.
struct in_temp_dir {
  test_support::temp_dir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  in_temp_dir() { std::filesystem::current_path(dir.path()); }
  ~in_temp_dir() { std::filesystem::current_path(previous); }
};

// The writer with unnamed temporary files (where the file system has them) and with hidden names.
inline constexpr bool k_temporary_kinds[] = {true, false};

// Pushes a frame to the writer as the driver does: begin, the samples in pieces of `piece`
// (whose buffer is overwritten after each), commit; the first result that is not `written`.
// The pieces are made in the writer's room (next_samples), or with `in_writer_room` false in a
// buffer of the test's own.
output::write_result write_frame(output::frame_writer& writer, const char* name, std::int32_t width,
                                 std::int32_t height, const char* description,
                                 const std::vector<std::uint16_t>& plane,
                                 std::size_t piece = 131072, bool in_writer_room = true);

// Every entry of the current directory, hidden ones included, sorted.
std::vector<std::string> directory_entries();

// `n` samples that differ from their neighbours in both bytes.
std::vector<std::uint16_t> test_plane(std::size_t n);

// The reference: the writer's calls made on a file that libtiff opens itself.
void write_with_tiffopen(const char* name, std::int32_t width, std::int32_t height,
                         const char* description, const std::uint16_t* plane);

// Little-endian values of a file's bytes.
std::uint16_t u16(const bytes& b, std::size_t at);
std::uint32_t u32(const bytes& b, std::size_t at);

}  // namespace output_tests
