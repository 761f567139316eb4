// Encoders for the two input formats and a synthetic acquisition (an object under uneven
// illumination, a dark image with an offset and hot pixels) for examples, tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace samples {

using bytes = std::vector<unsigned char>;

void put_le16(bytes& out, std::uint16_t v);
void put_le32(bytes& out, std::uint32_t v);

// A calibration image: "IM" header, comment, little-endian samples.
bytes vorna_file(std::uint16_t width, std::uint16_t height, const std::string& comment,
                 const std::vector<std::uint16_t>& samples);

// One 64-byte HIS header; bytes not interpreted by the reader are filled with a recognisable
// pattern.
bytes his_header(std::uint16_t comment_length, std::int16_t width, std::int16_t height,
                 std::int16_t pixel_type, std::uint32_t image_count);

// Packs 12-bit values two to three bytes; an odd count drops the last value's low nibble,
// as a camera's frame of (3 x pixels) / 2 bytes does.
bytes pack12(const std::vector<std::uint16_t>& values);

// Appends one frame (header, comment, samples) to a HIS file. For pixel type 6 `values` are
// 12-bit values that are packed; for 2 they are stored as 16-bit samples; otherwise none.
void append_his_frame(bytes& file, std::int16_t width, std::int16_t height, std::int16_t pixel_type,
                      std::uint32_t image_count, const std::string& comment,
                      const std::vector<std::uint16_t>& values);

// A synthetic acquisition of `bits`-bit samples (12 or 16).
struct scene {
  int width = 0;
  int height = 0;
  int bits = 16;
  std::uint32_t seed = 1;
};
std::vector<std::uint16_t> scene_dark(const scene& s);
std::vector<std::uint16_t> scene_direct(const scene& s);
std::vector<std::uint16_t> scene_frame(const scene& s, int frame_index);

// Writes dark.img, direct.img and sequence.his of `frames` frames into `dir`, streaming the
// sequence frame by frame. Returns false when a file cannot be written.
bool write_acquisition(const std::string& dir, const std::string& prefix, const scene& s,
                       int frames);

bool write_file(const std::string& path, const bytes& content);

}  // namespace samples
