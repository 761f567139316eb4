// The platform layer's names and small files, on every system: what identifies a file's content,
// how a small file is written and read back, and what an input is before anything reads it.
// What Windows has no kind of (FIFOs, sockets) or Wine cannot show (symbolic links: Wine sees a
// Linux one as its target, and CreateSymbolicLink makes none) is tried on POSIX systems only,
// each such row said where it is left out.
#include "common/names.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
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

// Makes the FIFO, socket or symbolic link of a POSIX row; on Windows says the row is left out.
bool make_posix_kind(const std::string& kind, const std::string& path, const std::string& target) {
#ifdef _WIN32
  (void)path;
  (void)target;
  std::printf("row left out on Windows: a %s (%s)\n", kind.c_str(),
              kind == "symbolic link"
                  ? "Wine sees a Linux one as its target, and CreateSymbolicLink makes none"
                  : "Windows has no such kind of file");
  return false;
#else
  if (kind == "FIFO") return ::mkfifo(path.c_str(), 0600) == 0;
  if (kind == "socket") return test_support::make_socket(path);
  return ::symlink(target.c_str(), path.c_str()) == 0;
#endif
}

// Only a regular file's content has an identity: a FIFO gives whatever is written to it next.
// A copy that keeps the times is another file; a chmod is another change time.
TEST(Names, ContentIdentityOfRegularFilesOnly) {
  test_support::temp_dir dir;
  test_support::write_bytes(dir.file("f"), bytes(5, 1));
  const bool fifo = make_posix_kind("FIFO", dir.file("fifo"), "");
  const std::string identity = platform::content_identity(dir.file("f"));
  EXPECT_EQ(identity.rfind("size 5 modified ", 0), 0u) << identity;
  for (const char* name : {"fifo", "missing", "."}) {
    if (std::string(name) == "fifo" && !fifo) continue;
    EXPECT_EQ(platform::content_identity(dir.file(name)), "") << name;
  }
  std::filesystem::copy_file(dir.file("f"), dir.file("copy"));
  std::filesystem::last_write_time(dir.file("copy"),
                                   std::filesystem::last_write_time(dir.file("f")));
  EXPECT_NE(platform::content_identity(dir.file("copy")), identity);
  std::filesystem::permissions(dir.file("f"), std::filesystem::perms::owner_read);
  EXPECT_NE(platform::content_identity(dir.file("f")), identity);
}

// A small file (a marker) is written through a temporary name: a link found under that name, to
// an input or anything else, is replaced and never written through.
TEST(Names, SmallFileIsNeverWrittenThroughALinkInItsWay) {
  test_support::temp_dir dir;
  test_support::write_bytes(dir.file("input.img"), bytes(64, 7));
  const bool symlink = make_posix_kind("symbolic link", dir.file("a.done.tmp"), "input.img");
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
  const bool symlink = make_posix_kind("symbolic link", dir.file("symlink"), "marker");
  const bool fifo = make_posix_kind("FIFO", dir.file("fifo"), "");
  const bool socket = make_posix_kind("socket", dir.file("socket"), "");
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

// A sequence no conversion could read is known before anything runs: a socket, or the file the
// batch's own standard input is, by any name.
TEST(Names, InputThatIsASocketOrTheStandardInput) {
#ifdef _WIN32
  GTEST_SKIP() << "sockets and /dev/stdin are POSIX systems' kinds of file";
#else
  test_support::temp_dir dir;
  const std::string socket_path = dir.file("s.his");
  ASSERT_TRUE(test_support::make_socket(socket_path));
  EXPECT_TRUE(platform::look_at_input(socket_path, 0).socket);

  test_support::write_bytes(dir.file("a.his"), bytes(3, 0));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int saved = ::dup(0);
  ASSERT_GE(::dup2(ends[0], 0), 0);
  for (const char* name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
    EXPECT_TRUE(platform::look_at_input(name, 0).standard_input) << name;
  }
  const platform::file_head plain = platform::look_at_input(dir.file("a.his"), 0);
  EXPECT_FALSE(plain.standard_input || plain.socket);
  // A regular file as the standard input (< a.his): by its own name a conversion reads it.
  const int file = ::open(dir.file("a.his").c_str(), O_RDONLY);
  ASSERT_GE(::dup2(file, 0), 0);
  ::close(file);
  EXPECT_FALSE(platform::look_at_input(dir.file("a.his"), 0).standard_input);
  EXPECT_TRUE(platform::look_at_input("/dev/stdin", 0).standard_input);
  if (saved >= 0) {
    ::dup2(saved, 0);
    ::close(saved);
  } else {
    ::close(0);
  }
  ::close(ends[0]);
  ::close(ends[1]);
#endif
}

}  // namespace
