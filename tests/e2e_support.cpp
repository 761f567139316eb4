// The end-to-end tests' shared helpers.
#include "tests/e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>

#include "common/platform.h"

using namespace test_support;

namespace e2e {

std::vector<std::uint16_t> pattern(std::size_t n, std::uint32_t seed, std::uint16_t mask) {
  std::vector<std::uint16_t> v(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::uint16_t>((x >> 12) & mask);
  }
  return v;
}

tiff_content read_tiff(const std::string& path) {
  tiff_content c;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return c;
  }
  char* text = nullptr;
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &c.width), 1) << path;
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &c.height), 1) << path;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1) c.description = text;
  if (TIFFGetField(tif, TIFFTAG_ARTIST, &text) == 1) c.artist = text;
  c.pixels.resize(std::size_t{c.width} * c.height);
  for (std::uint32_t r = 0; r < c.height; ++r) {
    if (TIFFReadScanline(tif, c.pixels.data() + std::size_t{r} * c.width, r) != 1) {
      ADD_FAILURE() << "libtiff cannot read row " << r << " of " << path;
      break;
    }
  }
  TIFFClose(tif);
  return c;
}

std::map<std::string, bytes> directory_contents(const std::string& dir) {
  std::map<std::string, bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] =
        entry.is_regular_file() ? read_bytes(entry.path().string()) : bytes{};
  }
  return files;
}

run_result run_as_user(const acquisition& a, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return run_dralvex(args, a.out());
  namespace fs = std::filesystem;
  constexpr uid_t nobody = 65534;
  fs::permissions(a.dir.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  for (const auto& p : {a.dark_path(), a.direct_path(), a.seq_path()}) {
    fs::permissions(p, fs::perms::others_read, fs::perm_options::add);
  }
  EXPECT_EQ(::lchown(a.out().c_str(), nobody, nobody), 0);
  for (const auto& entry : fs::directory_iterator(a.out())) {
    EXPECT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  }
  // A copy of the command, since the build tree may lie where that user cannot enter.
  const std::string command = a.dir.file("dralvex");
  if (!fs::exists(command)) {
    fs::copy_file(dralvex_binary(), command);
    fs::permissions(command, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  run_options options;
  options.uid = static_cast<int>(nobody);
  options.copy_of_command = true;
  return run_program(command, args, a.out(), options);
}

std::string slurp_text(const std::string& path) {
  const bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

bool unnamed_files_here(const std::string& dir) {
  if (platform::fallbacks_only) return false;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool is_hidden_name_of(const std::string& name, int pid) {
  const std::string middle = ".tif." + std::to_string(pid) + "-";
  const auto at = name.find(middle);
  return name.rfind(".a", 0) == 0 && at != std::string::npos && name.size() > 4 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0 &&
         name.find_first_not_of("0123456789", at + middle.size()) == name.size() - 4;
}

}  // namespace e2e
