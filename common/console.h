// The console and the command line: the standard streams given back when closed and put in
// byte mode, the terminal (a Windows console) and its width, the arguments in UTF-8.
// console_posix.cpp and console_windows.cpp implement them.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Gives every closed standard stream (input, output, error) /dev/null, so that no file of the
// run takes their number, and puts standard output and error in byte mode (Windows), so that the
// lines end in "\n" on every system and a log compares equal across them. Returns EBADF when
// standard output was closed (lines meant for it reach nobody), else 0.
int repair_standard_streams();

// The command line as UTF-8 strings: on systems whose own arguments are in another encoding
// (Windows), argv is replaced by a converted copy that lives until the process ends.
void command_line_in_utf8(int& argc, char**& argv);

// The columns of the terminal (a Windows console) standard output is, or 0 when it is none.
unsigned terminal_columns();
// Whether standard output, or with `error` standard error, is a terminal (a Windows console).
bool is_terminal(bool error);

// The program's arguments in UTF-8, as plain words (see names.h for wildcards).
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace platform
