// The platform layer's names and small files, on every system: how a small file is written and
// read back. What Windows has no kind of (FIFOs, sockets) or Wine cannot show (symbolic links: Wine
// sees a Linux one as its target, and CreateSymbolicLink makes none) is tried on POSIX systems
// only, each such row said where it is left out.
#include "common/names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace {

using test_support::bytes;

#ifdef _WIN32
constexpr bool posix = false;
#else
constexpr bool posix = true;
#endif

// Two spellings of one place resolve to one path, never by folding ".." in the text alone: through
// a folder that is a link (POSIX), ".." goes up from where the link leads. Whether the file system
// takes names of another case as one: not a POSIX temporary folder; always on Windows.
TEST(Names, ResolvedPathsAndCaseOfTheFileSystem) {
  test_support::temp_dir dir;
  std::filesystem::create_directories(dir.file("day1/sub"));
  test_support::write_bytes(dir.file("day1/Run1.his"), bytes(3, 0));
  const std::string plain = platform::resolved(dir.file("day1/Run1.his"));
  EXPECT_EQ(platform::resolved(dir.file("day1/sub/../Run1.his")), plain);
  EXPECT_EQ(platform::resolved(dir.file("day1/./Run1.his")), plain);
  EXPECT_NE(platform::resolved(dir.file("day1/sub/Run1.his")), plain);
  if (posix) {
    std::filesystem::create_directories(dir.file("elsewhere/deep"));
    std::filesystem::create_directory_symlink(dir.file("elsewhere/deep"), dir.file("link"));
    // link/.. is elsewhere/, not the folder that holds the link.
    EXPECT_EQ(platform::resolved(dir.file("link/../x.his")),
              platform::resolved(dir.file("elsewhere/x.his")));
  }
  EXPECT_EQ(platform::folds_case(dir.file("day1")), !posix);
  EXPECT_EQ(platform::folds_case(dir.file("day1/not yet made")), !posix);
}

// A small file (a marker) is written through a temporary name: a link found under that name, to
// an input or anything else, is replaced and never written through.
TEST(Names, SmallFileIsNeverWrittenThroughALinkInItsWay) {
  test_support::temp_dir dir;
  test_support::write_bytes(dir.file("input.img"), bytes(64, 7));
  const bool symlink =
      test_support::make_posix_kind("symbolic link", dir.file("a.done.tmp"), "input.img");
  std::filesystem::create_hard_link(dir.file("input.img"), dir.file("b.done.tmp"));
  std::string reason;
  for (const char* name : {"a.done", "b.done"}) {
    if (std::string(name) == "a.done" && !symlink) continue;
    ASSERT_TRUE(platform::write_file_replacing(dir.file(name), "marker\n", reason)) << reason;
    std::string content;
    EXPECT_EQ(platform::read_small_file(dir.file(name), 100, content, reason),
              platform::small_file::read);
    EXPECT_EQ(content, "marker\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(name) + ".tmp")));
  }
  EXPECT_EQ(test_support::read_bytes(dir.file("input.img")), bytes(64, 7));
}

// The batch reads its markers and logs back through one door: only a regular file with one
// name, within the limit; anything else is refused with what it is, and a FIFO never holds it.
TEST(Names, SmallFileIsReadOnlyWhenItIsARegularFileOfOneName) {
  test_support::temp_dir dir;
  test_support::write_bytes(dir.file("marker"), bytes(10, 'm'));
  test_support::write_bytes(dir.file("large"), bytes(11, 'm'));
  test_support::write_bytes(dir.file("kept"), bytes(3, 'k'));
  std::filesystem::create_hard_link(dir.file("kept"), dir.file("linked"));
  const bool symlink =
      test_support::make_posix_kind("symbolic link", dir.file("symlink"), "marker");
  const bool fifo = test_support::make_posix_kind("FIFO", dir.file("fifo"), "");
  const bool socket = test_support::make_posix_kind("socket", dir.file("socket"), "");
  ASSERT_EQ(symlink && fifo && socket, posix);
  std::filesystem::create_directory(dir.file("directory"));
  test_support::write_bytes(dir.file("empty"), {});
  struct small_case {
    const char* name;
    platform::small_file found;
    const char* words;  // after the name, for a refusal
  };
  const small_case cases[] = {
      {"marker", platform::small_file::read, ""},
      {"empty", platform::small_file::read, ""},
      {"missing", platform::small_file::absent, ""},
      {"missing/marker", platform::small_file::absent, ""},
      {"marker/marker", platform::small_file::absent, ""},
      {"large", platform::small_file::refused, " holds more than 10 bytes"},
      {"linked", platform::small_file::refused, " has other names (hard links)"},
      {"symlink", platform::small_file::refused, " is a symbolic link"},
      {"fifo", platform::small_file::refused, " is not a regular file"},
      {"socket", platform::small_file::refused, " is not a regular file"},
      {"directory", platform::small_file::refused, " is a directory"},
  };
  for (const small_case& c : cases) {
    const std::string name = c.name;
    if (!posix && (name == "symlink" || name == "fifo" || name == "socket")) continue;
    SCOPED_TRACE(c.name);
    std::string content = "left from before", reason;
    EXPECT_EQ(platform::read_small_file(dir.file(c.name), 10, content, reason), c.found);
    EXPECT_EQ(content, c.found == platform::small_file::read && std::string(c.name) == "marker"
                           ? std::string(10, 'm')
                           : std::string());
    EXPECT_EQ(reason, c.found == platform::small_file::refused ? dir.file(c.name) + c.words : "");
  }
  EXPECT_EQ(test_support::read_bytes(dir.file("kept")), bytes(3, 'k'));
}

}  // namespace
