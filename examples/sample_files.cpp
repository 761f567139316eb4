// Encoders for calibration images and HIS sequences, and the synthetic acquisition behind the
// shipped examples and the benchmarks. Deterministic: the same arguments give the same bytes.
#include "examples/sample_files.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "common/pixel_types.h"

namespace samples {

// Shifts and masks fix the byte order whatever the host's is: 0x1234 is appended as 34 12.
void put_le16(bytes& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void put_le32(bytes& out, std::uint32_t v) {
  put_le16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put_le16(out, static_cast<std::uint16_t>(v >> 16));
}

// Eight bytes of fields are followed by filler whose value is its own offset, 8 to 63, so the
// comment starts at byte 64 and the samples right after it. The length field has 16 bits, so the
// comment must stay below 65,536 bytes.
bytes vorna_file(std::uint16_t width, std::uint16_t height, const std::string& comment,
                 const std::vector<std::uint16_t>& samples) {
  bytes out{'I', 'M'};
  put_le16(out, static_cast<std::uint16_t>(comment.size()));
  put_le16(out, width);
  put_le16(out, height);
  while (out.size() < 64) out.push_back(static_cast<unsigned char>(out.size()));
  out.insert(out.end(), comment.begin(), comment.end());
  for (std::uint16_t v : samples) put_le16(out, v);
  return out;
}

// The pixel type lands at offset 12 and the image count at 14 to 17. The fields end at byte 22, so
// the filler runs from 0x96 to 0xBF; adding or resizing a field moves everything behind it.
bytes his_header(std::uint16_t comment_length, std::int16_t width, std::int16_t height,
                 std::int16_t pixel_type, std::uint32_t image_count) {
  bytes out{'I', 'M'};
  put_le16(out, comment_length);
  put_le16(out, static_cast<std::uint16_t>(width));
  put_le16(out, static_cast<std::uint16_t>(height));
  put_le16(out, 0x0A0B);
  put_le16(out, 0x0C0D);
  put_le16(out, static_cast<std::uint16_t>(pixel_type));
  put_le32(out, image_count);
  put_le16(out, 0x1213);
  put_le16(out, 0x1415);
  while (out.size() < 64) out.push_back(static_cast<unsigned char>(0x80 + out.size()));
  return out;
}

// 0xABC and 0xDEF become AB CD EF: the middle byte holds the low nibble of the first value and the
// high nibble of the second. Bits above the twelfth are masked off.
bytes pack12(const std::vector<std::uint16_t>& values) {
  bytes out;
  std::size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap round for an empty vector.
  for (; i + 1 < values.size(); i += 2) {
    const unsigned a = values[i] & 0xFFF;
    const unsigned b = values[i + 1] & 0xFFF;
    out.push_back(static_cast<unsigned char>(a >> 4));
    out.push_back(static_cast<unsigned char>(((a & 0xF) << 4) | (b >> 8)));
    out.push_back(static_cast<unsigned char>(b & 0xFF));
  }
  // Five values thus give 7 bytes, which is 15 / 2 rounded down.
  if (i < values.size()) out.push_back(static_cast<unsigned char>((values[i] & 0xFFF) >> 4));
  return out;
}

// Nothing compares values.size() with width x height, so the caller must pass exactly one frame's
// worth. Each frame repeats the full header, image count included.
void append_his_frame(bytes& file, std::int16_t width, std::int16_t height, std::int16_t pixel_type,
                      std::uint32_t image_count, const std::string& comment,
                      const std::vector<std::uint16_t>& values) {
  const bytes header = his_header(static_cast<std::uint16_t>(comment.size()), width, height,
                                  pixel_type, image_count);
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), comment.begin(), comment.end());
  if (pixel_type == pixel_type_16bit) {
    for (std::uint16_t v : values) put_le16(file, v);
  } else if (pixel_type == pixel_type_packed12) {
    const bytes packed = pack12(values);
    file.insert(file.end(), packed.begin(), packed.end());
  }
}

