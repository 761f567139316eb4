// The time dralvex-batch takes to check a campaign's sequences before the first conversion: the
// refusal of two sequences for one directory, over 10^3, 10^4 and 10^5 names, with the POSIX rule
// (names compared as they are) and a Windows-like one (trailing dots and blanks dropped, case
// ignored, names keyed by their capitals). Google Benchmark fits the times to n log n (`BigO`):
// a small `RMS` says they grow no faster. And the refusal of an input at a name the batch writes,
// over the same counts of sequences that exist (empty files in a temporary directory), each
// looked at by the system: linear in the names. And a resume of that many converted sequences
// whose numbers are as their markers say on a file system that keeps them: every marker judged
// against its inputs and its files (four frames and the log), no byte read (the counter
// `bytes_read` stays 0), linear in the sequences.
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

void BM_resume_with_numbers_unchanged(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string dark = "size 2097216 modified 1765432100.5 changed 1765432100.5 file 8:11",
                    direct = "size 2097216 modified 1765432101.5 changed 1765432101.5 file 8:12";
  const std::vector<batch::output_file> outputs{
      {"dralvex.log", "size 900 modified 1765432200.1 changed 1765432200.1 file 8:20", "h0"},
      {"a1.tif", "size 2097400 modified 1765432200.2 changed 1765432200.2 file 8:21", "h1"},
      {"a2.tif", "size 2097400 modified 1765432200.3 changed 1765432200.3 file 8:22", "h2"},
      {"a3.tif", "size 2097400 modified 1765432200.4 changed 1765432200.4 file 8:23", "h3"},
      {"a4.tif", "size 2097400 modified 1765432200.5 changed 1765432200.5 file 8:24", "h4"}};
  std::vector<std::string> markers, inputs;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string path = "/data/campaign 7/run " + std::to_string(k) + ".his";
    const std::string seq = "size 8389000 modified 1765432000." + std::to_string(k) +
                            " changed 1765432000." + std::to_string(k) +
                            " file 8:" + std::to_string(1000 + k);
    inputs.push_back(batch::marker_text("1.0.0", path, seq, dark, direct));
    markers.push_back(batch::marker_with_outputs(
        batch::marker_text("1.0.0", path, batch::with_bytes(seq, "hs"),
                           batch::with_bytes(dark, "hd"), batch::with_bytes(direct, "hi")),
        outputs));
  }
  std::size_t read = 0;
  batch::marker_files files;
  files.identity = [&](const std::string& name) {
    for (const batch::output_file& f : outputs) {
      if (f.name == name) return f.identity;
    }
    return std::string();
  };
  files.bytes = [&](const std::string&) {
    ++read;
    return std::string("h");
  };
  files.input_bytes = [&](std::size_t) {
    ++read;
    return std::string("h");
  };
  files.keeps_numbers = [](std::size_t) { return true; };
  for (auto _ : state) {
    for (std::size_t k = 0; k < n; ++k) {
      benchmark::DoNotOptimize(batch::judge_marker(markers[k], inputs[k], files));
    }
  }
  state.counters["bytes_read"] = static_cast<double>(read);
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
BENCHMARK(BM_resume_with_numbers_unchanged)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_inputs_by_identity)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_MAIN();
