// Normalisation: the reference rule's defined results, dark-plane conditioning, packed 12-bit
// frames, and every vector path against the scalar reference, bit for bit.
#include "correction/normalize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/pixel_types.h"
#include "correction/kernels.h"

using namespace correction;

namespace correction {
// Test names and messages show a path by its name.
void PrintTo(const kernel_set* k, std::ostream* os) {
  *os << k->name;
}
}  // namespace correction

namespace {

// A whole frame by its pixel type, as the driver's pieces add up to: 2 reads frame_read_count
// samples, 6 walks frame_read_count packed bytes; any other type writes nothing.
void normalize_frame(std::int16_t pixel_type, const std::uint16_t* frame_samples,
                     const unsigned char* frame_packed, std::int32_t frame_read_count,
                     const correction::calibration& cal, std::uint16_t* corrected_plane) {
  if (frame_read_count <= 0) return;
  const void* raw = pixel_type == 2 ? static_cast<const void*>(frame_samples)
                                    : static_cast<const void*>(frame_packed);
  correction::normalize_samples(pixel_type, raw, static_cast<std::size_t>(frame_read_count), cal,
                                corrected_plane);
}

// The planes a run's kernels read, for conditioned dark and direct planes.
struct planes {
  std::vector<float> reciprocal;
  calibration cal;
  planes(const std::uint16_t* dark, const std::uint16_t* direct, std::size_t n)
      : reciprocal(n), cal{dark, direct, reciprocal.data()} {
    reciprocal_plane(dark, direct, reciprocal.data(), static_cast<std::int64_t>(n));
  }
  planes(const std::vector<std::uint16_t>& dark, const std::vector<std::uint16_t>& direct)
      : planes(dark.data(), direct.data(), dark.size()) {}
};

struct pixel_case {
  std::uint16_t dark, direct, sample, expected;
  const char* why;
};

constexpr pixel_case k_pixel_cases[] = {
    {100, 1100, 100, 0, "sample at the dark level"},
    {100, 1100, 1100, 30000, "sample at the direct level"},
    {100, 1100, 600, 15000, "linear in between"},
    {100, 124, 113, 16249, "quotient rounded to double before scaling"},
    {100, 112, 113, 32499, "13/12 rounded before scaling"},
    {100, 107, 99, 61251, "negative result truncates toward zero, stored modulo 65536"},
    {100, 1100, 90, 65236, "-300 is not clamped"},
    {100, 1100, 2100, 60000, "above 30000 is not clamped"},
    {0, 3, 9, 24464, "90000 stored modulo 65536"},
    {0, 1875, 4096, 0, "exactly 65536 stored as 0"},
    {0, 1, 65535, 35536, "largest magnitude fits 32 bits"},
    {500, 500, 500, 0, "zero denominator, 0/0"},
    {500, 500, 600, 0, "zero denominator, positive numerator"},
    {500, 500, 400, 0, "zero denominator, negative numerator"},
    {1010, 1000, 1000, 30000, "conditioned pixel at the direct level"},
    {1010, 1000, 1010, 0, "conditioned pixel at the dark level, negative zero"},
    {1010, 1000, 0, 15344, "conditioned pixel, 3030000 modulo 65536"},
    {4, 65530, 65531, 30000, "dark 65535 over direct 65530, conditioned with wrap to 4"},
};

TEST(Normalize, PixelRuleGivesTheDefinedResults) {
  for (const pixel_case& c : k_pixel_cases) {
    EXPECT_EQ(normalize_pixel(c.sample, c.dark, c.direct), c.expected) << c.why;
  }
}

TEST(Normalize, ConditioningRaisesOnlyDarkSamplesAboveDirect) {
  struct condition_case {
    std::uint16_t dark, direct, expected;
  };
  constexpr condition_case cases[] = {{1200, 1000, 1010}, {1005, 1000, 1010},
                                      {1000, 1000, 1000}, {900, 1000, 900},
                                      {65535, 65530, 4},  {65535, 65525, 65535}};
  std::vector<std::uint16_t> dark, direct;
  for (const auto& c : cases) {
    dark.push_back(c.dark);
    direct.push_back(c.direct);
  }
  const std::vector<std::uint16_t> untouched = dark;
  condition_dark_plane(dark.data(), direct.data(), 0);
  condition_dark_plane(dark.data(), direct.data(), -5);
  EXPECT_EQ(dark, untouched);
  condition_dark_plane(dark.data(), direct.data(), static_cast<std::int64_t>(dark.size()));
  for (std::size_t i = 0; i < dark.size(); ++i) EXPECT_EQ(dark[i], cases[i].expected) << i;
}

TEST(Normalize, PackedFrameIsUnpackedAndNormalisedPixelByPixel) {
  const unsigned char packed[] = {0xAB, 0xCD, 0xEF};
  const std::uint16_t dark[2] = {0, 0};
  const std::uint16_t direct[2] = {4095, 4095};
  std::uint16_t out[3] = {1, 1, 0xBEEF};
  normalize_frame(6, nullptr, packed, 3, planes(dark, direct, 2).cal, out);
  EXPECT_EQ(out[0], 20131);  // 0xABC = 2748
  EXPECT_EQ(out[1], 26131);  // 0xDEF = 3567
  EXPECT_EQ(out[2], 0xBEEF);
}

TEST(Normalize, FrameWritesExactlyItsPixelsAndNothingForOtherTypes) {
  const std::uint16_t dark[8] = {};
  const std::uint16_t direct[8] = {10, 10, 10, 10, 10, 10, 10, 10};
  const std::uint16_t samples16[8] = {5, 5, 5, 5, 5, 5, 5, 5};
  // 2 x 2 packed pixels are 6 bytes; an odd count (3 pixels) is 4 bytes, the last nibble missing.
  const unsigned char packed[6] = {0x00, 0x10, 0x02, 0x00, 0x30, 0x04};
  struct frame_case {
    std::int16_t pixel_type;
    std::int32_t count;
    std::vector<std::uint16_t> expected;
  };
  const frame_case cases[] = {
      {2, 3, {15000, 15000, 15000}},
      {6, 6, {3000, 6000, 9000, 12000}},  // values 1, 2, 3, 4
      {6, 4, {3000, 6000, 0}},            // third pixel 0x00 and a missing low nibble, taken as 0
      {2, 0, {}},
      {6, -3, {}},
      {5, 8, {}},
  };
  for (const frame_case& c : cases) {
    std::vector<std::uint16_t> out(8, 0xBEEF);
    normalize_frame(c.pixel_type, samples16, packed, c.count, planes(dark, direct, 8).cal,
                    out.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint16_t want = i < c.expected.size() ? c.expected[i] : 0xBEEF;
      EXPECT_EQ(out[i], want) << "type " << c.pixel_type << " count " << c.count << " pixel " << i;
    }
  }
}

// Every vector path this build holds, by name, from the kernel table; paths the CPU lacks are
// skipped with a message.
std::vector<const kernel_set*> vector_paths() {
  std::vector<const kernel_set*> paths;
  for (const kernel_set& k : all_kernels()) {
    if (&k != &scalar_kernels()) paths.push_back(&k);
  }
  return paths;
}

class NormalizePath : public testing::TestWithParam<const kernel_set*> {
 protected:
  void SetUp() override {
    kernels_ = GetParam();
    if (!runs_here(*kernels_)) {
      GTEST_SKIP() << "this CPU lacks what " << kernels_->name << " needs; path not tested";
    }
  }
  const kernel_set* kernels_ = nullptr;
};

std::vector<std::uint16_t> scalar16(const std::vector<std::uint16_t>& s,
                                    const std::vector<std::uint16_t>& d,
                                    const std::vector<std::uint16_t>& r) {
  std::vector<std::uint16_t> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = normalize_pixel(s[i], d[i], r[i]);
  return out;
}

TEST_P(NormalizePath, EverySampleValueMatchesTheReferenceForChosenCalibrationPairs) {
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {
      {0, 0},    {500, 500}, {100, 1100}, {100, 124},     {1010, 1000},   {4, 65530},
      {0, 1},    {0, 65535}, {65535, 0},  {65535, 65535}, {65534, 65535}, {30000, 29990},
      {7, 4095}, {4095, 7},  {1, 3},      {12345, 54321}};
  std::vector<std::uint16_t> s(65536);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i);
  for (const auto& [dark, direct] : pairs) {
    const std::vector<std::uint16_t> d(s.size(), dark), r(s.size(), direct);
    std::vector<std::uint16_t> out(s.size());
    kernels_->normalize16(s.data(), planes(d, r).cal, out.data(), s.size());
    EXPECT_EQ(out, scalar16(s, d, r)) << "dark " << dark << " direct " << direct;
  }
}

