// The platform layer: what the system does for the programs, by concern, each concern a header
// over a POSIX and a Windows file (NAME_posix.cpp, NAME_windows.cpp; what is the same on both in
// NAME.cpp, what each system's files share in posix_shared.h and windows_shared.h):
//   files.h              a conversion's files: sizes and offsets, temporary files and their
//                        naming, vectored writes, memory advice, files opened for reading;
//   identity.h           what a name is and which file: kinds, identities, a content's identity,
//                        an input looked at before anything reads it;
//   names.h              names and small files: names compared as the system does, directories,
//                        small files written and read back, lists read whole, wildcards;
//   processes.h          processes and signals: programs started, waited for and stopped, stop
//                        requests, the cleanup a conversion's signals trigger;
//   locks_and_flushes.h  the batch's held logs and the flushes of converted directories;
//   console.h            the console and the command line: standard streams, the terminal, the
//                        arguments in UTF-8.
// POSIX: Linux gets huge-page advice, block preallocation and unnamed temporary files; every other
// system (and a Linux build configured with DRALVEX_PLATFORM_FALLBACKS) gets the portable
// fallback of each, which does nothing or the plain POSIX equivalent. Of the programs, only these
// files of common/ include an operating system's headers (bench/io_floor.cpp,
// bench/copy_probe.cpp and fuzz/fuzz_run.cpp, which are no programs of the project's, do too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// Offers the whole 2 MiB pages of [p, p + bytes) to the kernel as huge pages. Only advice: the
// buffer works the same without it. `p` must be 2 MiB aligned.
void advise_huge_pages(void* p, std::size_t bytes);

// Has the file system allocate `bytes` of blocks for `fd` without changing the file's size, so
// the writes that follow are cheaper. Only advice: failures are ignored.
void preallocate(int fd, std::uint64_t bytes);

// The size in bytes of the regular file open as `fd` (or as `file`), or -1 when it is no regular
// file or its size cannot be had.
std::int64_t regular_file_size(int fd);
std::int64_t regular_file_size(std::FILE* file);
// The offset of `file` in bytes, -1 when it has none (a pipe); and setting it.
std::int64_t file_offset(std::FILE* file);
void set_file_offset(std::FILE* file, std::int64_t offset);

// A new file without a name in directory `dir`, open for writing, with the permissions a newly
// created file gets (0666 less the umask); it vanishes with its descriptor unless it is given a
// name. Returns -1 with errno set where the system or the file system has no such files
// (EOPNOTSUPP in the fallback build): the caller then uses a named temporary file.
int open_unnamed_file(const char* dir);

// Gives the unnamed file open as `fd` the name `name`, which must not exist yet (EEXIST).
// Returns false with errno set on failure.
[[nodiscard]] bool name_unnamed_file(int fd, const char* name);

// A run of bytes to write.
struct byte_run {
  const void* data;
  std::size_t size;
};

// Writes all of parts[0] to parts[count - 1] to `fd`, in order, in as few calls as the system
// allows, going on after partial writes and interruptions. Returns false with errno set (ENOSPC
// when a write makes no progress).
[[nodiscard]] bool write_all(int fd, const byte_run* parts, int count);

// A new file `name` in the current directory, created for writing only if nothing has that name
// (EEXIST otherwise), with the permissions a new file gets. Returns its descriptor, or -1 with
// errno set.
int create_new_file(const char* name);
// Closes `fd`; false with errno set when the close reports a failure (a write that failed late).
[[nodiscard]] bool close_file(int fd);
// Gives the file `from` the name `to`, replacing whatever has it (a file, a symbolic link, a FIFO:
// the name, never what it points to). False with errno set: name_held_elsewhere when another
// program holds `to` open and refuses the move for as long as it does (Windows only).
[[nodiscard]] bool rename_file(const char* from, const char* to);
// The errno of a rename refused because another program holds the name; no system gives it.
inline constexpr int name_held_elsewhere = 0x7A11;
// Removes the name `name`; true also when nothing has it. False with errno set.
[[nodiscard]] bool remove_file(const char* name);

// `bytes` of memory aligned to `alignment` (a power of two, of which `bytes` is a multiple), or
// null; released by release_aligned.
void* allocate_aligned(std::size_t alignment, std::size_t bytes);
void release_aligned(void* p) noexcept;

// Opens `path` (UTF-8) for reading in byte mode, as std::fopen(path, "rb") does. A character
// device (a terminal, a serial port, /dev/null; on Windows also the device names NUL, CON, AUX,
// COM1...) is refused before it is opened, with errno ENODEV: reading one would block or give
// what no camera wrote. Pipes and FIFOs are opened.
std::FILE* open_for_reading(const char* path);

}  // namespace platform
