// The platform layer's held logs and flushes, on every system: a log is emptied when a batch
// takes it and held against a second batch until let go; a directory with its log is flushed;
// a log's name that holds another file's content is never written through.
#include "common/locks_and_flushes.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using test_support::bytes;

// Writes `text` to a held log as the conversion does, through its standard output.
bool write_to(const platform::held_log& log, const std::string& text) {
#ifdef _WIN32
  DWORD written = 0;
  return WriteFile(reinterpret_cast<HANDLE>(log.handle()), text.data(),
                   static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
#else
  return ::write(static_cast<int>(log.handle()), text.data(), text.size()) ==
         static_cast<ssize_t>(text.size());
#endif
}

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
  ASSERT_TRUE(write_to(first, "a1.tif \r"));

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

// Emptying a log that is a hard link of an input, or of a backup made with cp -al, would empty
// that file: such a log, or a directory at its name, is refused and left as it is.
TEST(LocksAndFlushes, LogOfOtherNamesOrADirectoryIsNeverWrittenThrough) {
  test_support::temp_dir dir;
  test_support::write_bytes(dir.file("input.img"), bytes(64, 7));
  std::filesystem::create_hard_link(dir.file("input.img"), dir.file("linked.log"));
  std::filesystem::create_directory(dir.file("directory.log"));
  for (const char* name : {"linked.log", "directory.log"}) {
    SCOPED_TRACE(name);
    platform::held_log log;
    std::string reason;
    EXPECT_EQ(log.open(dir.file(name), reason), platform::held_log::result::failed);
    EXPECT_NE(reason.find("; not written through"), std::string::npos) << reason;
  }
  EXPECT_EQ(test_support::read_bytes(dir.file("input.img")), bytes(64, 7));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("directory.log")));
}

}  // namespace
