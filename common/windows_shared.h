// What the Windows files of the platform layer share: the one pair of UTF-8/UTF-16 conversions,
// the system's reason for an error, an owned handle, a file's identity, and the console events
// that mean "stop".
#pragma once

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/identity.h"

namespace platform::detail {

// UTF-8 to UTF-16 for the system's calls and back. Both refuse what does not convert (bytes
// that are not UTF-8, an unpaired surrogate) with false and errno EILSEQ, so that such a name is
// an error and never another name; `widen` also refuses an argument that came in that way (see
// unconvertible_argument).
bool widen(const char* utf8, std::wstring& wide);
bool narrow(const wchar_t* wide, std::string& utf8);
// The same for a name handed straight to a system call: empty, which names no file, when it does
// not convert.
std::wstring wide(const std::string& utf8);
std::string narrow(const std::wstring& wide);
// A command-line argument that does not convert, as near as it goes for the messages that show
// it; widen refuses it, so that it is a name that cannot be opened.
std::string unconvertible_argument(const wchar_t* wide);

// The system's text for an error, without its closing period and line end.
std::string reason_of(DWORD error);
// errno for a Windows error; and false with errno set from GetLastError(), for returning.
int errno_of(DWORD error);
bool fail_with_last_error();

// Ctrl-C, Ctrl-Break and closing the console window: the events that stop a program.
inline bool is_stop_event(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
}

// Closes a handle when it goes.
struct handle_owner {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit handle_owner(HANDLE handle) : h(handle) {}
  ~handle_owner() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
  handle_owner(const handle_owner&) = delete;
  handle_owner& operator=(const handle_owner&) = delete;
};

// Why the open file `h` is not one of the batch's own files (its log, its marker), in words that
// follow its name ("is a symbolic link"), or "" when it may be: only a regular file with no other
// name. `h` was opened with FILE_FLAG_OPEN_REPARSE_POINT, so that a link is the link itself.
std::string not_own_file(HANDLE h);

// What makes two names one file: its volume and its index there.
inline file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace platform::detail