TEST_P(NormalizePath, RandomPlanesOfEveryLengthAroundTheVectorWidthsMatchTheReference) {
  std::mt19937 rng(20261216);
  for (std::size_t n = 0; n <= 140; ++n) {
    std::vector<std::uint16_t> s(n), d(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = static_cast<std::uint16_t>(rng());
      d[i] = static_cast<std::uint16_t>(rng() % 4 == 0 ? s[i] : rng());
      r[i] = static_cast<std::uint16_t>(rng() % 8 == 0 ? d[i] : rng());
    }
    condition_dark_plane(d.data(), r.data(), static_cast<std::int64_t>(n));
    // Guard lanes after the end catch a store past the pixel count.
    std::vector<std::uint16_t> out(n + 32, 0xBEEF);
    kernels_->normalize16(s.data(), planes(d, r).cal, out.data(), n);
    const std::vector<std::uint16_t> want = scalar16(s, d, r);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "length " << n;
    for (std::size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xBEEF) << "length " << n;
  }
}

TEST_P(NormalizePath, PackedFramesOfEveryByteCountMatchTheReference) {
  std::mt19937 rng(7);
  for (std::size_t bytes = 0; bytes <= 200; ++bytes) {
    // An exactly sized buffer: reading past it shows under the address sanitizer.
    std::vector<unsigned char> packed(bytes);
    for (auto& b : packed) b = static_cast<unsigned char>(rng());
    const std::size_t pixels = packed_pixel_count(bytes);
    std::vector<std::uint16_t> d(pixels), r(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      d[i] = static_cast<std::uint16_t>(rng() % 600);
      r[i] = static_cast<std::uint16_t>(rng() % 5000);
    }
    condition_dark_plane(d.data(), r.data(), static_cast<std::int64_t>(pixels));
    std::vector<std::uint16_t> want(pixels + 8, 0xBEEF), got(pixels + 8, 0xBEEF);
    const planes p(d, r);
    scalar::normalize12(packed.data(), p.cal, want.data(), bytes);
    kernels_->normalize12(packed.data(), p.cal, got.data(), bytes);
    ASSERT_EQ(got, want) << "bytes " << bytes;
  }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NormalizePath);  // a build with no vector path
