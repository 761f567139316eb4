// The console and the command line on POSIX systems: arguments are bytes already, as the
// terminal's encoding made them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/console.h"

namespace platform {

int repair_standard_streams() {
  int result = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as the lower ones are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
    if (fd == STDOUT_FILENO) result = EBADF;
  }
  return result;
}

unsigned terminal_columns() {
  if (::isatty(STDOUT_FILENO) != 1) return 0;
  winsize size{};
  // A terminal that tells no width (a serial line) gets the usual 80.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

bool is_terminal(bool error) {
  return ::isatty(error ? STDERR_FILENO : STDOUT_FILENO) == 1;
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void command_line_in_utf8(int&, char**&) {}

}  // namespace platform
