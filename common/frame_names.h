// The name and the description text of a frame's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace frame_names {

constexpr std::size_t description_buffer_size = 150;

// "dralvex\t<n>\t/\t<image_count>", NUL-terminated, with the 0-based frame index n.
void frame_description(char* buffer, std::size_t size, std::uint32_t frame_index,
                       std::uint32_t image_count);

// "a<number>.tif" with the 1-based frame number zero-padded to the digit count of image_count
// (at most 7 digits; a longer number is printed whole). The buffer needs 16 bytes.
void frame_file_name(char* buffer, std::size_t size, std::uint32_t frame_number,
                     std::uint32_t image_count);

// Whether frame_file_name makes `name` for some frame of some run: "a", 1 to 7 digits, ".tif";
// or a number of 8 to 10 digits without a leading zero, up to 4294967295.
bool is_frame_file_name(const std::string& name);

}  // namespace frame_names
