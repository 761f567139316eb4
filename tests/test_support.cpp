// Temporary directories, file I/O and process runs for the tests.
#include "tests/test_support.h"

#include <algorithm>
#include <cstdlib>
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

std::vector<std::string> terminal_screen(const std::string& output) {
  std::vector<std::string> lines{""};
  std::size_t column = 0;
  for (const char c : output) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace test_support
