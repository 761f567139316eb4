// Which names a frame's file may take: never an input of the run, a directory, or a file the user
// may not write.
#pragma once

#include <vector>

#include "common/identity.h"

namespace output {

using platform::file_identity;

// Adds the file that `path` names, and the symbolic link itself when it is one, to `inputs`.
void add_input_identity(const char* path, std::vector<file_identity>& inputs);

// Whether a frame's file may take `name`: not when it names an input of the run (itself or
// through a symbolic link), a directory, or a regular file the user may not write. Prints why
// not on stderr.
[[nodiscard]] bool may_replace(const char* name, const std::vector<file_identity>& inputs);

}  // namespace output
