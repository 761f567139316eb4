// dralvex-batch's system layer for Windows. Paths are UTF-8 inside the program and wide strings
// at the system's calls. A conversion is started by CreateProcessW with its arguments quoted by
// the rules its C runtime reads them with, inherits only its standard handles, and belongs to a
// job object that ends it when the batch ends. A directory is held by its log, open without
// leave for another writer. Ctrl-C reaches every conversion of the console by itself.
// windows.h first: the other system headers rely on its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "batch/batch_plan.h"
#include "batch/batch_system.h"

namespace batch_system {

namespace {

std::wstring wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  w.resize(std::wcslen(w.c_str()));
  return w;
}

std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.resize(std::strlen(s.c_str()));
  return s;
}

// The system's text for an error, without its closing period and line end.
std::string reason_of(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n > 0 && text ? narrow(text) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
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

volatile LONG requested = 0;
HANDLE stop_event = nullptr;

BOOL WINAPI note_stop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  InterlockedCompareExchange(&requested, static_cast<LONG>(event) + 1, 0);
  if (stop_event) SetEvent(stop_event);
  return TRUE;
}

// The job every conversion joins: closed with the batch's last handle, it ends them all.
HANDLE conversions_job() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return j;
  }();
  return job;
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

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

// The files a wildcard argument names, sorted; the argument itself when none. FindFirstFile also
// matches the short 8.3 names ("two.hisx" is TWO~1.HIS): only long names that match count.
void expand(const std::string& arg, std::vector<std::string>& out) {
  const auto slash = arg.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "" : arg.substr(0, slash);
  const std::string pattern = slash == std::string::npos ? arg : arg.substr(slash + 1);
  std::vector<std::string> names;
  find_names(dir, pattern, [&](const std::string& name, bool directory) {
    if (!directory && batch::matches_wildcard(pattern, name)) names.push_back(name);
  });
  if (names.empty()) {
    out.push_back(arg);
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    out.push_back(slash == std::string::npos ? name : arg.substr(0, slash + 1) + name);
  }
}

}  // namespace

void binary_console() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; argv && i < argc; ++i) {
    std::string arg = narrow(argv[i]);
    const bool option_value = i > 1 && (args.back() == "-o" || args.back() == "-j");
    if (i > 0 && !option_value && arg.find_first_of("*?") != std::string::npos) {
      expand(arg, args);
    } else {
      args.push_back(std::move(arg));
    }
  }
  if (argv) LocalFree(argv);
  return args;
}

unsigned most_at_once() {
  return MAXIMUM_WAIT_OBJECTS - 1;
}

unsigned most_logs_held() {
  // Handles have no limit as small as a descriptor limit.
  return 1u << 16;
}

unsigned core_count() {
  // The processors this process may run on (start /affinity, a job's limit), else all of them.
  DWORD_PTR allowed = 0, on_system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &allowed, &on_system) && allowed != 0) {
    unsigned char mask[sizeof allowed];
    std::memcpy(mask, &allowed, sizeof allowed);
    return batch::cpus_in_mask(mask, sizeof mask);
  }
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return std::max<DWORD>(n, 1);
}

