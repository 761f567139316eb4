// Small helpers shared by the readers: owned FILE handles, little-endian field decoding and
// allocation that reports failure as a null pointer instead of throwing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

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

// Uninitialised on purpose: every buffer is filled by a read before it is used, and touching
// large fresh buffers twice costs real time per frame.
template <typename T>
std::unique_ptr<T[]> try_alloc(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}
