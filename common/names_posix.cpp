// Names and small files on POSIX systems: names are bytes, compared as they are.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/posix_shared.h"

namespace platform {

using detail::reason_of;

namespace {

constexpr int k_past_limit = -1;

// Reads `fd` to its end, appending to `content`: 0, or the system's error, or k_past_limit (what
// was read then dropped) once the file holds more than `limit` bytes. The one reading loop of
// every whole file the batch reads: its markers, its logs, its lists of sequences.
int read_to_end(int fd, std::string& content, std::size_t limit) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      content.clear();
      return k_past_limit;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + (cwd == "/" ? "" : "/") + path;
}

std::string stored_name(const std::string& name) {
  return name;
}

bool same_name(const std::string& a, const std::string& b) {
  return a == b;
}

std::string name_key(const std::string& name) {
  return name;
}

std::string resolved(const std::string& path) {
  const std::string whole = absolute(path);
  const std::size_t slash = whole.find_last_of('/');
  const std::string folder = whole.substr(0, slash == 0 ? 1 : slash);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return (out == "/" ? out : out + "/") + whole.substr(slash + 1);
}

bool folds_case(const std::string& dir) {
  std::string at = absolute(dir);
  struct stat info {};
  while (::stat(at.c_str(), &info) != 0) {
    const std::size_t slash = at.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    at.erase(slash);
  }
  const auto other_case = [](std::string name) {
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return name;
  };
  DIR* d = ::opendir(at.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) names.emplace_back(entry->d_name);
  ::closedir(d);
  // A name of the directory in another case that it does not list but that can be looked up is
  // the same name (FUSE file systems may give it other numbers: they prove nothing).
  for (const std::string& name : names) {
    const std::string other = other_case(name);
    if (other == name || std::find(names.begin(), names.end(), other) != names.end()) continue;
    struct stat found {};
    return ::lstat((at + "/" + other).c_str(), &found) == 0;
  }
  return false;
}

bool regular_files(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* entry = ::readdir(d)) {
    struct stat info {};
    const std::string path = dir + "/" + entry->d_name;
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.push_back(entry->d_name);
  }
  ::closedir(d);
  return true;
}

small_file read_small_file(const std::string& path, std::size_t limit, std::string& content,
                           std::string& reason) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return small_file::absent;
    const std::string what = detail::not_own_file(err, nullptr);
    reason = what.empty() ? path + ": " + reason_of(err) : path + " " + what;
    return small_file::refused;
  }
  // What the file is follows its name ("PATH is a directory"); the system's reason a colon.
  struct stat info {};
  int err = ::fstat(fd, &info) != 0 ? errno : 0;
  std::string what = err != 0 ? std::string() : detail::not_own_file(0, &info);
  // To its end, which a log being written may move: never more than the limit.
  if (what.empty() && err == 0) {
    err = read_to_end(fd, content, limit);
    if (err == k_past_limit) {
      err = 0;
      what = "holds more than " + std::to_string(limit) + " bytes";
    }
  }
  ::close(fd);
  if (what.empty() && err == 0) return small_file::read;
  content.clear();
  reason = err != 0 ? path + ": " + reason_of(err) : path + " " + what;
  return small_file::refused;
}

bool read_all(const std::string& path, std::string& content, std::string& reason) {
  const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = reason_of(errno);
    return false;
  }
  const int err = read_to_end(fd, content, std::string().max_size());
  if (fd != STDIN_FILENO) ::close(fd);
  if (err != 0) reason = reason_of(err);
  return err == 0;
}

bool shell_expands_wildcards() {
  return true;
}

std::vector<std::string> names_matching(const std::string&, const std::string&) {
  return {};
}

namespace detail {

std::string not_own_file(int open_error, const struct stat* info) {
  if (open_error == ELOOP) return "is a symbolic link";
  if (open_error == EISDIR || (info && S_ISDIR(info->st_mode))) return "is a directory";
  // ENXIO: a FIFO with no reader opened for writing without blocking, or a socket.
  if (open_error == ENXIO || (info && !S_ISREG(info->st_mode))) return "is not a regular file";
  if (info && info->st_nlink > 1) return "has other names (hard links)";
  return "";
}

bool make_one_directory(const std::string& path, std::string& reason) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
  reason = reason_of(errno);
  return false;
}

bool is_directory(const std::string& path, std::string& reason) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    reason = reason_of(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) return true;
  reason = reason_of(ENOTDIR);
  return false;
}

bool is_separator(char c) {
  return c == '/';
}

}  // namespace detail

}  // namespace platform
