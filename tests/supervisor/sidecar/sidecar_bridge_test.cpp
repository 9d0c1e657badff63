// The real quarn-bridge as the worker sidecar of the real supervisor, with a stand-in harness
// executable that counts its checks. The supervisor's restarts run in stepped virtual time; the
// sidecar checks its harness in real time, every 100 ms.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "sidecar_fixture.h"

namespace quarn::supervisor::testing {
namespace {

using namespace std::chrono_literals;

// The children of this process that run `name`.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read whole without a stream iterator, which throws when the process ends mid-read.
    const std::string stat = quarn::testing::read_text(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

// How many processes have `text` on their command line.
std::size_t processes_with(const std::string& text) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string line = quarn::testing::read_text(entry.path() / "cmdline");
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

class RealBridgeTest : public SteppedSidecarTest {
 protected:
  std::string checks;  // one line per check the stand-in answered

  RealBridgeTest() {
    std::filesystem::remove(bridge_dir + "/quarn-bridge");
    bridge = scratch.link("bridge/quarn-bridge", QUARN_BRIDGE_PATH);
    checks = scratch / "checks";
    ::setenv("QUARN_TEST_BRIDGE_PROBE_INTERVAL_MS", "100", 1);
  }
  ~RealBridgeTest() override { ::unsetenv("QUARN_TEST_BRIDGE_PROBE_INTERVAL_MS"); }

  // A Claude Code worker whose executable answers "--version" and counts it, unless the file
  // "broken" exists.
  runtime::WorkerConfiguration claude() const {
    runtime::WorkerConfiguration worker = worker_of(HarnessKind::ClaudeCode, "worker-claude");
    worker.executable_path = scratch.file("home/bin/claude",
                                          "#!/bin/sh\n"
                                          "echo \"$*\" >> '" + checks + "'\n"
                                          "[ -e '" + (scratch / "broken") + "' ] && exit 3\n"
                                          "echo '2.0.0 (Claude Code)'\n");
    ::chmod(worker.executable_path.c_str(), 0755);
    worker.executable_sha256 = *runtime::executable_sha256(worker.executable_path);
    worker.allowed_roots = {scratch.dir("project")};
    return worker;
  }
  std::size_t checks_done() const {
    std::ifstream in(checks);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line, "--version");
      ++lines;
    }
    return lines;
  }
};

TEST_F(RealBridgeTest, TheWorkerComesOnlineStaysUpAndEndsWithThePause) {
  pair({claude()});
  supervisor->launch_configured_kinds(app, std::nullopt);
  EXPECT_EQ(state(HarnessKind::ClaudeCode), "starting");
  ASSERT_TRUE(eventually([&] { return state(HarnessKind::ClaudeCode) == "online"; }))
      << state(HarnessKind::ClaudeCode);
  const std::vector<pid_t> sidecars = children_named("quarn-bridge");
  ASSERT_EQ(sidecars.size(), 1u);
  const SlotView online = *slot(HarnessKind::ClaudeCode);

  // Three intervals on, the same process is still checking its harness.
  const std::size_t seen = checks_done();
  ASSERT_TRUE(eventually([&] { return checks_done() >= seen + 3; }));
  EXPECT_EQ(children_named("quarn-bridge"), sidecars);
  const SlotView later = *slot(HarnessKind::ClaudeCode);
  EXPECT_EQ(later.state, "online");
  EXPECT_EQ(later.generation, online.generation);
  EXPECT_EQ(later.restart_attempt, 0u);
  EXPECT_FALSE(logged("sidecar_stderr/error"));
  EXPECT_FALSE(logged("sidecar_terminated/error"));

  // The pause confirms the end within its two seconds, and nothing of the worker is left.
  ASSERT_TRUE(supervisor->pause_inner(app).has_value());
  EXPECT_TRUE(children_named("quarn-bridge").empty());
  EXPECT_EQ(processes_with(scratch / "home/bin/claude"), 0u);
  EXPECT_EQ(state(HarnessKind::ClaudeCode), "paused");
}

TEST_F(RealBridgeTest, AHarnessThatFailsItsCheckIsRestartedAfterTheBackOff) {
  pair({claude()});
  supervisor->launch_configured_kinds(app, std::nullopt);
  ASSERT_TRUE(eventually([&] { return state(HarnessKind::ClaudeCode) == "online"; }));

  (void)scratch.file("broken", "");
  ASSERT_TRUE(stepped.wait_for_sleepers(1));  // the restart's sleep
  const SlotView restarting = *slot(HarnessKind::ClaudeCode);
  EXPECT_EQ(restarting.state, "restarting");
  EXPECT_EQ(restarting.restart_attempt, 1u);
  EXPECT_TRUE(logged("sidecar_stderr/error"));
  EXPECT_TRUE(logged("sidecar_terminated/error"));
  EXPECT_TRUE(children_named("quarn-bridge").empty());

  // Until the delay is over nothing is started again, however long that takes in real time.
  const std::size_t checked = checks_done();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(checks_done(), checked);
  EXPECT_TRUE(children_named("quarn-bridge").empty());

  // After it, a new sidecar checks the harness again, fails again, and waits longer.
  stepped.advance(std::chrono::milliseconds(2'000 + restarting.generation % 400));
  ASSERT_TRUE(eventually([&] { return checks_done() > checked; }));
  ASSERT_TRUE(stepped.wait_for_sleepers(1));
  ASSERT_TRUE(eventually([&] { return slot(HarnessKind::ClaudeCode)->restart_attempt == 2; }));
  EXPECT_EQ(state(HarnessKind::ClaudeCode), "restarting");

  // Mended, the next start brings it back online.
  std::filesystem::remove(scratch / "broken");
  stepped.advance(std::chrono::milliseconds(4'000 + slot(HarnessKind::ClaudeCode)->generation % 800));
  ASSERT_TRUE(eventually([&] { return state(HarnessKind::ClaudeCode) == "online"; }));
}

}  // namespace
}  // namespace quarn::supervisor::testing
