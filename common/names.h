// Names and small files, for dralvex-batch: names made absolute and compared as the system
// does, directories made with their parents, a small file written whole through a temporary name
// and read back, a directory's files, a list read whole, wildcards. Paths are UTF-8. names.cpp
// holds what is the same on every system, over the few calls that names_posix.cpp and
// names_windows.cpp make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// `path` made absolute against the current directory (no links resolved).
std::string absolute(const std::string& path);
// The absolute path of what `path` names, its folder resolved as the file system resolves it
// (links, "..", "."; the name itself kept), so that two spellings of one file's place compare
// equal; `path` itself when its folder cannot be resolved (Windows: absolute, which folds them).
std::string resolved(const std::string& path);

// The name a directory made as `name` gets (Windows drops trailing dots and spaces), and whether
// two such names are one directory (Windows: whatever their case).
std::string stored_name(const std::string& name);
bool same_name(const std::string& a, const std::string& b);
// A key that any two names same_name takes as one share (and few others do), so that many names
// are checked by sorting or hashing instead of in pairs: the name itself on POSIX systems; on
// Windows each UTF-16 unit in capitals, those that could be the capital of another table's
// letter (I, S, K) as '?'.
std::string name_key(const std::string& name);

// Whether the file system of the directory `dir` (or of its nearest existing ancestor) takes two
// names that differ only in the case of ASCII letters as one (exFAT, FAT, a case-insensitive
// folder), as a look-up of one of its names in another case tells; false when it cannot tell.
// Windows: true, as same_name compares without case.
bool folds_case(const std::string& dir);

// Whether `c` separates the parts of a path: '/' on every system, '\\' too on Windows.
bool separates_parts(char c);

// Makes directory `path` and its missing parents; false with the system's reason.
bool make_directories(const std::string& path, std::string& reason);

// The temporary name write_file_replacing writes `path` under before it takes its name.
inline std::string temporary_name_of(const std::string& path) {
  return path + ".tmp";
}

// Writes `content` to `path` through a temporary file renamed over it (temporary_name_of), so
// that the name holds the old content or the whole new one. False with the reason.
bool write_file_replacing(const std::string& path, const std::string& content, std::string& reason);

// The names in `dir`, regular files only; false when it cannot be read.
bool regular_files(const std::string& dir, std::vector<std::string>& names);

// The files the batch reads back (its markers, the logs of its conversions) through one door:
// only a regular file with no other name, reached without following a symbolic link and opened
// without blocking (a FIFO, a socket, a directory or a device at the name is never read and
// never holds the batch), holding at most `limit` bytes. read: `content` is the whole file;
// absent: nothing has the name (nor its directory); refused: `reason` says why, after the name
// ("PATH is a directory", "PATH has other names (hard links)", or the system's reason).
enum class small_file { read, absent, refused };
small_file read_small_file(const std::string& path, std::size_t limit, std::string& content,
                           std::string& reason);

// The whole content of a file, a pipe or, for "-", this program's standard input, to its end;
// false with the system's reason when it cannot be read.
bool read_all(const std::string& path, std::string& content, std::string& reason);

// Whether the shell that started this program expanded its wildcards (POSIX shells do; Windows
// leaves it to the program), and the names in a directory that the system matches with a
// wildcard `pattern` (Windows also matches short 8.3 names: the caller keeps the long ones).
bool shell_expands_wildcards();
std::vector<std::string> names_matching(const std::string& dir, const std::string& pattern);

namespace detail {

// What names.cpp needs of each system.
// Makes one directory; true also when the name exists already (as anything: the caller looks).
bool make_one_directory(const std::string& path, std::string& reason);
// Whether `path` is a directory; else false with the reason (not a directory, or the system's).
bool is_directory(const std::string& path, std::string& reason);
bool is_separator(char c);

}  // namespace detail

}  // namespace platform
