// One pass of the Antigravity session probe reader over 4,096 valid session files, beside
// `find DIR -maxdepth 1 -name '*.json' -exec cat {} +` over the same directory (the bare cost of
// finding and reading the files).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/time.h"
#include "harness/antigravity_relay.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 4096;

struct Home {
  fs::path home;
  fs::path sessions;
  std::string project;

  Home() {
    std::string pattern = (fs::temp_directory_path() / "quarn-probes-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    sessions = home / ".quarn" / "antigravity-sessions";
    fs::create_directories(sessions);
    fs::create_directories(home / "work" / "app");
    project = fs::canonical(home / "work" / "app").string();
    const std::string now = quarn::format_rfc3339(quarn::system_clock().now());
    for (int i = 0; i < kFiles; ++i) {
      const std::string id = "session-" + std::to_string(i);
      std::ofstream(sessions / (quarn::sha256_hex(id) + ".json"))
          << R"({"harness_session_id":")" << id << R"(","last_activity_at":")" << now
          << R"(","cwd":")" << project << R"(","normalized_status":"running"})";
    }
  }
  ~Home() { fs::remove_all(home); }
};

Home& fixture() {
  static Home home;
  return home;
}

void BM_ReadProbes(benchmark::State& state) {
  Home& h = fixture();
  const std::vector<std::string> roots = {fs::canonical(h.home / "work").string()};
  for (auto _ : state) {
    auto probes = quarn::harness::antigravity_relay::read_probes(
        h.home.string(), quarn::Channel::Production, roots, quarn::system_clock());
    if (probes.size() != kFiles) state.SkipWithError("not every file was read");
    benchmark::DoNotOptimize(probes);
  }
}
BENCHMARK(BM_ReadProbes)->Unit(benchmark::kMillisecond);

void BM_FindCat(benchmark::State& state) {
  Home& h = fixture();
  const std::string command =
      "find '" + h.sessions.string() + "' -maxdepth 1 -name '*.json' -exec cat {} + > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindCat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
