// What a name is and which file, on Windows: a handle opened on the name (a reparse point as
// itself when links are not followed), the volume and file index.
// windows.h (through windows_shared.h) first: the other system headers rely on its types.
// clang-format off
#include "common/windows_shared.h"
// clang-format on

#include <io.h>

#include <cstdint>
#include <string>

#include "common/identity.h"

namespace platform {

using detail::fail_with_last_error;
using detail::handle_owner;
using detail::reason_of;
using detail::wide;
using detail::widen;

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

file_head look_at_input(const std::string& path, std::size_t head_bytes) {
  file_head look;
  const std::wstring name = wide(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    look.reason = reason_of(GetLastError());
    return look;
  }
  look.found = true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return look;
  handle_owner f(CreateFileW(name.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) {
    look.reason = reason_of(GetLastError());
    return look;
  }
  // A device (NUL, CON) or a named pipe is no file that every conversion could read again.
  LARGE_INTEGER size;
  if (GetFileType(f.h) != FILE_TYPE_DISK || !GetFileSizeEx(f.h, &size)) return look;
  look.regular = true;
  look.size = static_cast<std::uint64_t>(size.QuadPart);
  look.head.resize(head_bytes);
  std::size_t got = 0;
  DWORD n = 0;
  while (got < head_bytes &&
         ReadFile(f.h, look.head.data() + got, static_cast<DWORD>(head_bytes - got), &n, nullptr) &&
         n > 0) {
    got += n;
  }
  look.head.resize(got);
  return look;
}

bool keeps_file_numbers(const std::string& path) {
  handle_owner f(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t name[MAX_PATH + 1] = {};
  if (f.h == INVALID_HANDLE_VALUE ||
      !GetVolumeInformationByHandleW(f.h, nullptr, 0, nullptr, nullptr, nullptr, name,
                                     MAX_PATH + 1)) {
    return false;
  }
  // FAT and exFAT volumes give files IDs that do not last and times of two seconds or of
  // ten milliseconds.
  const std::wstring fs = name;
  return fs != L"FAT" && fs != L"FAT32" && fs != L"exFAT";
}

namespace detail {

bool facts_of(const std::string& path, file_facts& facts) {
  handle_owner f(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (f.h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(f.h, &info)) return false;
  const auto join = [](DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | low;
  };
  FILE_BASIC_INFO basic{};
  facts.regular =
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(f.h) == FILE_TYPE_DISK;
  facts.size = join(info.nFileSizeHigh, info.nFileSizeLow);
  facts.modified =
      std::to_string(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  facts.changed = GetFileInformationByHandleEx(f.h, FileBasicInfo, &basic, sizeof basic)
                      ? std::to_string(basic.ChangeTime.QuadPart)
                      : std::string("unknown");
  facts.file = detail::identity_of(info).text();
  return true;
}

}  // namespace detail

}  // namespace platform
