// What is the same on every system among the names and small files: the walk over a path's
// parts, the small file written through a temporary name.
#include "common/names.h"

namespace platform {

bool separates_parts(char c) {
  return detail::is_separator(c);
}

bool make_directories(const std::string& path, std::string& reason) {
  // Every step made where missing; a step that cannot be made (a drive, a share) shows at the
  // last one, and a path that ends up no directory says why.
  std::string last;
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && !detail::is_separator(path[at])) continue;
    last.clear();
    detail::make_one_directory(path.substr(0, at), last);
  }
  if (detail::is_directory(path, reason)) return true;
  if (!last.empty()) reason = last;
  return false;
}

bool write_file_replacing(const std::string& path, const std::string& content,
                          std::string& reason) {
  const std::string temporary = path + ".tmp";
  if (detail::write_whole_file(temporary, content, reason) &&
      detail::replace_name(temporary, path, reason)) {
    return true;
  }
  detail::remove_name(temporary);
  return false;
}

}  // namespace platform
