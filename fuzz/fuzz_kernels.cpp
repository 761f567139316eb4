// Fuzzes every normalisation kernel this CPU runs, not only the one it selects, against the scalar
// reference, bit for bit. The input is cut into three planes of n pixels (samples, dark, direct,
// little-endian); its first 3n bytes are also a packed 12-bit frame of 2n pixels, normalised
// against the planes repeated. The dark plane is conditioned and the reciprocals made as a run
// does, so every length, tail and zero denominator the fuzzer finds reaches the vector loops.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "correction/kernels.h"
#include "correction/normalize.h"

namespace {

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

struct planes {
  std::vector<std::uint16_t> dark, direct;
  std::vector<float> reciprocal;
  correction::calibration cal() const { return {dark.data(), direct.data(), reciprocal.data()}; }
  void prepare() {
    correction::condition_dark_plane(dark.data(), direct.data(),
                                     static_cast<std::int64_t>(dark.size()));
    reciprocal.resize(dark.size());
    correction::reciprocal_plane(dark.data(), direct.data(), reciprocal.data(),
                                 static_cast<std::int64_t>(dark.size()));
  }
};

void expect_same(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want) {
  if (got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = size / 6;
  std::vector<std::uint16_t> samples(n);
  planes flat, packed_planes;
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = le16(data + 2 * i);
    flat.dark.push_back(le16(data + 2 * (n + i)));
    flat.direct.push_back(le16(data + 2 * (2 * n + i)));
  }
  const std::size_t packed_bytes = 3 * n;
  const std::size_t packed_pixels = correction::packed_pixel_count(packed_bytes);
  for (std::size_t i = 0; i < packed_pixels; ++i) {
    packed_planes.dark.push_back(flat.dark[i % n]);
    packed_planes.direct.push_back(flat.direct[i % n]);
  }
  flat.prepare();
  packed_planes.prepare();
  // An exactly sized packed buffer, so that a read past it shows under the address sanitizer.
  std::vector<std::uint8_t> packed(data, data + packed_bytes);

  std::vector<std::uint16_t> want16(n), want12(packed_pixels);
  const correction::kernel_set& reference = correction::scalar_kernels();
  reference.normalize16(samples.data(), flat.cal(), want16.data(), n);
  reference.normalize12(packed.data(), packed_planes.cal(), want12.data(), packed_bytes);
  for (const correction::kernel_set& k : correction::all_kernels()) {
    if (!correction::runs_here(k)) continue;
    std::vector<std::uint16_t> got16(n), got12(packed_pixels);
    k.normalize16(samples.data(), flat.cal(), got16.data(), n);
    k.normalize12(packed.data(), packed_planes.cal(), got12.data(), packed_bytes);
    expect_same(got16, want16);
    expect_same(got12, want12);
  }
  return 0;
}
