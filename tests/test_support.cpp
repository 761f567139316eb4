// Temporary directories, file I/O and process runs for the tests.
#include "tests/test_support.h"

#ifndef _WIN32
#include <locale.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wchar.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

temp_dir::temp_dir() {
  // A name nobody has: create_directory says whether it made the directory or found one.
  static std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("dralvex-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // A test may leave a directory read-only; give write access back so it can be removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_bytes(const std::string& path, const bytes& content) {
  if (!samples::write_file(path, content)) throw std::runtime_error("cannot write " + path);
}

bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> tif_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tif") == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string dralvex_binary() {
  const char* other = std::getenv("DRALVEX_TEST_COMMAND");
  return other && *other ? other : DRALVEX_BINARY;
}

std::string command_runner() {
  const char* runner = std::getenv("DRALVEX_TEST_RUNNER");
  return runner ? runner : "";
}

bool preload_reaches_commands() {
  const char* static_programs = std::getenv("DRALVEX_TEST_STATIC");
  return command_runner().empty() && !(static_programs && *static_programs);
}

bool command_is_for_windows() {
  const std::string command = dralvex_binary();
  return command.size() > 4 && command.compare(command.size() - 4, 4, ".exe") == 0;
}
std::string generator_binary() {
  return DRALVEX_GENERATOR;
}
std::string batch_binary() {
  const char* other = std::getenv("DRALVEX_TEST_BATCH");
  return other && *other ? other : DRALVEX_BATCH;
}
std::string source_dir() {
  return DRALVEX_SOURCE_DIR;
}

bool make_socket(const std::string& path) {
#ifndef _WIN32
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) return false;
  const bool bound =
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(listener);
  return bound;
#else
  (void)path;
  return false;
#endif
}

// Makes the FIFO, socket or symbolic link of a POSIX row; on Windows says the row is left out.
bool make_posix_kind(const std::string& kind, const std::string& path, const std::string& target) {
#ifdef _WIN32
  (void)path;
  (void)target;
  std::printf("row left out on Windows: a %s (%s)\n", kind.c_str(),
              kind == "symbolic link"
                  ? "Wine sees a Linux one as its target, and CreateSymbolicLink makes none"
                  : "Windows has no such kind of file");
  return false;
#else
  if (kind == "FIFO") return ::mkfifo(path.c_str(), 0600) == 0;
  if (kind == "socket") return make_socket(path);
  return ::symlink(target.c_str(), path.c_str()) == 0;
#endif
}

namespace {

// The columns a terminal gives a character, as the C library's wcwidth says in a UTF-8 locale
// (the judge of the batch's own table); one where there is no such locale.
int terminal_width(char32_t c) {
#ifndef _WIN32
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8) {
    const locale_t before = ::uselocale(utf8);
    const int width = ::wcwidth(static_cast<wchar_t>(c));
    ::uselocale(before);
    return width < 0 ? 1 : width;
  }
#endif
  (void)c;
  return 1;
}

}  // namespace

std::vector<std::string> terminal_screen(const std::string& output) {
  // Each line a row of cells: a character in its first cell, a wide one's second cell empty.
  std::vector<std::vector<std::string>> rows(1);
  std::size_t column = 0;
  for (std::size_t at = 0; at < output.size();) {
    const unsigned char c = static_cast<unsigned char>(output[at]);
    if (c == '\r' || c == '\n') {
      if (c == '\n') rows.emplace_back();
      column = 0;
      ++at;
      continue;
    }
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    length = std::min(length, output.size() - at);
    char32_t point = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (output[at + k] & 0x3F);
    const std::string character = output.substr(at, length);
    at += length;
    std::vector<std::string>& row = rows.back();
    const int width = terminal_width(point);
    if (width == 0) {
      if (column > 0 && column <= row.size()) {
        std::size_t cell = column - 1;
        while (cell > 0 && row[cell].empty()) --cell;
        row[cell] += character;
      }
      continue;
    }
    if (row.size() < column + static_cast<std::size_t>(width)) {
      row.resize(column + static_cast<std::size_t>(width), " ");
    }
    // Writing over half of a wide character blanks its other half.
    const std::size_t end = column + static_cast<std::size_t>(width);
    if (column > 0 && row[column].empty()) row[column - 1].assign(1, ' ');
    if (end < row.size() && row[end].empty()) row[end].assign(1, ' ');
    row[column] = character;
    if (width == 2) row[column + 1].clear();
    column += static_cast<std::size_t>(width);
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (const std::string& cell : row) line += cell;
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace test_support
