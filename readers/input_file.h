// Small helpers shared by the readers: owned FILE handles and little-endian field decoding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

static_assert(std::endian::native == std::endian::little,
              "sample buffers are used exactly as stored in the files, which are little-endian");

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::int16_t le16s(const unsigned char* p) {
  return static_cast<std::int16_t>(le16(p));
}
