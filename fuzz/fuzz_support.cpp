// Scratch directory and header peeking for the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <cstdio>

namespace fuzz {

const std::string& scratch_dir() {
  static const std::string dir = [] {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/dralvex-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return dir;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  // An empty input may come with a null pointer, so fwrite is skipped and an empty file results.
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Eight bytes are needed to reach the height's high byte. The product is 64-bit because 65535 x
// 65535 overflows an int.
std::uint64_t header_pixels(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::uint64_t width = data[4] | (data[5] << 8);
  const std::uint64_t height = data[6] | (data[7] << 8);
  return width * height;
}

}  // namespace fuzz