INSTANTIATE_TEST_SUITE_P(Paths, NormalizePath, testing::ValuesIn(vector_paths()),
                         [](const testing::TestParamInfo<const kernel_set*>& param_info) {
                           return std::string(param_info.param->name);
                         });

TEST(Normalize, SelectionTakesTheFirstSupportedEntryAndEndsWithTheScalarPath) {
  const auto kernels = all_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(&kernels.back(), &scalar_kernels());
  EXPECT_STREQ(scalar_kernels().name, "scalar");
  EXPECT_TRUE(scalar_kernels().runs_on(cpu_features{}));
  // This CPU's choice: the first entry for its instruction sets, of the kind its divider favours.
  const kernel_set& chosen = select_kernels();
  EXPECT_TRUE(runs_here(chosen));
  cpu_features cpu = detect_cpu_features();
  cpu.fast_division = false;
  const kernel_set& for_slow_division = select_kernels(cpu);
  cpu.fast_division = true;
  const kernel_set& for_fast_division = select_kernels(cpu);
  EXPECT_TRUE(&chosen == &for_slow_division || &chosen == &for_fast_division) << chosen.name;
  EXPECT_EQ(reciprocals_needed(), chosen.reads_reciprocals());
}

// The kind of kernel (division or reciprocal) follows the CPU's vendor: AMD's dividers are the
// faster, everyone else's the slower.
TEST(Normalize, DivisionKindFollowsTheVendor) {
  EXPECT_TRUE(correction::divides_fast("AuthenticAMD"));
  for (const char* other : {"GenuineIntel", "HygonGenuine", "CentaurHauls", "AuthenticAM", ""}) {
    EXPECT_FALSE(correction::divides_fast(other)) << other;
  }
#if !defined(__x86_64__) || defined(DRALVEX_SCALAR_ONLY)
  EXPECT_FALSE(correction::detect_cpu_features().fast_division);
#endif
}

