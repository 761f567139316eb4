// The console and the command line on Windows: byte mode for the standard streams, the console's
// width, the wide command line converted to UTF-8 once.
// windows.h (through windows_shared.h) first: the other system headers rely on its types.
// clang-format off
#include "common/windows_shared.h"
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/console.h"

namespace platform {

unsigned terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : 80;
}

bool is_terminal(bool error) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &mode) != 0;
}

std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; argv && i < argc; ++i) {
    std::string arg;
    if (!detail::narrow(argv[i], arg)) arg = detail::unconvertible_argument(argv[i]);
    args.push_back(std::move(arg));
  }
  if (argv) LocalFree(argv);
  return args;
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
