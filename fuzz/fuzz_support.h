// Shared by the fuzz targets: a private scratch directory and a size check that keeps inputs
// announcing huge frames from being reported as out-of-memory findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A directory of this process, made once, for the files a target writes.
const std::string& scratch_dir();

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// Pixel counts above this are skipped: the readers would allocate them legitimately.
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 22;

// width x height of a header at `data` (offsets 4 and 6), unsigned; 0 when too short.
std::uint64_t header_pixels(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
