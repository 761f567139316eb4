// A conversion's files on Windows. Paths are UTF-8 inside the program and wide strings at the
// system's calls; files are binary; a frame's temporary file always has a hidden name (there are
// no files without names) and is moved over its final name with MoveFileExW.
// windows.h (through windows_shared.h) first: the other system headers rely on its types.
// clang-format off
#include "common/windows_shared.h"
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/files.h"

namespace platform {

using detail::errno_of;
using detail::fail_with_last_error;
using detail::widen;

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

}  // namespace platform
