// The normalisation's kernels: what every implementation shares (the packed layout, the kernel
// types), the table of implementations and the choice among them, and the declarations of the
// scalar reference and of the vector kernels, each in a file of its own built only for the
// processors it is for, with that instruction set's flags. For the correction's own files, its
// tests, fuzzers and benchmark; the driver needs only normalize.h. Call a vector kernel only
// where the CPU has its instruction set (the checks are in kernels.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "correction/normalize.h"

namespace correction {

// The 12-bit values of a packed group b0 b1 b2 (the layout in common/pixel_types.h). The helpers
// here and normalize_pixel have internal linkage: files built for other instruction sets include
// them, and the linker must never pick such a file's copy for baseline code.
static inline std::uint16_t packed_first(unsigned char b0, unsigned char b1) {
  return static_cast<std::uint16_t>((b0 << 4) | (b1 >> 4));
}
static inline std::uint16_t packed_second(unsigned char b1, unsigned char b2) {
  return static_cast<std::uint16_t>(((b1 & 0x0F) << 8) | b2);
}

// Pixels yielded by `byte_count` packed bytes: two per whole group, one for a partial group.
static constexpr std::size_t packed_pixel_count(std::size_t byte_count) {
  return 2 * (byte_count / 3) + (byte_count % 3 != 0 ? 1 : 0);
}

// out[i] = normalize_pixel(samples[i], cal.dark[i], cal.direct[i]) for i < n.
using normalize16_kernel = void(const std::uint16_t* samples, const calibration& cal,
                                std::uint16_t* out, std::size_t n);
// Unpacks `byte_count` packed bytes and normalises the packed_pixel_count(byte_count) pixels.
// A last pixel whose second byte lies beyond the buffer takes 0 for its missing low nibble.
using normalize12_kernel = void(const unsigned char* packed, const calibration& cal,
                                std::uint16_t* out, std::size_t byte_count);
using normalize16_fn = normalize16_kernel*;
using normalize12_fn = normalize12_kernel*;

// What a CPU offers the kernels. On x86-64: AVX2, FMA3, AVX-512 (F, BW, VL and DQ together),
// AVX512-VBMI, and whether its vector division beats the reciprocal route. Elsewhere all false:
// the NEON path is part of the AArch64 baseline.
struct cpu_features {
  bool avx2 = false;
  bool fma = false;
  bool avx512 = false;
  bool avx512vbmi = false;
  bool fast_division = false;  // by the vendor rule below
};
// The running CPU's.
cpu_features detect_cpu_features();

// The vendor rule: the instruction sets do not tell a divider's speed, the vendor does. AMD's CPUs
// (CPUID vendor "AuthenticAMD") ran the division kernels faster than the reciprocal ones; Intel's
// and the others ran the reciprocal route faster.
bool divides_fast(const char* cpuid_vendor);

// The two kinds of kernel: one division per pixel, or the run's reciprocal plane corrected by
// fused multiply-adds into the same quotient (see reciprocal_plane). A reciprocal kernel is taken
// only where the division is slow.
enum class kernel_kind { division, reciprocal };

// One implementation of the normalisation. Every entry gives the same bits as normalize_pixel.
struct kernel_set {
  const char* name;              // instruction sets, then kind: "avx512vbmi_rcp", "avx2_div", ...
  const char* instruction_sets;  // as the CPU must have them: "AVX2 FMA3", "AVX-512 VBMI", ...
  kernel_kind kind;              // reciprocal kernels read calibration::reciprocal
  bool (*runs_on)(const cpu_features&);  // whether a CPU with these features has the sets
  normalize16_fn normalize16;
  normalize12_fn normalize12;
  bool reads_reciprocals() const { return kind == kernel_kind::reciprocal; }
};

// Every implementation this build holds, best first; the last is the scalar reference, which
// every CPU supports.
std::span<const kernel_set> all_kernels();
const kernel_set& scalar_kernels();
// The first entry a CPU with `cpu` runs, of the kind its divider favours where both are there.
const kernel_set& select_kernels(const cpu_features& cpu);
// The first entry this CPU supports, chosen once.
const kernel_set& select_kernels();
// Whether this CPU can run `k`, whichever its kind.
bool runs_here(const kernel_set& k);
// Every kernel of every path is declared this way, with the contracts above.
// Each kernel's name ends in its kind: _div or _rcp.
namespace scalar {
normalize16_kernel normalize16;
normalize12_kernel normalize12;
}  // namespace scalar

#ifdef DRALVEX_X86_KERNELS
namespace avx2 {
normalize16_kernel normalize16_div;
normalize12_kernel normalize12_div;
}  // namespace avx2
// AVX2 with FMA3.
namespace avx2_fma {
normalize16_kernel normalize16_rcp;
normalize12_kernel normalize12_rcp;
}  // namespace avx2_fma
namespace avx512 {
normalize16_kernel normalize16_rcp;
normalize12_kernel normalize12_rcp;
normalize16_kernel normalize16_div;
normalize12_kernel normalize12_div;
// Need AVX512-VBMI as well.
normalize12_kernel normalize12_vbmi_rcp;
normalize12_kernel normalize12_vbmi_div;
}  // namespace avx512
#endif

#ifdef DRALVEX_NEON_KERNELS
namespace neon {
normalize16_kernel normalize16_rcp;
normalize12_kernel normalize12_rcp;
}  // namespace neon
#endif

}  // namespace correction
