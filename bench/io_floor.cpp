// The reading and writing that any conversion of a sequence must do, with nothing computed:
// reads the sequence in 192 KiB pieces and, for every frame's share of it, writes one file of
// FILE_BYTES bytes at dralvex's file offsets and from where dralvex writes them: an 8-byte header,
// then the pixels in pieces of 256 KiB, every write but the last ending on a page of the file, each
// byte from the offset within its page of memory that it has within its page of the file. The
// files are unnamed until complete, as dralvex's. bench/run times it beside dralvex and split, to
// show what the conversion costs beyond moving its bytes.
//   io_floor SEQUENCE FRAMES FILE_BYTES
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/files.h"

namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t header_bytes = 8;
constexpr std::size_t piece_bytes = 2 * 131072;

// Sends `size` more bytes of the file, which stand in `staging` after the `carried` bytes not yet
// written (page-aligned, so each at its file offset within its page), up to the last page
// boundary of the file; moves the rest to the front and returns how much that is.
std::size_t write_pages(int fd, char* staging, std::size_t carried, std::size_t size, bool last,
                        bool& ok) {
  const std::size_t keep = last ? 0 : (carried + size) % page;
  // As dralvex writes: by writev.
  const platform::byte_run part{staging, carried + size - keep};
  ok = ok && platform::write_all(fd, &part, 1);
  std::memmove(staging, staging + carried + size - keep, keep);
  return keep;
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
  // Filled once: what dralvex computes into it, the floor leaves as it is.
  const std::unique_ptr<char, decltype(&std::free)> owned(
      static_cast<char*>(std::aligned_alloc(page, page + piece_bytes)), &std::free);
  char* staging = owned.get();
  if (!staging) return 1;
  std::memset(staging, 1, page + piece_bytes);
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
    std::size_t written = std::min(header_bytes, file_bytes);
    std::size_t carried = written;
    bool ok = true;
    while (read < share || written < file_bytes) {
      if (read < share) {
        const ssize_t n = ::read(in, piece.data(), std::min(piece.size(), share - read));
        if (n <= 0) return 1;
        read += static_cast<std::size_t>(n);
      }
      const std::size_t w = std::min(piece_bytes, file_bytes - written);
      written += w;
      carried = write_pages(out, staging, carried, w, written == file_bytes, ok);
    }
    if (carried > 0) carried = write_pages(out, staging, carried, 0, true, ok);
    if (!ok) return 1;
    if (unnamed && !platform::name_unnamed_file(out, name)) {
      std::perror(name);
      return 1;
    }
    ::close(out);
  }
  return 0;
}
