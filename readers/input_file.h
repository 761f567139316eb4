// Small helpers shared by the readers: owned FILE handles, the report of an input that cannot be
// opened, and little-endian field decoding.
#pragma once

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/console_words.h"

static_assert(std::endian::native == std::endian::little,
              "sample buffers are used exactly as stored in the files, which are little-endian");

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Says on standard output that `path` cannot be opened for input and, for a device, why on
// standard error; errno is that of the failed opening.
inline void report_cannot_open(const char* path) {
  const bool device = errno == ENODEV;
  console_words::print_cannot_open(stdout, path);
  if (device) std::fprintf(stderr, "%s is a device, not a file: not read\n", path);
}

inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::int16_t le16s(const unsigned char* p) {
  return static_cast<std::int16_t>(le16(p));
}
