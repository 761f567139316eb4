// The platform layer's identities, on every system: what identifies a file's content, and what
// an input is before anything reads it. What Windows has no kind of (FIFOs, sockets, /dev/stdin)
// is tried on POSIX systems only.
#include "common/identity.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace {

using test_support::bytes;

// Only a regular file's content has an identity: a FIFO gives whatever is written to it next.
// A copy that keeps the times is another file; a chmod is another change time.
TEST(Identity, ContentIdentityOfRegularFilesOnly) {
  test_support::temp_dir dir;
  test_support::write_bytes(dir.file("f"), bytes(5, 1));
  const bool fifo = test_support::make_posix_kind("FIFO", dir.file("fifo"), "");
  const std::optional<platform::content_id> identity = platform::content_identity(dir.file("f"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->size, 5u);
  EXPECT_FALSE(identity->modified.empty() || identity->changed.empty() || identity->file.empty());
  for (const char* name : {"fifo", "missing", "."}) {
    if (std::string(name) == "fifo" && !fifo) continue;
    EXPECT_FALSE(platform::content_identity(dir.file(name))) << name;
  }
  std::filesystem::copy_file(dir.file("f"), dir.file("copy"));
  std::filesystem::last_write_time(dir.file("copy"),
                                   std::filesystem::last_write_time(dir.file("f")));
  EXPECT_NE(platform::content_identity(dir.file("copy")), identity);
  std::filesystem::permissions(dir.file("f"), std::filesystem::perms::owner_read);
  EXPECT_NE(platform::content_identity(dir.file("f")), identity);
}

// A file's hash is of its bytes alone, every one of them (past the first megabyte that is read at
// once too), whatever its times or its name; nothing for what is no regular file.
TEST(Identity, ContentHashIsOfTheBytesAlone) {
  test_support::temp_dir dir;
  test_support::write_bytes(dir.file("empty"), {});
  EXPECT_EQ(platform::content_hash(dir.file("empty")), "99aa06d3014798d86001c324468d497f");
  bytes big(3 * 1024 * 1024 + 5);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 7 + k / 251);
  test_support::write_bytes(dir.file("a"), big);
  test_support::write_bytes(dir.file("b"), big);
  std::filesystem::last_write_time(
      dir.file("b"), std::filesystem::last_write_time(dir.file("a")) - std::chrono::hours(24));
  const std::string a = platform::content_hash(dir.file("a"));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(platform::content_hash(dir.file("b")), a);
  for (const std::size_t at : {std::size_t{0}, std::size_t{2 * 1024 * 1024 + 7}, big.size() - 1}) {
    bytes other = big;
    other[at] ^= 1;
    test_support::write_bytes(dir.file("c"), other);
    EXPECT_NE(platform::content_hash(dir.file("c")), a) << at;
  }
  EXPECT_EQ(platform::content_hash(dir.file("missing")), "");
  EXPECT_EQ(platform::content_hash(dir.path()), "");
  if (test_support::make_posix_kind("FIFO", dir.file("fifo"), "")) {
    EXPECT_EQ(platform::content_hash(dir.file("fifo")), "");
  }
}

// A sequence no conversion could read is known before anything runs: a socket, or the file the
// batch's own standard input is, by any name.
TEST(Identity, InputThatIsASocketOrTheStandardInput) {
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
