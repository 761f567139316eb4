// Operating-system specifics behind plain names. Linux gets huge-page advice, block
// preallocation and unnamed temporary files; every other system (and a Linux build configured
// with DRALVEX_PLATFORM_FALLBACKS) gets the portable fallback of each, which does nothing or the
// plain POSIX equivalent. No other file of the project tests for the operating system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Offers the whole 2 MiB pages of [p, p + bytes) to the kernel as huge pages. Only advice: the
// buffer works the same without it. `p` must be 2 MiB aligned.
void advise_huge_pages(void* p, std::size_t bytes);

// Has the file system allocate `bytes` of blocks for `fd` without changing the file's size, so
// the writes that follow are cheaper. Only advice: failures are ignored.
void preallocate(int fd, std::uint64_t bytes);

// The size in bytes of the regular file open as `fd`, or -1 when it is no regular file or its
// size cannot be had.
std::int64_t regular_file_size(int fd);

// A new file without a name in directory `dir`, open for writing, with the permissions a newly
// created file gets (0666 less the umask); it vanishes with its descriptor unless it is given a
// name. Returns -1 with errno set where the system or the file system has no such files
// (EOPNOTSUPP in the fallback build): the caller then uses a named temporary file.
int open_unnamed_file(const char* dir);

// Gives the unnamed file open as `fd` the name `name`, which must not exist yet (EEXIST).
// Returns false with errno set on failure.
[[nodiscard]] bool name_unnamed_file(int fd, const char* name);

// Whether this build uses the fallbacks only.
constexpr bool fallbacks_only =
#if defined(__linux__) && !defined(DRALVEX_PLATFORM_FALLBACKS)
    false;
#else
    true;
#endif

}  // namespace platform
