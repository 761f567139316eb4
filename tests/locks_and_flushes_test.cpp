// The platform layer's held logs and flushes: a log is emptied when a batch takes it and held
// against a second batch until let go; a directory with its log is flushed.
#include "common/locks_and_flushes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using test_support::bytes;

// An earlier conversion's log must not show through the new one: its frame names and last line
// would be read as this conversion's.
TEST(LocksAndFlushes, LogIsEmptiedWhenTakenAndHeldUntilLetGo) {
  test_support::temp_dir dir;
  const std::string path = dir.file("dralvex.log");
  test_support::write_bytes(path, bytes(4096, 'x'));
  platform::held_log first;
  std::string reason;
  ASSERT_EQ(first.open(path, reason), platform::held_log::result::held) << reason;
  EXPECT_TRUE(test_support::read_bytes(path).empty());
  ASSERT_EQ(::write(static_cast<int>(first.handle()), "a1.tif \r", 8), 8);

  platform::held_log second;
  EXPECT_EQ(second.open(path, reason), platform::held_log::result::busy);
  EXPECT_EQ(test_support::read_bytes(path).size(), 8u);  // the holder's log, untouched

  std::vector<platform::flush_request> requests(1);
  requests[0].dir = dir.path();
  requests[0].log_name = "dralvex.log";
  requests[0].log = &first;
  platform::flush_directories(requests);
  EXPECT_TRUE(requests[0].flushed) << requests[0].reason;

  first.close();
  EXPECT_EQ(second.open(path, reason), platform::held_log::result::held) << reason;
  EXPECT_TRUE(test_support::read_bytes(path).empty());
}

}  // namespace
