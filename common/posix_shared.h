// What the POSIX files of the platform layer share: the test for a Linux build, the system's
// reason for an error number, and the one way handlers are installed for the signals that were
// not ignored when the process started.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>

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

// Gives each of `signals` the action `action`, but a signal ignored when the process started
// (nohup, a background job) stays ignored, for the programs it starts too. Async-signal-safe: a
// child between fork and exec uses it to put the handled signals back to their default.
void handle_unless_ignored(const int* signals, std::size_t count, const struct sigaction& action);

}  // namespace platform::detail
