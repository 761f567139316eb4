// What a name is and which file it names: its kind and identity, looked at with or without
// following links; what identifies a file's content as it stands; an input looked at before
// anything reads it; the hash of a file's bytes. identity_posix.cpp and identity_windows.cpp
// look; identity.cpp gathers a content's identity and hashes the same way on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// What makes two names the same file (device and inode on POSIX systems).
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const file_identity&) const = default;
  // As markers store it: "DEVICE:INODE".
  std::string text() const { return std::to_string(device) + ":" + std::to_string(inode); }
};

enum class file_kind { regular, directory, symbolic_link, other };

// What `path` names, through a symbolic link when `follow` (else the link itself). Returns false
// with errno set when it cannot be looked at (ENOENT: nothing has the name).
[[nodiscard]] bool look_at(const char* path, bool follow, file_kind& kind, file_identity& id);

// Whether the user may write the existing file `path`, as opening it for writing would decide;
// false with errno set when not.
[[nodiscard]] bool may_write(const char* path);

// What identifies the file `path` names (followed through links) and its content as it stands:
// size, modification time, change time (which no one can set back by hand where the file system
// keeps one of its own) and file identity (device and inode, or volume and file index), so that a
// copy, even one that keeps the time, is another file, and content replaced in place is another
// content. Nothing when it cannot be looked at, and for anything but a regular file (a FIFO's
// content is whatever is written to it next).
struct content_id {
  std::uint64_t size = 0;
  // Times as the system counts them: POSIX seconds and nanoseconds ("1765432100.5" is 5
  // nanoseconds past the second), Windows 100-nanosecond units.
  std::string modified, changed;
  std::string file;  // file_identity::text(), or volume and file index
  bool operator==(const content_id&) const = default;
};
std::optional<content_id> content_identity(const std::string& path);

// The XXH3-128 hash of the bytes of the regular file `path` (followed through links), as 32
// lowercase hexadecimal digits: what a file is wherever it lies and whatever numbers its file
// system gives it. Empty when it cannot be read whole, and for anything but a regular file.
std::string content_hash(const std::string& path);

// Whether the file system that holds `path` keeps a file's numbers (device and inode, or volume
// and file ID) and its times from one mount to the next, so that numbers equal to those seen
// before show the same file. FAT, exFAT and FUSE file systems make their numbers up as they are
// mounted, or keep times only to the second and no change time of their own: false there, and
// when it cannot be told.
bool keeps_file_numbers(const std::string& path);

// What `path` is (followed through links), and for a regular file its size and its first
// `head_bytes` bytes. Anything else (a FIFO, a device, a directory) is never opened.
struct file_head {
  bool found = false;    // it can be looked at; else `reason` says why not
  bool regular = false;  // a regular file
  std::uint64_t size = 0;
  std::string head;             // its first bytes, as many as were asked for and it holds
  std::string reason;           // why it cannot be looked at or read, as the system says
  bool socket = false;          // a socket, which no conversion can open
  bool standard_input = false;  // this program's standard input (/dev/stdin, or a pipe it is)
};
file_head look_at_input(const std::string& path, std::size_t head_bytes);

namespace detail {

// What identity.cpp needs of each system.
struct file_facts {
  bool regular = false;
  std::uint64_t size = 0;
  std::string modified, changed;  // times, as the system counts them
  std::string file;               // device and inode, or volume and file index
};
bool facts_of(const std::string& path, file_facts& facts);

}  // namespace detail

}  // namespace platform
