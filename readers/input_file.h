// Small helpers shared by the readers: owned FILE handles, the report of an input that cannot be
// opened, and little-endian field decoding.
#pragma once

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/console_words.h"
#include "common/little_endian.h"

static_assert(std::endian::native == std::endian::little,
              "sample buffers are used exactly as stored in the files, which are little-endian");

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Says on standard output that `path` cannot be opened for input and, for a device, why on
// standard error; errno is that of the failed opening. A missing file needs no reason; any other
// gets the system's (a socket's "No such device or address", a permission refused).
inline void report_cannot_open(const char* path) {
  const int error = errno;
  console_words::print_cannot_open(stdout, path);
  if (error == ENODEV) {
    std::fprintf(stderr, "%s is a device, not a file: not read\n", path);
  } else if (error != ENOENT && error != 0) {
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(error));
  }
}

// After a read of `file` came short with errno `error`: the system's reason on standard error,
// where it gave one (a directory's "Is a directory"); the end of the file needs none.
inline void report_read_error(std::FILE* file, const char* path, int error) {
  if (std::ferror(file) && error != 0) std::fprintf(stderr, "%s: %s\n", path, std::strerror(error));
}
