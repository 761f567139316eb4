// A directory held by its log and put on the disk, on Windows: the log is held open without
// leave for another writer; each file is flushed by FlushFileBuffers (Windows cannot flush a
// directory).
// windows.h (through windows_shared.h) first: the other system headers rely on its types.
// clang-format off
#include "common/windows_shared.h"
// clang-format on
#include <string>
#include <vector>

#include "common/locks_and_flushes.h"
#include "common/names.h"

namespace platform {

using detail::handle_owner;
using detail::reason_of;
using detail::wide;

held_log::~held_log() {
  close();
}

void held_log::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool held_log::write(const std::string& text, std::string& reason) {
  DWORD n = 0;
  if (WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &n,
                nullptr) &&
      n == text.size()) {
    return true;
  }
  reason = reason_of(GetLastError());
  return false;
}

held_log::result held_log::open(const std::string& path, std::string& reason) {
  close();
  // No leave for another writer: a second batch's opening fails with a sharing violation until
  // this handle and the conversion's copies are closed, which the system does when they end.
  // In place (what holds the directory is this open file), but never through a link or a file
  // with other names: emptying it would empty an input or a backup made with hard links.
  const HANDLE h =
      CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return result::busy;
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    reason = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                 ? path + " is a directory; not written through"
                 : reason_of(error);
    return result::failed;
  }
  const std::string what = detail::not_own_file(h);
  if (!what.empty()) {
    reason = path + " " + what + "; not written through";
    CloseHandle(h);
    return result::failed;
  }
  if (!SetEndOfFile(h)) {
    reason = reason_of(GetLastError());
    CloseHandle(h);
    return result::failed;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return result::held;
}

void flush_directories(std::vector<flush_request>& requests) {
  // Each file's data and its size reach the disk; Windows has no way to flush a directory, so
  // after a power cut the names may be missing though their content was written. The log is
  // open for writing here alone: it is flushed through that handle.
  for (flush_request& r : requests) {
    std::vector<std::string> names;
    if (!regular_files(r.dir, names) ||
        !FlushFileBuffers(reinterpret_cast<HANDLE>(r.log->handle()))) {
      r.reason = reason_of(GetLastError());
      continue;
    }
    r.flushed = true;
    for (const std::string& name : names) {
      if (same_name(name, r.log_name)) continue;
      handle_owner f(CreateFileW(wide(r.dir + "\\" + name).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (f.h == INVALID_HANDLE_VALUE || !FlushFileBuffers(f.h)) {
        r.reason = reason_of(GetLastError());
        r.flushed = false;
        break;
      }
    }
  }
}

}  // namespace platform
