// The vector kernels of the normalisation, each in a file of its own built only for the
// processors it is for, with that instruction set's flags. Same contracts as the scalar kernels;
// call them only where the CPU has the instruction set (the checks are in kernels.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace correction {

#ifdef DRALVEX_X86_KERNELS
namespace avx2 {
void normalize16(const std::uint16_t* samples, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t n);
void normalize12(const unsigned char* packed, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t byte_count);
}  // namespace avx2
namespace avx512 {
void normalize16(const std::uint16_t* samples, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t n);
void normalize12(const unsigned char* packed, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t byte_count);
// Needs AVX512-VBMI as well.
void normalize12_vbmi(const unsigned char* packed, const std::uint16_t* dark,
                      const std::uint16_t* direct, std::uint16_t* out, std::size_t byte_count);
}  // namespace avx512
#endif

#ifdef DRALVEX_NEON_KERNELS
namespace neon {
void normalize16(const std::uint16_t* samples, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t n);
void normalize12(const unsigned char* packed, const std::uint16_t* dark,
                 const std::uint16_t* direct, std::uint16_t* out, std::size_t byte_count);
}  // namespace neon
#endif

}  // namespace correction
