// Frame file names and description texts.
#include "output/frame_names.h"

#include <cstdio>

namespace output {

void frame_description(char* buffer, std::size_t size, std::uint32_t frame_index,
                       std::uint32_t image_count) {
  // long long: every count prints as with a 64-bit long, also where long has 32 bits (Windows).
  std::snprintf(buffer, size, "dralvex\t%lld\t/\t%lld", static_cast<long long>(frame_index),
                static_cast<long long>(image_count));
}

void frame_file_name(char* buffer, std::size_t size, std::uint32_t frame_number,
                     std::uint32_t image_count) {
  int digits = 7;
  std::uint32_t limit = 9;
  for (int d = 1; d < 7; ++d, limit = limit * 10 + 9) {
    if (image_count <= limit) {
      digits = d;
      break;
    }
  }
  // The digit count is a minimum width, so names of runs past 9,999,999 frames grow as needed.
  std::snprintf(buffer, size, "a%0*lld.tif", digits, static_cast<long long>(frame_number));
}

}  // namespace output
