// The time dralvex-batch takes to check a campaign's sequences before the first conversion: the
// refusal of two sequences for one directory, over 10^3, 10^4 and 10^5 names, with the POSIX rule
// (names compared as they are) and a Windows-like one (trailing dots and blanks dropped, case
// ignored, names keyed by their capitals). Google Benchmark fits the times to n log n (`BigO`):
// a small `RMS` says they grow no faster.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "batch/batch_plan.h"
#include "common/names.h"

namespace {

batch::options campaign(std::size_t n) {
  batch::options o;
  for (std::size_t k = 0; k < n; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "/data/campaign 7/run %06zu of the day.his", k);
    o.sequences.push_back(name);
  }
  return o;
}

std::string folded(std::string name, int (*to)(int)) {
  for (char& c : name) c = static_cast<char>(to(static_cast<unsigned char>(c)));
  return name;
}

void BM_checks_posix(benchmark::State& state) {
  const batch::options o = campaign(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        batch::refusal(o, platform::stored_name, platform::same_name, platform::name_key));
  }
  state.SetComplexityN(state.range(0));
}

void BM_checks_windows_like(benchmark::State& state) {
  const batch::options o = campaign(static_cast<std::size_t>(state.range(0)));
  const auto stored = [](std::string n) {
    while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.pop_back();
    return n;
  };
  const auto same = [](const std::string& a, const std::string& b) {
    return folded(a, ::toupper) == folded(b, ::toupper);
  };
  const auto key = [](const std::string& n) { return folded(n, ::toupper); };
  for (auto _ : state) benchmark::DoNotOptimize(batch::refusal(o, stored, same, key));
  state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_checks_posix)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_checks_windows_like)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK_MAIN();
