// Fuzzes the calibration image reader with arbitrary file contents.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "readers/vorna_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz::header_pixels(data, size) > fuzz::max_pixels) return -1;
  const std::string path = fuzz::scratch_dir() + "/image.img";
  fuzz::write_file(path, data, size);
  calibration_plane plane;
  if (load_calibration_image(path.c_str(), plane) == 0) {
    // Every sample the reader claims must be readable.
    volatile std::uint32_t sum = 0;
    for (std::size_t i = 0; i < plane.count; ++i) sum = sum + plane.samples[i];
  }
  return 0;
}
