// Side-by-side timing of the executable fingerprint and coreutils' sha256sum on one 200 MiB
// executable (the size of a large bundled harness). Build with -DCMAKE_BUILD_TYPE=Release and
// run: ./executable_sha256_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/harness_detection.h"

namespace {

constexpr std::int64_t kBytes = 200LL * 1024 * 1024;

// One file for the whole run, removed at exit.
const std::string& large_executable() {
  static const std::string path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quarn-sha-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::string dir = std::filesystem::canonical(pattern).string();
    std::string file = dir + "/tool";
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::int64_t written = 0; written < kBytes; written += 8 * (1 << 17)) {
      for (auto& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      out.write(reinterpret_cast<const char*>(block.data()), 8 * (1 << 17));
    }
    out.close();
    ::chmod(file.c_str(), 0755);
    static std::string remove_at_exit = dir;
    std::atexit([] { std::filesystem::remove_all(remove_at_exit); });
    return file;
  }();
  return path;
}

void BM_executable_sha256(benchmark::State& state) {
  const std::string& path = large_executable();
  for (auto _ : state) {
    auto digest = quarn::runtime::executable_sha256(path);
    if (!digest) state.SkipWithError("executable_sha256 failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum '" + large_executable() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

BENCHMARK(BM_executable_sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
