// The platform functions on Windows. Paths are UTF-8 inside the program and wide strings at the
// system's calls; files are binary; a frame's temporary file always has a hidden name (there are
// no files without names) and is moved over its final name with MoveFileExW. Ctrl-C, Ctrl-Break
// and closing the console window reach a handler that Windows runs on a thread of its own: it
// removes the armed file, as the signal handler does on POSIX systems, then ends the process as
// the default handler would.
// windows.h (through windows_shared.h) first: the other system headers rely on its types.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/processes.h"
#include "common/windows_shared.h"

namespace platform {

namespace {

// Longest path, in UTF-16 units, that the console handler keeps.
constexpr int k_path_units = 32768;

using detail::widen;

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

// The file the console handler removes, and the lock that keeps the handler from running while
// a name is being created and armed, or renamed or removed and disarmed. Recursive, since a
// failed rename removes the file while the lock is held.
CRITICAL_SECTION cleanup_lock;
wchar_t armed_name[k_path_units];
bool armed = false;

BOOL WINAPI remove_and_end(DWORD event) {
  if (!detail::is_stop_event(event)) return FALSE;
  EnterCriticalSection(&cleanup_lock);
  if (armed && !DeleteFileW(armed_name) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "cannot remove temporary file %ls: error %lu\n", armed_name,
                 static_cast<unsigned long>(GetLastError()));
  }
  // What the default handler does: the process ends with STATUS_CONTROL_C_EXIT.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

struct cleanup_lock_setup {
  cleanup_lock_setup() { InitializeCriticalSection(&cleanup_lock); }
};
const cleanup_lock_setup lock_setup;

}  // namespace

namespace detail {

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

void advise_huge_pages(void*, std::size_t) {}

void preallocate(int, std::uint64_t) {}

std::int64_t regular_file_size(int fd) {
  struct _stati64 info {};
  if (_fstati64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

std::int64_t regular_file_size(std::FILE* file) {
  return regular_file_size(_fileno(file));
}

std::int64_t file_offset(std::FILE* file) {
  return static_cast<std::int64_t>(_ftelli64(file));
}

void set_file_offset(std::FILE* file, std::int64_t offset) {
  _fseeki64(file, offset, SEEK_SET);
}

int open_unnamed_file(const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

bool name_unnamed_file(int, const char*) {
  errno = EOPNOTSUPP;
  return false;
}

bool write_all(int fd, const byte_run* parts, int count) {
  // WriteFile itself, not the C runtime's _write: that one reports a write cut short by a full
  // disk as EINVAL, WriteFile as ERROR_DISK_FULL.
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const auto* data = static_cast<const unsigned char*>(parts[i].data);
    std::size_t left = parts[i].size;
    while (left > 0) {
      const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD n = 0;
      if (!WriteFile(h, data, chunk, &n, nullptr)) return fail_with_last_error();
      if (n == 0) {
        errno = ENOSPC;
        return false;
      }
      data += n;
      left -= n;
    }
  }
  return true;
}

bool look_at(const char* path, bool follow, file_kind& kind, file_identity& id) {
  std::wstring wide;
  if (!widen(path, wide)) return false;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(h, &info) != 0;
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (!known) return fail_with_last_error();
  id = detail::identity_of(info);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    kind = file_kind::directory;
  } else if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    kind = file_kind::symbolic_link;
  } else {
    kind = type == FILE_TYPE_DISK ? file_kind::regular : file_kind::other;
  }
  return true;
}

bool may_write(const char* path) {
  std::wstring wide;
  return widen(path, wide) && _waccess(wide.c_str(), 2) == 0;
}

int create_new_file(const char* name) {
  std::wstring wide;
  if (!widen(name, wide)) return -1;
  // Hidden while it is temporary, so that a file a killed run leaves does not show in Explorer;
  // shared for deletion, so that the console handler can remove it while it is open.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

bool close_file(int fd) {
  return _close(fd) == 0;
}

bool rename_file(const char* from, const char* to) {
  std::wstring wide_from, wide_to;
  if (!widen(from, wide_from) || !widen(to, wide_to)) return false;
  // MoveFileExW keeps the attributes: the frame must not stay hidden under its final name.
  const DWORD attributes_from = GetFileAttributesW(wide_from.c_str());
  if (attributes_from != INVALID_FILE_ATTRIBUTES && (attributes_from & FILE_ATTRIBUTE_HIDDEN)) {
    SetFileAttributesW(wide_from.c_str(), attributes_from & ~DWORD{FILE_ATTRIBUTE_HIDDEN});
  }
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  const DWORD error = GetLastError();
  // A directory of that name refuses as on POSIX systems; a file another program holds open
  // without leave to delete it (a viewer, a virus scanner, an indexer) refuses the move as a
  // sharing violation, or as access denied when the file itself may be written.
  const DWORD attributes = GetFileAttributesW(wide_to.c_str());
  const bool directory =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  const bool held = !directory && attributes != INVALID_FILE_ATTRIBUTES &&
                    !(attributes & FILE_ATTRIBUTE_READONLY) &&
                    (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                     error == ERROR_LOCK_VIOLATION);
  errno = directory ? EISDIR : held ? name_held_elsewhere : errno_of(error);
  return false;
}

bool remove_file(const char* name) {
  std::wstring wide;
  if (!widen(name, wide)) return false;
  return DeleteFileW(wide.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
         fail_with_last_error();
}

void pause_milliseconds(int milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}

long process_id() {
  return static_cast<long>(GetCurrentProcessId());
}

void install_interrupt_cleanup() {
  SetConsoleCtrlHandler(remove_and_end, TRUE);
}

void arm_cleanup(const char* name) {
  std::wstring wide;
  const bool converted = widen(name, wide) && wide.size() < k_path_units;
  EnterCriticalSection(&cleanup_lock);
  if (converted) std::wmemcpy(armed_name, wide.c_str(), wide.size() + 1);
  armed = converted;
  LeaveCriticalSection(&cleanup_lock);
}

void disarm_cleanup() {
  EnterCriticalSection(&cleanup_lock);
  armed = false;
  LeaveCriticalSection(&cleanup_lock);
}

interruptions_held::interruptions_held() : saved_{} {
  EnterCriticalSection(&cleanup_lock);
}

interruptions_held::~interruptions_held() {
  const int err = errno;
  LeaveCriticalSection(&cleanup_lock);
  errno = err;
}

int repair_standard_streams() {
  int result = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    const int opened = _open("NUL", _O_RDWR | _O_BINARY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
    if (fd == 1) result = EBADF;
  }
  // The console lines are the same bytes as on other systems: no "\n" becomes "\r\n".
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  return result;
}

void* allocate_aligned(std::size_t alignment, std::size_t bytes) {
  return _aligned_malloc(bytes, alignment);
}

void release_aligned(void* p) noexcept {
  _aligned_free(p);
}

std::FILE* open_for_reading(const char* path) {
  std::wstring wide;
  if (!widen(path, wide)) return nullptr;
  // A device name (NUL, CON, AUX, COM1..., in any folder and with any extension) turns into
  // \\.\NAME; a name given in that form on purpose (a named pipe) is left to the type check.
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(n > 0 ? n : 1, L'\0');
  const bool device_name = n > 0 && GetFullPathNameW(wide.c_str(), n, full.data(), nullptr) > 0 &&
                           full.rfind(L"\\\\.\\", 0) == 0 && wide.rfind(L"\\\\.\\", 0) != 0 &&
                           wide.rfind(L"//./", 0) != 0;
  if (device_name) {
    errno = ENODEV;
    return nullptr;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail_with_last_error();
    return nullptr;
  }
  if (GetFileType(h) == FILE_TYPE_CHAR) {
    CloseHandle(h);
    errno = ENODEV;
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "rb");
  if (!file) _close(fd);
  return file;
}

void command_line_in_utf8(int& argc, char**& argv) {
  // Kept for the life of the process, as argv is: the batch's own conversion of the command line.
  static std::vector<std::string> args = arguments(argc, argv);
  static std::vector<char*> pointers;
  if (args.empty()) return;
  pointers.clear();
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = pointers.data();
}

}  // namespace platform
