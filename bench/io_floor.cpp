// The reading and writing that any conversion of a sequence must do, with nothing computed:
// reads the sequence in 192 KiB pieces and, for every frame's share of it, writes one file of
// FILE_BYTES bytes in 256 KiB writes, as dralvex writes its files (unnamed until complete).
// bench/run times it beside dralvex and split, to show what the conversion costs beyond moving its
// bytes.
//   io_floor SEQUENCE FRAMES FILE_BYTES
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/platform.h"

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: io_floor SEQUENCE FRAMES FILE_BYTES\n");
    return 2;
  }
  const long frames = std::atol(argv[2]);
  const auto file_bytes = static_cast<std::size_t>(std::atoll(argv[3]));
  const int in = ::open(argv[1], O_RDONLY);
  const std::int64_t size = in < 0 ? -1 : platform::regular_file_size(in);
  if (size < 0 || frames <= 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::size_t share = static_cast<std::size_t>(size) / static_cast<std::size_t>(frames);
  std::vector<char> piece(3 << 16);
  std::vector<char> chunk(1 << 18, 1);
  for (long f = 1; f <= frames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "a%05ld.tif", f);
    // As dralvex does: an unnamed file, named once it is written (where the system has them).
    int out = platform::open_unnamed_file(".");
    const bool unnamed = out >= 0;
    if (!unnamed) out = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
      std::perror(name);
      return 1;
    }
    // As dralvex does: the file's blocks allocated up front, its size left to the writes.
    platform::preallocate(out, file_bytes);
    std::size_t read = 0;
    std::size_t written = 0;
    while (read < share || written < file_bytes) {
      if (read < share) {
        const ssize_t n = ::read(in, piece.data(), std::min(piece.size(), share - read));
        if (n <= 0) return 1;
        read += static_cast<std::size_t>(n);
      }
      const std::size_t w = std::min(chunk.size(), file_bytes - written);
      if (w > 0 && !write_all(out, chunk.data(), w)) return 1;
      written += w;
    }
    if (unnamed && !platform::name_unnamed_file(out, name)) {
      std::perror(name);
      return 1;
    }
    ::close(out);
  }
  return 0;
}
