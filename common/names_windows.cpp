// Names and small files on Windows: names are compared whatever their case, and a directory's
// name loses its trailing dots and spaces.
// windows.h (through windows_shared.h) first: the other system headers rely on its types.
// clang-format off
#include "common/windows_shared.h"
// clang-format on
#include <cstdint>
#include <string>
#include <vector>

#include "common/names.h"

namespace platform {

using detail::handle_owner;
using detail::narrow;
using detail::reason_of;
using detail::wide;

namespace {

// The names in `dir` matching `pattern` (every name for "*"), by FindFirstFileExW.
template <typename Keep>
bool find_names(const std::string& dir, const std::string& pattern, Keep keep) {
  WIN32_FIND_DATAW found;
  const std::wstring search = wide(dir.empty() ? pattern : dir + "\\" + pattern);
  HANDLE h =
      FindFirstFileExW(search.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    keep(narrow(found.cFileName), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return true;
}

constexpr DWORD k_past_limit = 0xFFFFFFFF;

// Reads `h` to its end, appending to `content`: ERROR_SUCCESS, or the system's error, or
// k_past_limit (what was read then dropped) once it holds more than `limit` bytes. A pipe whose
// writer has gone ends as a broken pipe: its end. The one reading loop of every whole file the
// batch reads: its markers, its logs, its lists of sequences.
DWORD read_to_end(HANDLE h, std::string& content, std::size_t limit) {
  char buffer[65536];
  while (true) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? ERROR_SUCCESS : error;
    }
    if (n == 0) return ERROR_SUCCESS;
    if (content.size() + n > limit) {
      content.clear();
      return k_past_limit;
    }
    content.append(buffer, n);
  }
}

}  // namespace

std::string absolute(const std::string& path) {
  const std::wstring w = wide(path);
  std::wstring full(32768, L'\0');
  const DWORD n =
      GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  return narrow(full);
}

std::string stored_name(const std::string& name) {
  std::string stored = name;
  while (!stored.empty() && (stored.back() == '.' || stored.back() == ' ')) stored.pop_back();
  return stored;
}

std::string resolved(const std::string& path) {
  return absolute(path);
}

bool folds_case(const std::string&) {
  return true;
}

bool same_name(const std::string& a, const std::string& b) {
  const std::wstring wa = wide(a), wb = wide(b);
  return CompareStringOrdinal(wa.c_str(), -1, wb.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::string name_key(const std::string& name) {
  // CompareStringOrdinal compares unit by unit through the system's upper-case table: units it
  // takes as one have one key here. The capitals of a unit beyond ASCII are the invariant
  // locale's; where one is an ASCII letter (dotless i, long s), that letter and the unit are one
  // '?', as are I, S and K, so that no table's difference can part two names the system joins.
  std::string key;
  for (const wchar_t unit : wide(name)) {
    wchar_t upper = unit;
    if (unit >= L'a' && unit <= L'z') {
      upper = static_cast<wchar_t>(unit - (L'a' - L'A'));
    } else if (unit >= 0x80) {
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1, nullptr, nullptr,
                    0);
    }
    if (upper == L'I' || upper == L'S' || upper == L'K' || (unit >= 0x80 && upper < 0x80)) {
      key += '?';
    } else if (upper < 0x80) {
      key += static_cast<char>(upper);
    } else {
      key += '\x01';
      key += static_cast<char>(upper & 0xFF);
      key += static_cast<char>(upper >> 8);
    }
  }
  return key;
}

bool regular_files(const std::string& dir, std::vector<std::string>& names) {
  return find_names(dir, "*", [&](const std::string& name, bool directory) {
    if (!directory) names.push_back(name);
  });
}

small_file read_small_file(const std::string& path, std::size_t limit, std::string& content,
                           std::string& reason) {
  content.clear();
  // Backup semantics open a directory too, so that it is told as one; a reparse point (a
  // symbolic link, a junction) is opened as itself.
  handle_owner f(CreateFileW(
      wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return small_file::absent;
    reason = path + ": " + reason_of(error);
    return small_file::refused;
  }
  const std::string what = detail::not_own_file(f.h);
  if (!what.empty()) {
    reason = path + " " + what;
    return small_file::refused;
  }
  const DWORD error = read_to_end(f.h, content, limit);
  if (error == ERROR_SUCCESS) return small_file::read;
  reason = error == k_past_limit ? path + " holds more than " + std::to_string(limit) + " bytes"
                                 : path + ": " + reason_of(error);
  content.clear();
  return small_file::refused;
}

bool read_all(const std::string& path, std::string& content, std::string& reason) {
  handle_owner opened(path == "-"
                          ? INVALID_HANDLE_VALUE
                          : CreateFileW(wide(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  const HANDLE f = path == "-" ? GetStdHandle(STD_INPUT_HANDLE) : opened.h;
  if (f == INVALID_HANDLE_VALUE || f == nullptr) {
    reason = reason_of(GetLastError());
    return false;
  }
  const DWORD error = read_to_end(f, content, std::string().max_size());
  if (error != ERROR_SUCCESS) reason = reason_of(error);
  return error == ERROR_SUCCESS;
}

bool shell_expands_wildcards() {
  return false;
}

std::vector<std::string> names_matching(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  find_names(dir, pattern, [&](const std::string& name, bool directory) {
    if (!directory) names.push_back(name);
  });
  return names;
}

namespace detail {

std::string not_own_file(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return reason_of(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "is a symbolic link";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "is a directory";
  if (GetFileType(h) != FILE_TYPE_DISK) return "is not a regular file";
  if (info.nNumberOfLinks > 1) return "has other names (hard links)";
  return "";
}

bool make_one_directory(const std::string& path, std::string& reason) {
  if (CreateDirectoryW(wide(path).c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return true;
  reason = reason_of(error);
  return false;
}

bool is_directory(const std::string& path, std::string& reason) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return true;
  }
  reason = reason_of(attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY);
  return false;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace detail

}  // namespace platform