namespace {

// Small deterministic generator (xorshift), so examples are reproducible byte for byte.
struct noise {
  // Zero is a fixed point of next(), which would then return zeros for ever; the + 1 makes seed 0
  // start at 1.
  std::uint32_t state;
  explicit noise(std::uint32_t seed) : state(seed * 2654435761u + 1u) {}
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Roughly normal, mean 0, standard deviation 1.
  double normal() {
    // Four uniform draws from 0 to 1 sum to a mean of 2 and a variance of 4/12; subtracting 2 and
    // multiplying by the square root of 3 gives deviation 1. Results stay within about 3.46 of
    // zero.
    double sum = 0;
    for (int k = 0; k < 4; ++k) sum += (next() & 0xFFFF) / 65536.0;
    return (sum - 2.0) * 1.7320508;
  }
};

double full_scale(const scene& s) {
  return s.bits == 12 ? 4095.0 : 65535.0;
}
double dark_level(const scene& s) {
  return full_scale(s) * 0.03;
}

// Clamping comes before the cast, which would otherwise wrap a value past 65535 round to a small
// one.
std::uint16_t clamp_sample(const scene& s, double v) {
  const double top = full_scale(s);
  return static_cast<std::uint16_t>(std::lround(v < 0 ? 0 : (v > top ? top : v)));
}

// Illumination falls off from an off-centre bright spot, as in a real beam.
double illumination(const scene& s, int x, int y) {
  const double dx = (x - 0.42 * s.width) / s.width;
  const double dy = (y - 0.55 * s.height) / s.height;
  // The peak is 0.95. With the callers' factor 0.8 and the 3 % dark level, the brightest
  // unobstructed spot reaches about 79 % of full scale, which leaves headroom for noise.
  return 0.35 + 0.6 * std::exp(-(dx * dx + dy * dy) * 3.0);
}

// Transmission of the object: a disk, a wedge of bars and a slowly drifting edge.
double transmission(const scene& s, int x, int y, int frame) {
  const double u = static_cast<double>(x) / s.width;
  const double v = static_cast<double>(y) / s.height;
  double t = 1.0;
  // Positions are fractions of the width and height, so the disk of radius 0.2 is an ellipse in a
  // non-square image. It moves right by 2 % of the width per frame.
  const double cx = 0.3 + 0.02 * frame, cy = 0.4;
  if ((u - cx) * (u - cx) + (v - cy) * (v - cy) < 0.04) t *= 0.35;
  // Each bar is 1/24 of the height, 4 rows of a 96-row image. Factors multiply where shapes
  // overlap.
  if (u > 0.6 && u < 0.9 && v > 0.2 && v < 0.8 && static_cast<int>(v * 24) % 2 == 0) t *= 0.55;
  if (v > 0.85 - 0.01 * frame) t *= 0.8;
  return t;
}

}  // namespace

std::vector<std::uint16_t> scene_dark(const scene& s) {
  noise rng(s.seed);
  std::vector<std::uint16_t> dark(static_cast<std::size_t>(s.width) * s.height);
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      // Offset, a column pattern of the read-out and some noise.
      double v =
          dark_level(s) * (1.0 + 0.05 * ((x % 8) / 8.0)) + rng.normal() * full_scale(s) * 0.002;
      // The second draw happens only for a hot pixel and shifts the noise of all later pixels, so
      // changing this condition changes the rest of the image. Hot values lie between 50 % and
      // about 90 % of full scale.
      if (rng.next() % 997 == 0)
        v = full_scale(s) * (0.5 + (rng.next() % 100) / 250.0);  // hot pixel
      dark[static_cast<std::size_t>(y) * s.width + x] = clamp_sample(s, v);
    }
  }
  return dark;
}

std::vector<std::uint16_t> scene_direct(const scene& s) {
  // Used only for its size: the signal is added to the plain dark level, so a hot pixel can be
  // brighter in the dark image than here.
  const std::vector<std::uint16_t> dark = scene_dark(s);
  noise rng(s.seed + 7);
  std::vector<std::uint16_t> direct(dark.size());
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * s.width + x;
      const double signal = full_scale(s) * 0.8 * illumination(s, x, y);
      direct[i] = clamp_sample(s, dark_level(s) + signal + rng.normal() * full_scale(s) * 0.002);
    }
  }
  return direct;
}

std::vector<std::uint16_t> scene_frame(const scene& s, int frame_index) {
  // Rebuilt from the same seed, so the column pattern and hot pixels match those in dark.img; only
  // the noise drawn below differs per frame.
  const std::vector<std::uint16_t> dark = scene_dark(s);
  noise rng(s.seed + 101 + static_cast<std::uint32_t>(frame_index));
  std::vector<std::uint16_t> frame(dark.size());
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * s.width + x;
      const double signal =
          full_scale(s) * 0.8 * illumination(s, x, y) * transmission(s, x, y, frame_index);
      frame[i] = clamp_sample(s, dark[i] + signal + rng.normal() * full_scale(s) * 0.004);
    }
  }
  return frame;
}

bool write_file(const std::string& path, const bytes& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok =
      content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose comes first so that the file is closed even after a failed write. Its result counts
  // because buffered data may only reach the disk there.
  return std::fclose(f) == 0 && ok;
}

// The directory must already exist, and files written before a failure stay behind. Zero frames
// leave an empty sequence.his.
bool write_acquisition(const std::string& dir, const std::string& prefix, const scene& s,
                       int frames) {
  const auto w = static_cast<std::uint16_t>(s.width);
  const auto h = static_cast<std::uint16_t>(s.height);
  if (!write_file(dir + "/" + prefix + "dark.img", vorna_file(w, h, "dark", scene_dark(s))) ||
      !write_file(dir + "/" + prefix + "direct.img", vorna_file(w, h, "direct", scene_direct(s)))) {
    return false;
  }
  const std::string path = dir + "/" + prefix + "sequence.his";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  const std::int16_t pixel_type = s.bits == 12 ? 6 : 2;
  for (int k = 0; k < frames && ok; ++k) {
    bytes frame;
    append_his_frame(frame, static_cast<std::int16_t>(s.width), static_cast<std::int16_t>(s.height),
                     pixel_type, static_cast<std::uint32_t>(frames),
                     "example frame " + std::to_string(k + 1), scene_frame(s, k));
    ok = std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
  }
  return std::fclose(f) == 0 && ok;
}

}  // namespace samples
