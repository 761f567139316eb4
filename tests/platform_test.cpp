// The platform layer's answers that the readers rely on.
#include "common/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/test_support.h"

using namespace test_support;

namespace {

// Only a regular file has a size to trust: a device or a pipe reads on past any size it shows.
TEST(Platform, RegularFileSizeIsOnlyForRegularFiles) {
  temp_dir dir;
  write_bytes(dir.file("f"), bytes(12345, 7));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  struct size_case {
    const char* what;
    int fd;
    std::int64_t expected;
  };
  const size_case cases[] = {
      {"regular file", ::open(dir.file("f").c_str(), O_RDONLY), 12345},
      {"character device", ::open("/dev/zero", O_RDONLY), -1},
      {"directory", ::open(dir.path().c_str(), O_RDONLY), -1},
      {"pipe", pipe_ends[0], -1},
  };
  for (const size_case& c : cases) {
    ASSERT_GE(c.fd, 0) << c.what;
    EXPECT_EQ(platform::regular_file_size(c.fd), c.expected) << c.what;
    ::close(c.fd);
  }
  ::close(pipe_ends[1]);
}

}  // namespace
