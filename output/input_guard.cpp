// The names a frame's file may take, decided from what the names hold now.
#include "output/input_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace output {

namespace {

bool is_input(const file_identity& id, const std::vector<file_identity>& inputs) {
  return std::find(inputs.begin(), inputs.end(), id) != inputs.end();
}

}  // namespace

void add_input_identity(const char* path, std::vector<file_identity>& inputs) {
  platform::file_kind kind{};
  file_identity id;
  if (platform::look_at(path, true, kind, id)) inputs.push_back(id);
  if (platform::look_at(path, false, kind, id) && kind == platform::file_kind::symbolic_link) {
    inputs.push_back(id);
  }
}

bool may_replace(const char* name, const std::vector<file_identity>& inputs) {
  platform::file_kind kind{};
  file_identity id;
  // Nothing there, or creating will say why.
  if (!platform::look_at(name, false, kind, id)) return true;
  platform::file_kind target_kind{};
  file_identity target;
  if (is_input(id, inputs) ||
      (kind == platform::file_kind::symbolic_link &&
       platform::look_at(name, true, target_kind, target) && is_input(target, inputs))) {
    std::fprintf(stderr, "%s is an input file of this run; not replaced\n", name);
    return false;
  }
  int err = 0;
  if (kind == platform::file_kind::directory) {
    err = EISDIR;
  } else if (kind == platform::file_kind::regular && !platform::may_write(name)) {
    // A file the user may not write is not replaced, as opening it for writing would refuse.
    err = errno;
  }
  if (err == 0) return true;
  std::fprintf(stderr, "cannot create %s: %s\n", name, std::strerror(err));
  return false;
}

}  // namespace output
