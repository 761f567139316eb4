// How the offset of written bytes within their page of memory, against their offset within their
// page of the file, sets the cost of the kernel's copy into the page cache on this machine. For
// each source offset it writes FILES files of an 8-byte header and FRAME_BYTES bytes as dralvex
// writes a frame: the header and the first piece by one writev, the rest in pieces of 256 KiB,
// every write but the last ending on a page of the file; the pixels start SOURCE bytes into a
// page of memory and land 8 bytes into a page of the file. The offsets are timed in interleaved
// rounds; prints each one's median and its ratio to the matched offset's (8). A ratio well above
// 1 says the writer's layout (frame_writer::next_samples) matters here.
//   copy_probe [DIRECTORY [FILES [FRAME_BYTES [ROUNDS]]]]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t header_bytes = 8;
constexpr std::size_t piece_bytes = 2 * 131072;

// One file: the header and the pixels in pieces, each write but the last ending on a page of the
// file. `pixels` is where the frame's bytes stand in memory.
bool write_file(const std::string& name, const char* pixels, std::size_t frame_bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const char header[header_bytes] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // The first write ends on the page where header + first piece ends.
  const std::size_t first = std::min(frame_bytes, piece_bytes - header_bytes);
  const platform::byte_run parts[] = {{header, header_bytes}, {pixels, first}};
  bool ok = platform::write_all(fd, parts, 2);
  for (std::size_t at = first; ok && at < frame_bytes; at += piece_bytes) {
    const platform::byte_run piece{pixels + at, std::min(piece_bytes, frame_bytes - at)};
    ok = platform::write_all(fd, &piece, 1);
  }
  return ::close(fd) == 0 && ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const long files = argc > 2 ? std::atol(argv[2]) : 100;
  const auto frame_bytes = static_cast<std::size_t>(argc > 3 ? std::atoll(argv[3]) : 2 << 20);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (files <= 0 || frame_bytes == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: copy_probe [DIRECTORY [FILES [FRAME_BYTES [ROUNDS]]]]\n");
    return 2;
  }
  const std::size_t offsets[] = {8, 0, 64, 4088};
  const std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(page, frame_bytes + 2 * page)), &std::free);
  if (!buffer) return 1;
  std::memset(buffer.get(), 0x5A, frame_bytes + 2 * page);
  std::vector<std::vector<double>> seconds(std::size(offsets));
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < std::size(offsets); ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      for (long f = 0; f < files; ++f) {
        const std::string name = dir + "/probe" + std::to_string(f) + ".tif";
        if (!write_file(name, buffer.get() + offsets[k], frame_bytes)) {
          std::perror(name.c_str());
          return 1;
        }
      }
      seconds[k].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  for (long f = 0; f < files; ++f) ::unlink((dir + "/probe" + std::to_string(f) + ".tif").c_str());
  std::printf("%ld files of %zu bytes after an 8-byte header, %d interleaved rounds, medians\n",
              files, frame_bytes, rounds);
  std::printf("%-28s %9s %12s\n", "pixels' offset in memory", "seconds", "vs matched");
  const double matched = median(seconds[0]);
  for (std::size_t k = 0; k < std::size(offsets); ++k) {
    const double s = median(seconds[k]);
    std::printf("%4zu%s %9.3f %12.2f\n", offsets[k],
                k == 0 ? " (matched: as in the file)   " : "                             ", s,
                s / matched);
  }
  return 0;
}
