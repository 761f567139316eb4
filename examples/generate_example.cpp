// Generates a synthetic acquisition: prefix + dark.img, direct.img and sequence.his.
//   dralvex_generate DIR                      the shipped examples (16-bit and packed 12-bit)
//   dralvex_generate DIR W H FRAMES BITS      one acquisition of that size (BITS 16 or 12)
#include <cstdio>
#include <cstdlib>

#include "examples/sample_files.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: %s DIR [WIDTH HEIGHT FRAMES BITS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  if (argc == 2) {
    ok = samples::write_acquisition(dir, "sample16_", {128, 96, 16, 1}, 4) &&
         samples::write_acquisition(dir, "sample12_", {128, 96, 12, 2}, 4);
  } else {
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const int frames = std::atoi(argv[4]);
    const int bits = std::atoi(argv[5]);
    if (width <= 0 || width > 32767 || height <= 0 || height > 32767 || frames < 0 ||
        (bits != 12 && bits != 16)) {
      std::fprintf(stderr, "bad size, frame count or bit depth\n");
      return 2;
    }
    ok = samples::write_acquisition(dir, "", {width, height, bits, 3}, frames);
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
