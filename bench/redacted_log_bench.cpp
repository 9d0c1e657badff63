// Cost of one RedactedLog::append (size lookup, open, one line, close under the log's lock),
// alone and with threads contending, and how evenly contending threads get through.
// The log lives in the directory named by QUARN_BENCH_DIR, by default on tmpfs (/dev/shm) when
// it is writable, as the target of about 20 us per append assumes; rotations at about 1 MB are
// part of the measured cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/redacted_log.h"

namespace {

namespace fs = std::filesystem;
using quarn::runtime::HarnessKind;
using quarn::runtime::RedactedLog;

// A fresh directory on tmpfs (or the usual temporary directory), removed at exit.
class BenchDir {
 public:
  BenchDir() {
    const char* chosen = std::getenv("QUARN_BENCH_DIR");
    fs::path base = chosen != nullptr && *chosen != '\0' ? fs::path(chosen)
                    : ::access("/dev/shm", W_OK) == 0    ? fs::path("/dev/shm")
                                                         : fs::temp_directory_path();
    std::string pattern = (base / "quarn-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// One log per benchmark family, shared by its threads.
RedactedLog& log_named(const char* name) {
  static std::mutex mutex;
  static std::vector<std::pair<std::string, std::unique_ptr<RedactedLog>>> logs;
  std::lock_guard lock(mutex);
  for (auto& [key, log] : logs) {
    if (key == name) return *log;
  }
  logs.emplace_back(name, std::make_unique<RedactedLog>(bench_dir().path() / name / "runtime.log"));
  return *logs.back().second;
}

void BM_Append(benchmark::State& state) {
  RedactedLog& log = log_named("append");
  for (auto _ : state) log.append(HarnessKind::ClaudeCode, "sidecar_stderr", "info");
  state.SetItemsProcessed(state.iterations());
}
// 100,000 appends in all, split between the threads.
BENCHMARK(BM_Append)->Iterations(100'000)->UseRealTime();
BENCHMARK(BM_Append)->Threads(2)->Iterations(50'000)->UseRealTime();
BENCHMARK(BM_Append)->Threads(4)->Iterations(25'000)->UseRealTime();
BENCHMARK(BM_Append)->Threads(8)->Iterations(12'500)->UseRealTime();

// An off-list category costs the same: it is only replaced by "runtime_error".
void BM_AppendOffList(benchmark::State& state) {
  RedactedLog& log = log_named("off-list");
  for (auto _ : state) log.append(std::nullopt, "some_unlisted_category", "error");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOffList)->Iterations(100'000)->UseRealTime();

// Threads append for a fixed time; "fairness" is the fewest appends of one thread divided by
// the most (1 means even shares).
void BM_Fairness(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  RedactedLog& log = log_named("fairness");
  double fairness = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::int64_t> counts(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        while (!stop.load(std::memory_order_relaxed)) {
          log.append(HarnessKind::Codex, "sidecar_stderr", "info");
          ++counts[t];
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& w : workers) w.join();
    auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
    fairness = *hi > 0 ? static_cast<double>(*lo) / static_cast<double>(*hi) : 0;
    for (auto c : counts) total += c;
  }
  state.counters["fairness"] = fairness;
  state.counters["appends"] = static_cast<double>(total);
  state.counters["us_per_append"] =
      500'000.0 / static_cast<double>(std::max<std::int64_t>(total, 1));
}
BENCHMARK(BM_Fairness)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
