// Programs started, waited for and stopped, on Windows. A conversion is started by
// CreateProcessW with its arguments quoted by the rules its C runtime reads them with, inherits
// only its standard handles, and belongs to a job object that ends it when the batch ends.
// Ctrl-C reaches every program of the console by itself; the batch's handler notes it. In a
// conversion, Ctrl-C, Ctrl-Break and closing the console window reach a handler that Windows runs
// on a thread of its own: it removes the armed file, as the signal handler does on POSIX systems,
// then ends the process as the default handler would.
// windows.h (through windows_shared.h) first: the other system headers rely on its types.
// clang-format off
#include "common/windows_shared.h"
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "common/names.h"
#include "common/processes.h"

namespace platform {

using detail::handle_owner;
using detail::is_stop_event;
using detail::narrow;
using detail::reason_of;
using detail::wide;
using detail::widen;

namespace {

volatile LONG requested = 0;
HANDLE stop_event = nullptr;

BOOL WINAPI note_stop(DWORD event) {
  if (!is_stop_event(event)) return FALSE;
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

}  // namespace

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
    return cpus_in_mask(mask, sizeof mask);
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

  std::string line = quote_windows_argument(program);
  for (const std::string& a : args) {
    line += ' ';
    line += quote_windows_argument(a);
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
  if (stop_event) return;
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(note_stop, TRUE);
}

int stop_request() {
  return static_cast<int>(requested);
}

// The console's size is read again at each drawing of the status line; no event is waited for.
bool terminal_resized() {
  return false;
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
    // A console's Ctrl-C reaches the batch and its conversions each on a thread of their own, in
    // no set order: a conversion it ended may be seen before the batch's own handler has run.
    // The batch is stopped all the same, so that no conversion starts after the Ctrl-C.
    note_stop(CTRL_C_EVENT);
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

// The cleanup a conversion's console events trigger.

namespace {

// Longest path, in UTF-16 units, that the console handler keeps.
constexpr int k_path_units = 32768;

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

}  // namespace platform
