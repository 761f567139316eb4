// Header fields as the camera's files store them: little-endian, whatever the machine; decoded
// byte by byte, never by casting a buffer to a structure.
#pragma once

#include <cstdint>

inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::int16_t le16s(const unsigned char* p) {
  return static_cast<std::int16_t>(le16(p));
}