// CPUs this machine is not: each must get an entry it can run, and the best of those.
TEST(Normalize, SelectionFitsEveryKindOfCpu) {
#if defined(__x86_64__) && !defined(DRALVEX_SCALAR_ONLY)
  struct cpu_case {
    const char* what;
    cpu_features cpu;
    const char* expected;
  };
  const cpu_case cases[] = {
      {"no vector extension", {}, "scalar"},
      {"AVX2 without FMA3", {true, false, false, false, false}, "avx2_div"},
      {"AVX2 with FMA3, slow division", {true, true, false, false, false}, "avx2_rcp"},
      {"AVX2 with FMA3, fast division", {true, true, false, false, true}, "avx2_div"},
      {"AVX-512 without VBMI (Skylake)", {true, true, true, false, false}, "avx512_rcp"},
      {"AVX-512 without VBMI, fast division", {true, true, true, false, true}, "avx512_div"},
      {"AVX-512 with VBMI", {true, true, true, true, false}, "avx512vbmi_rcp"},
      {"VBMI without the rest of AVX-512", {true, true, false, true, false}, "avx2_rcp"},
      {"AVX-512 with VBMI, fast division (Zen 4)",
       {true, true, true, true, true},
       "avx512vbmi_div"},
  };
  for (const cpu_case& c : cases) {
    EXPECT_STREQ(select_kernels(c.cpu).name, c.expected) << c.what;
  }
#elif defined(__aarch64__) && !defined(DRALVEX_SCALAR_ONLY)
  EXPECT_STREQ(select_kernels(cpu_features{}).name, "neon_rcp");
#else
  EXPECT_STREQ(select_kernels(cpu_features{}).name, "scalar");
#endif
}

// Every (sample, direct) pair with dark 0: by the symmetry of the rule under sign changes this
// covers every reachable (numerator, denominator) pair, about 4.3e9 pixels, on every path this CPU
// runs. Under emulation the build sweeps every DRALVEX_SWEEP_STRIDE-th direct value with every
// sample.
TEST_P(NormalizePath, EveryNumeratorAndDenominatorMatchesTheReference) {
#ifdef DRALVEX_SANITIZED_BUILD
  GTEST_SKIP() << "full sweep runs in the optimised build only";
#endif
#ifndef DRALVEX_SWEEP_STRIDE
#define DRALVEX_SWEEP_STRIDE 1
#endif
  constexpr std::uint32_t stride = DRALVEX_SWEEP_STRIDE;
  if (stride > 1) std::printf("sweeping every %u-th direct value\n", stride);
  std::vector<std::uint16_t> s(65536), d(65536, 0), r(65536), out(65536), want(65536);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i);
  for (std::uint32_t direct = 0; direct <= 65535; direct += stride) {
    std::fill(r.begin(), r.end(), static_cast<std::uint16_t>(direct));
    const planes p(d, r);
    kernels_->normalize16(s.data(), p.cal, out.data(), s.size());
    scalar::normalize16(s.data(), p.cal, want.data(), s.size());
    if (std::memcmp(out.data(), want.data(), 2 * out.size()) != 0) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], want[i]) << kernels_->name << " sample " << i << " direct " << direct;
      }
    }
  }
}

}  // namespace

namespace {

// The driver normalises frames in pieces as they are read, an even number of pixels at a time;
// the pieces must add up to the whole frame, also for packed frames whose last group is short.
TEST(Normalize, FrameInPiecesEqualsTheWholeFrame) {
  std::mt19937 rng(99);
  for (const std::int16_t type : {std::int16_t{2}, std::int16_t{6}}) {
    for (const std::size_t pixels :
         {std::size_t{1}, std::size_t{101}, std::size_t{4096}, std::size_t{4097}}) {
      const auto count = static_cast<std::int32_t>(type == 2 ? pixels : packed12_bytes(pixels));
      std::vector<std::uint16_t> samples(pixels), dark(pixels), direct(pixels);
      std::vector<unsigned char> packed(static_cast<std::size_t>(count));
      for (auto& v : samples) v = static_cast<std::uint16_t>(rng());
      for (auto& v : packed) v = static_cast<unsigned char>(rng());
      for (auto& v : dark) v = static_cast<std::uint16_t>(rng() % 300);
      for (auto& v : direct) v = static_cast<std::uint16_t>(rng() % 5000);
      std::vector<std::uint16_t> whole(pixels + 4, 0xBEEF), pieces(pixels + 4, 0xBEEF);
      const planes p(dark, direct);
      normalize_frame(type, samples.data(), packed.data(), count, p.cal, whole.data());
      const std::size_t piece = 1000;  // pixels; 1500 packed bytes
      for (std::size_t first = 0; first < pixels; first += piece) {
        const std::size_t n = std::min(piece, pixels - first);
        const std::size_t items = type == 2 ? n : packed12_bytes(first + n) - packed12_bytes(first);
        const void* raw = type == 2
                              ? static_cast<const void*>(samples.data() + first)
                              : static_cast<const void*>(packed.data() + packed12_bytes(first));
        normalize_samples(type, raw, items, p.cal.from(first), pieces.data() + first);
      }
      EXPECT_EQ(pieces, whole) << "type " << type << ", " << pixels << " pixels";
    }
  }
}

}  // namespace
