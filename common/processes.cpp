// What is the same on every system among the processes: the processors counted from an affinity
// mask, and the quoting of a Windows command line (plain text, tested everywhere).
#include "common/processes.h"

#include <bit>
#include <cstddef>
#include <string>

namespace platform {

unsigned cpus_in_mask(const unsigned char* mask, std::size_t bytes) {
  unsigned count = 0;
  for (std::size_t k = 0; k < bytes; ++k) count += static_cast<unsigned>(std::popcount(mask[k]));
  return count > 0 ? count : 1;
}

std::string quote_windows_argument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    for (; i < arg.size() && arg[i] == '\\'; ++i) ++backslashes;
    if (i == arg.size()) {
      // Before the closing quote, every backslash doubled so that none escapes it.
      quoted.append(2 * backslashes, '\\');
      break;
    }
    if (arg[i] == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += arg[i];
  }
  return quoted + "\"";
}

}  // namespace platform
