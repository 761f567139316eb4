// Stops the file system that holds PATH as a power cut would: nothing more reaches its disk,
// not even the journal's pending commits. For the crash test; ext4 and XFS share the ioctl.
//   fs_shutdown PATH
#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
constexpr unsigned long k_shutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t k_no_log_flush = 2;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fs_shutdown PATH\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_DIRECTORY);
  std::uint32_t flags = k_no_log_flush;
  if (fd < 0 || ::ioctl(fd, k_shutdown, &flags) != 0) {
    std::fprintf(stderr, "fs_shutdown: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  ::close(fd);
  return 0;
}
