// What the POSIX files of the platform layer share: the test for a Linux build, the system's
// reason for an error number, a file's identity, and the one way handlers are installed for the
// signals that were not ignored when the process started.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/identity.h"

// Linux's own calls (unnamed files, huge pages, syncfs, the parent-death signal, the affinity
// mask); every other system, and a Linux build configured with DRALVEX_PLATFORM_FALLBACKS, gets
// the portable fallback of each.
#if defined(__linux__) && !defined(DRALVEX_PLATFORM_FALLBACKS)
#define DRALVEX_LINUX 1
#endif

namespace platform::detail {

inline std::string reason_of(int err) {
  return std::strerror(err);
}

// What makes two names one file: its device and inode, as stat gives them.
inline file_identity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Gives each of `signals` the action `action`, but a signal ignored when the process started
// (nohup, a background job) stays ignored, for the programs it starts too. Async-signal-safe: a
// child between fork and exec uses it to put the handled signals back to their default.
void handle_unless_ignored(const int* signals, std::size_t count, const struct sigaction& action);

// Why a name is not one of the batch's own files (its log, its marker), in words that follow the
// name ("is a symbolic link"), or "" when it may be: only a regular file with no other name.
// `open_error` is what an open with O_NOFOLLOW | O_NONBLOCK failed with (0 when it did not),
// `info` what fstat found once it was open (nullptr before).
std::string not_own_file(int open_error, const struct stat* info);

}  // namespace platform::detail
