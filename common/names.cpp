// What is the same on every system among the names and small files: the walk over a path's
// parts, the small file written through a temporary name (by the calls of files.h, as a frame).
#include "common/names.h"

#include <cerrno>
#include <cstring>

#include "common/files.h"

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
  // Written and renamed as a frame is, through the same calls: a new file, never one found under
  // the temporary name (a link left there by anyone is removed, not written through).
  const std::string temporary = temporary_name_of(path);
  (void)remove_file(temporary.c_str());
  const int fd = create_new_file(temporary.c_str());
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    const byte_run whole{content.data(), content.size()};
    if (!write_all(fd, &whole, 1)) err = errno;
    if (!close_file(fd) && err == 0) err = errno;
  }
  if (err == 0 && rename_file(temporary.c_str(), path.c_str())) return true;
  reason = std::strerror(err != 0 ? err : errno);
  (void)remove_file(temporary.c_str());
  return false;
}

}  // namespace platform
