// The time dralvex-batch takes to check a campaign's sequences before the first conversion: the
// refusal of two sequences for one directory, over 10^3, 10^4 and 10^5 names, with the POSIX rule
// (names compared as they are) and a Windows-like one (trailing dots and blanks dropped, case
// ignored, names keyed by their capitals). Google Benchmark fits the times to n log n (`BigO`):
// a small `RMS` says they grow no faster. And the refusal of an input at a name the batch writes,
// over the same counts of sequences that exist (empty files in a temporary directory), each
// looked at by the system: linear in the names.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "batch/batch_plan.h"
#include "common/identity.h"
#include "common/names.h"
#include "common/processes.h"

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

void BM_inputs_by_identity(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("checks_bench." + std::to_string(platform::process_id()));
  fs::create_directories(dir);
  batch::options o;
  o.out_dir = (dir / "out").string();
  o.dark = (dir / "dark.img").string();
  o.direct = (dir / "direct.img").string();
  for (const std::string& name : {o.dark, o.direct}) std::fclose(std::fopen(name.c_str(), "wb"));
  for (std::int64_t k = 0; k < state.range(0); ++k) {
    o.sequences.push_back((dir / ("run " + std::to_string(k) + ".his")).string());
    std::fclose(std::fopen(o.sequences.back().c_str(), "wb"));
  }
  const auto identity = [](const std::string& path, bool follow) {
    platform::file_kind kind = platform::file_kind::other;
    platform::file_identity id;
    if (!platform::look_at(path.c_str(), follow, kind, id)) return std::string();
    return std::to_string(id.device) + ":" + std::to_string(id.inode);
  };
  for (auto _ : state) benchmark::DoNotOptimize(batch::input_refusal(o, identity));
  state.SetComplexityN(state.range(0));
  fs::remove_all(dir);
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
BENCHMARK(BM_inputs_by_identity)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_MAIN();
