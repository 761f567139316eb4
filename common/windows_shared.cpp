// What the Windows files of the platform layer share: UTF-8 and UTF-16, the system's reasons and
// their errno.
// windows.h (through windows_shared.h) first: the other system headers rely on its types.
// clang-format off
#include "common/windows_shared.h"
// clang-format on

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace platform {

namespace detail {

// errno for the Windows error of the call that just failed.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EIO;
  }
}

bool fail_with_last_error() {
  errno = errno_of(GetLastError());
  return false;
}

namespace {

// Arguments that did not convert: widen refuses them, so that they name no file.
std::set<std::string>& unconvertible() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

bool widen(const char* utf8, std::wstring& wide) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (n <= 0 || unconvertible().count(utf8) != 0) {
    errno = EILSEQ;
    wide.clear();
    return false;
  }
  wide.assign(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), n);
  wide.pop_back();  // the terminator, which c_str() adds again
  return true;
}

bool narrow(const wchar_t* wide, std::string& utf8) {
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    errno = EILSEQ;
    utf8.clear();
    return false;
  }
  utf8.assign(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, utf8.data(), n, nullptr, nullptr);
  utf8.pop_back();
  return true;
}

std::wstring wide(const std::string& utf8) {
  std::wstring w;
  widen(utf8.c_str(), w);
  return w;
}

std::string narrow(const std::wstring& wide) {
  std::string s;
  narrow(wide.c_str(), s);
  return s;
}

std::string unconvertible_argument(const wchar_t* wide) {
  // As near as it goes: what does not convert becomes U+FFFD, for the messages alone.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string shown(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide, -1, shown.data(), n, nullptr, nullptr);
  shown.resize(std::strlen(shown.c_str()));
  unconvertible().insert(shown);
  return shown;
}

std::string reason_of(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason =
      n > 0 && text ? narrow(std::wstring(text)) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

}  // namespace detail

}  // namespace platform
