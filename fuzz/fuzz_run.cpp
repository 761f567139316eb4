// Fuzzes a whole run of the command. The input holds the three files: two little-endian 16-bit
// lengths, then the dark image, the direct image and the sequence (the rest). The run writes its
// TIFF files into a scratch directory, which is emptied after each input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/run.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return -1;
  const std::size_t dark_size = data[0] | (data[1] << 8);
  const std::size_t direct_size = data[2] | (data[3] << 8);
  data += 4;
  size -= 4;
  if (dark_size > size || direct_size > size - dark_size) return -1;
  const std::uint8_t* dark = data;
  const std::uint8_t* direct = dark + dark_size;
  const std::uint8_t* sequence = direct + direct_size;
  const std::size_t sequence_size = size - dark_size - direct_size;
  if (fuzz::header_pixels(dark, dark_size) > fuzz::max_pixels ||
      fuzz::header_pixels(direct, direct_size) > fuzz::max_pixels ||
      fuzz::header_pixels(sequence, sequence_size) > fuzz::max_pixels) {
    return -1;
  }
  // Long runs of tiny frames would only measure the file system.
  if (sequence_size >= 18 && (sequence[16] | sequence[17]) != 0) return -1;

  const std::string dir = fuzz::scratch_dir();
  const std::string out = dir + "/out";
  std::filesystem::create_directories(out);
  fuzz::write_file(dir + "/dark.img", dark, dark_size);
  fuzz::write_file(dir + "/direct.img", direct, direct_size);
  fuzz::write_file(dir + "/sequence.his", sequence, sequence_size);
  // The run writes into its working directory; libFuzzer's own paths (corpus, artifacts) may be
  // relative, so the working directory is put back after each input.
  static const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0 || ::chdir(out.c_str()) != 0) return 0;
  std::string args[] = {"dralvex", dir + "/sequence.his", dir + "/dark.img", dir + "/direct.img"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
  run_dralvex(4, argv);
  if (::fchdir(home) != 0) std::abort();
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    std::filesystem::remove_all(entry.path());
  }
  return 0;
}
