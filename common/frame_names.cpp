// Frame file names and description texts.
#include "common/frame_names.h"

#include <cstdio>

namespace frame_names {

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

bool is_frame_file_name(const std::string& name) {
  const std::size_t digits = name.size() >= 6 ? name.size() - 5 : 0;
  if (digits < 1 || digits > 10 || name[0] != 'a' ||
      name.compare(name.size() - 4, 4, ".tif") != 0) {
    return false;
  }
  std::uint64_t number = 0;
  for (std::size_t k = 1; k <= digits; ++k) {
    if (name[k] < '0' || name[k] > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(name[k] - '0');
  }
  // Past 7 digits the number is printed whole: no leading zero.
  return digits <= 7 || (name[1] != '0' && number <= UINT32_MAX);
}

}  // namespace frame_names