std::string find_program(const std::string& name) {
  // Windows' own order: the folder of this program first, then the current folder, the system
  // folders and PATH.
  std::wstring self(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  const auto slash = self.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    const std::wstring beside = self.substr(0, slash + 1) + wide(name) + L".exe";
    const DWORD attributes = GetFileAttributesW(beside.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return narrow(beside);
    }
  }
  std::wstring found(32768, L'\0');
  const DWORD m = SearchPathW(nullptr, wide(name).c_str(), L".exe",
                              static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (m == 0 || m >= found.size()) return {};
  found.resize(m);
  return narrow(found);
}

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

bool same_name(const std::string& a, const std::string& b) {
  const std::wstring wa = wide(a), wb = wide(b);
  return CompareStringOrdinal(wa.c_str(), -1, wb.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool make_directories(const std::string& path, std::string& reason) {
  const std::wstring w = wide(path);
  // Every step made where missing; a step that cannot be made (a drive, a share) shows at the
  // last one.
  DWORD error = ERROR_SUCCESS;
  for (std::size_t at = 1; at <= w.size(); ++at) {
    if (at != w.size() && w[at] != L'/' && w[at] != L'\\') continue;
    const std::wstring part = w.substr(0, at);
    if (CreateDirectoryW(part.c_str(), nullptr)) {
      error = ERROR_SUCCESS;
    } else {
      error = GetLastError();
    }
  }
  if (is_directory(w)) return true;
  reason =
      reason_of(error == ERROR_SUCCESS || error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
  return false;
}

held_log::~held_log() {
  close();
}

void held_log::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

held_log::result held_log::open(const std::string& dir, std::string& reason) {
  close();
  // No leave for another writer: a second batch's opening fails with a sharing violation until
  // this handle and the conversion's copies are closed, which the system does when they end.
  const HANDLE h = CreateFileW(wide(dir + "\\dralvex.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return result::busy;
    reason = reason_of(error);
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

bool start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
           const held_log& log, process& started, std::string& reason) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  handle_owner in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr));
  HANDLE out_handle = nullptr;
  if (in.h == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(log.handle()),
                       GetCurrentProcess(), &out_handle, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    reason = reason_of(GetLastError());
    return false;
  }
  handle_owner out(out_handle);
  // Only these two handles reach the conversion, whatever else is inheritable at the moment.
  HANDLE inherited[] = {in.h, out.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_memory(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    reason = reason_of(GetLastError());
    return false;
  }
  struct list_owner {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~list_owner() { DeleteProcThreadAttributeList(l); }
  } owned_list{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    reason = reason_of(GetLastError());
    return false;
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in.h;
  info.StartupInfo.hStdOutput = out.h;
  info.StartupInfo.hStdError = out.h;
  info.lpAttributeList = list;

  std::string line = batch::quote_windows_argument(program);
  for (const std::string& a : args) {
    line += ' ';
    line += batch::quote_windows_argument(a);
  }
  std::wstring command = wide(line);
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(wide(program).c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, wide(dir).c_str(), &info.StartupInfo, &child)) {
    reason = reason_of(GetLastError());
    return false;
  }
  // Joined before it runs a single instruction, so that it cannot outlive the batch.
  if (const HANDLE job = conversions_job()) AssignProcessToJobObject(job, child.hProcess);
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);
  started = reinterpret_cast<process>(child.hProcess);
  return true;
}

void catch_stop_requests() {
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(note_stop, TRUE);
}

int stop_request() {
  return static_cast<int>(requested);
}

wait_result wait_for_any(const std::vector<process>& running, long long timeout_ms, bool until_stop,
                         ending& ended, std::string& reason) {
  std::vector<HANDLE> handles;
  for (const process p : running) handles.push_back(reinterpret_cast<HANDLE>(p));
  if (until_stop) {
    if (requested != 0) return wait_result::stopped;
    if (stop_event) handles.push_back(stop_event);
  }
  const DWORD timeout =
      timeout_ms < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(timeout_ms, 0x7FFFFFFF));
  const DWORD r =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
  if (r == WAIT_TIMEOUT) return wait_result::timed_out;
  if (r == WAIT_FAILED) {
    reason = reason_of(GetLastError());
    return wait_result::failed;
  }
  if (r < WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + running.size()) return wait_result::stopped;
  const HANDLE h = handles[r - WAIT_OBJECT_0];
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  ended.which = reinterpret_cast<process>(h);
  // Ctrl-C ends a conversion as SIGINT would; a negative exit status reads as a POSIX shell
  // reads it (-1 is 255), so that the lines are those of the other systems.
  ended.by_signal = code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
  if (ended.by_signal) {
    ended.code = 2;
  } else if (code >= 0xFFFFFF00u) {
    ended.code = static_cast<long>(code & 0xFF);
  } else {
    ended.code = static_cast<long>(code);
  }
  return wait_result::ended;
}

void pass_on(int, const std::vector<process>&) {}

void end_as(int) {
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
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
      if (same_name(name, "dralvex.log")) continue;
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

std::string file_identity(const std::string& path) {
  handle_owner f(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (f.h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(f.h, &info)) return {};
  const auto join = [](DWORD high, DWORD low) {
    return std::to_string((static_cast<unsigned long long>(high) << 32) | low);
  };
  // The change time too, which no one can set back by hand: content replaced in place with its
  // modification time restored is another content.
  FILE_BASIC_INFO basic{};
  const std::string changed = GetFileInformationByHandleEx(f.h, FileBasicInfo, &basic, sizeof basic)
                                  ? std::to_string(basic.ChangeTime.QuadPart)
                                  : std::string("unknown");
  return "size " + join(info.nFileSizeHigh, info.nFileSizeLow) + " modified " +
         join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime) +
         " changed " + changed + " file " + std::to_string(info.dwVolumeSerialNumber) + ":" +
         join(info.nFileIndexHigh, info.nFileIndexLow);
}

bool write_file_replacing(const std::string& path, const std::string& content,
                          std::string& reason) {
  const std::wstring temporary = wide(path + ".tmp");
  bool written = false;
  {
    handle_owner f(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD n = 0;
    written = f.h != INVALID_HANDLE_VALUE &&
              WriteFile(f.h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) &&
              n == content.size();
    if (!written) reason = reason_of(GetLastError());
  }
  if (written && MoveFileExW(temporary.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  if (written) reason = reason_of(GetLastError());
  DeleteFileW(temporary.c_str());
  return false;
}

void remove_file(const std::string& path) {
  DeleteFileW(wide(path).c_str());
}

bool regular_files(const std::string& dir, std::vector<std::string>& names) {
  return find_names(dir, "*", [&](const std::string& name, bool directory) {
    if (!directory) names.push_back(name);
  });
}

batch::input_look look_at_input(const std::string& path, std::size_t head_bytes) {
  batch::input_look look;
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

std::string read_file(const std::string& path) {
  std::string content;
  handle_owner f(CreateFileW(wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return content;
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(f.h, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  return content;
}

}  // namespace batch_system
