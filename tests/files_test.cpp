// The platform layer's files: the answers that the readers rely on, on every system.
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <vector>

#include "tests/test_support.h"

using namespace test_support;

namespace {

int open_for_size(const std::string& path) {
#ifdef _WIN32
  return ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  return ::open(path.c_str(), O_RDONLY);
#endif
}

void close_fd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// Only a regular file has a size to trust: a device or a pipe reads on past any size it shows.
TEST(Files, RegularFileSizeIsOnlyForRegularFiles) {
  temp_dir dir;
  write_bytes(dir.file("f"), bytes(12345, 7));
  int pipe_ends[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(pipe_ends, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(pipe_ends), 0);
#endif
  struct size_case {
    const char* what;
    int fd;
    std::int64_t expected;
  };
  std::vector<size_case> cases = {
      {"regular file", open_for_size(dir.file("f")), 12345},
      {"pipe", pipe_ends[0], -1},
#ifdef _WIN32
      {"the null device", open_for_size("NUL"), -1},
#else
      {"character device", open_for_size("/dev/zero"), -1},
      // Windows' C runtime opens no directory.
      {"directory", open_for_size(dir.path()), -1},
#endif
  };
  for (const size_case& c : cases) {
    ASSERT_GE(c.fd, 0) << c.what;
    EXPECT_EQ(platform::regular_file_size(c.fd), c.expected) << c.what;
    close_fd(c.fd);
  }
  close_fd(pipe_ends[1]);
}

}  // namespace
