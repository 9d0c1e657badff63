#include "harness/bridge_requests.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/json/json.h"
#include "fake_sidecar.h"
#include "harness/quarn_integration.h"
#include "scratch_dir.h"

namespace quarn::harness {
namespace {

using namespace std::chrono_literals;
using runtime::HarnessKind;

class BridgeRequestTest : public ::testing::Test {
 protected:
  quarn::testing::ScratchDir scratch;
  FakeSidecar sidecar{scratch, "app"};

  std::expected<std::string, std::string> request(std::string_view body, std::size_t limit = 16,
                                                  std::chrono::nanoseconds time_out = 10s) {
    return run_bridge_request(sidecar.executable(), "--list-cli-mcp", body, limit, time_out);
  }
};

TEST_F(BridgeRequestTest, FrameTable) {
  const struct {
    const char* name;
    std::string scenario;
    std::expected<std::string, std::string> result;
  } rows[] = {
      {"exactly the limit", "out 0123456789abcdef\n", "0123456789abcdef"},
      {"one byte more", "out 0123456789abcdefX\nwait_file never\n",
       std::unexpected(std::string("Quarn Bridge local response is too large"))},
      {"valid output then exit 1", "out {}\nexit 1\n",
       std::unexpected(std::string("Quarn Bridge local request failed"))},
      {"empty output", "", std::string()},
      {"a log line first", "out log\\n{}\n", "log\n{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sidecar.scenario(row.scenario);
    EXPECT_EQ(request("{\"a\":1}"), row.result);
    const pid_t pid = sidecar.pids().back();
    EXPECT_EQ(sidecar.stdin_of(pid), "{\"a\":1}\n");
    EXPECT_FALSE(alive(pid)) << "the sidecar is gone, and reaped";
  }
}

TEST_F(BridgeRequestTest, AnOpenOutputTimesOutAndTheSidecarIsKilled) {
  sidecar.scenario("wait_file never\n");
  // Long enough for a sanitized sidecar on a busy machine to start and read its line.
  EXPECT_EQ(request("", 16, 3s),
            std::unexpected(std::string("Quarn Bridge local request timed out")));
  ASSERT_FALSE(sidecar.pids().empty()) << "the sidecar never started";
  const pid_t pid = sidecar.pids().back();
  EXPECT_EQ(sidecar.stdin_of(pid), "\n") << "a zero-byte request still sends its line feed";
  EXPECT_FALSE(alive(pid));
}

TEST_F(BridgeRequestTest, AStandardErrorFloodBlocksNothing) {
  sidecar.scenario("err_bytes 10485760\nout done\n");
  EXPECT_EQ(request("{}"), "done");
}

TEST_F(BridgeRequestTest, TwoRequestsAtOnceFinishAtTheirOwnPace) {
  FakeSidecar slow(scratch, "slow");
  slow.scenario("wait_file go\nout slow\n");
  sidecar.scenario("out fast\n");
  auto slow_reply = std::async(std::launch::async, [&] {
    return run_bridge_request(slow.executable(), "--list-cli-mcp", "{}", 16, 20s);
  });
  // The fast one is answered while the slow one still runs: no pipe end of one child is held
  // by the other.
  EXPECT_EQ(request("{}"), "fast");
  EXPECT_EQ(slow_reply.wait_for(0s), std::future_status::timeout);
  std::ofstream(slow.dir() + "/go") << "";
  EXPECT_EQ(slow_reply.get(), "slow");
}

TEST_F(BridgeRequestTest, AMissingOrNonExecutableSidecarStartsNothing) {
  const std::string dir = scratch.dir("bundle");
  EXPECT_EQ(bundled_bridge_executable(dir),
            std::unexpected(std::string("Quarn Bridge executable is unavailable")));
  const std::string plain = scratch.file("bundle/quarn-bridge", "#!/bin/sh\necho started\n");
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(bundled_bridge_executable(dir),
            std::unexpected(std::string("Quarn Bridge executable is unavailable")));
  ::chmod(plain.c_str(), 0755);
  EXPECT_EQ(bundled_bridge_executable(dir), plain);
  // The test binary has no quarn-bridge beside it.
  EXPECT_EQ(run_bundled_bridge_request("--list-cli-mcp", "{}", 16, 1s),
            std::unexpected(std::string("Quarn Bridge executable is unavailable")));
}

// The real sidecar's answers in the shapes the callers read; what it finds in a harness's files
// is shown with fixture homes in the bridge's own tests. A harness without such files is asked
// here, so that nothing of the machine's home is read or changed.
TEST(RealBridge, AnswersEachFlagWithAReplyItsCallerAccepts) {
  const std::string bridge = QUARN_BRIDGE_PATH;
  auto integration =
      ensure_quarn_integration(HarnessKind::Grok, "/usr/bin/grok", "acp", false, Channel::Staging,
                               [&](std::string_view flag, std::string_view request,
                                   std::size_t limit, std::chrono::nanoseconds time_out) {
                                 return run_bridge_request(bridge, flag, request, limit, time_out);
                               });
  EXPECT_EQ(integration, (QuarnIntegrationOutput{"quarn_integration", "unsupported", std::nullopt,
                                                 expected_endpoint(Channel::Staging)}));

  auto projects = run_bridge_request(
      bridge, "--discover-projects",
      R"({"harness_kind":"grok","executable_path":"/usr/bin/grok","channel":"production"})", 65'536,
      10s);
  ASSERT_TRUE(projects) << projects.error();
  EXPECT_EQ(json::parse_strict(*projects).value(),
            json::Value::parse(R"({"type":"projects_discovered","projects":[]})"));

  auto inventory = run_bridge_request(
      bridge, "--list-cli-mcp",
      R"({"harness_kind":"grok","executable_path":"/x","codex_home":null,"cwd":"/","channel":"production"})",
      65'536, 10s);
  ASSERT_TRUE(inventory) << inventory.error();
  const json::Value listed = json::parse_strict(*inventory).value();
  EXPECT_EQ(listed["type"], "cli_mcp_inventory");
  EXPECT_EQ(listed["cwd"], "/");
  EXPECT_LE(listed["checkedAt"].get<std::string>().size(), 64u);
  EXPECT_EQ(listed["servers"], json::Value::array());

  // A session the harness does not keep is an error, never an empty transcript.
  EXPECT_EQ(
      run_bridge_request(
          bridge, "--read-transcript",
          R"({"harness_kind":"grok","executable_path":"/x","session_id":"s-1","cwd":"/w","limit":12})",
          8'388'608, 10s),
      std::unexpected(std::string("Quarn Bridge local request failed")));
  EXPECT_EQ(run_bridge_request(bridge, "--read-transcript", "not json", 100, 10s),
            std::unexpected(std::string("Quarn Bridge local request failed")));
}

TEST(QuarnIntegration, ReplyTable) {
  const std::string endpoint = expected_endpoint(Channel::Production);
  const std::string good =
      R"({"type":"quarn_integration","state":"installed","kind":"mcp","endpoint":")" + endpoint +
      "\"}";
  const struct {
    const char* name;
    std::expected<std::string, std::string> reply;
    std::optional<QuarnIntegrationOutput> accepted;  // none: the error result
  } rows[] = {
      {"accepted", good, QuarnIntegrationOutput{"quarn_integration", "installed", "mcp", endpoint}},
      {"array form", R"(["quarn_integration","present",null,")" + endpoint + "\"]",
       QuarnIntegrationOutput{"quarn_integration", "present", std::nullopt, endpoint}},
      {"extra detail, no kind",
       R"({"type":"quarn_integration","state":"present","detail":"x","endpoint":")" + endpoint +
           "\"}\n",
       QuarnIntegrationOutput{"quarn_integration", "present", std::nullopt, endpoint}},
      {"its own error state",
       R"({"type":"quarn_integration","state":"error","kind":"plugin","endpoint":")" + endpoint +
           "\"}",
       QuarnIntegrationOutput{"quarn_integration", "error", "plugin", endpoint}},
      {"another origin",
       R"({"type":"quarn_integration","state":"installed","endpoint":"https://staging.quarn.one/mcp/v2"})",
       std::nullopt},
      {"trailing slash",
       R"({"type":"quarn_integration","state":"installed","endpoint":")" + endpoint + "/\"}",
       std::nullopt},
      {"Installed",
       R"({"type":"quarn_integration","state":"Installed","endpoint":")" + endpoint + "\"}",
       std::nullopt},
      {"type case",
       R"({"type":"Quarn_Integration","state":"installed","endpoint":")" + endpoint + "\"}",
       std::nullopt},
      {"a log line first", "starting\n" + good, std::nullopt},
      {"exit 1", std::unexpected(std::string("Quarn Bridge local request failed")), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string sent;
    auto output = ensure_quarn_integration(
        HarnessKind::Opencode, "/opt/opencode", "acp", false, Channel::Production,
        [&](std::string_view flag, std::string_view request, std::size_t limit,
            std::chrono::nanoseconds time_out) {
          EXPECT_EQ(flag, "--ensure-quarn-integration");
          EXPECT_EQ(limit, 65'536u);
          EXPECT_EQ(time_out, 45s);
          sent = request;
          return row.reply;
        });
    EXPECT_EQ(
        sent,
        R"({"harness_kind":"opencode","executable_path":"/opt/opencode","channel":"production"})");
    EXPECT_EQ(output, row.accepted.value_or(QuarnIntegrationOutput{"quarn_integration", "error",
                                                                   std::nullopt, endpoint}));
  }
  EXPECT_EQ(
      json::write_compact(
          to_json(QuarnIntegrationOutput{"quarn_integration", "error", std::nullopt, endpoint}))
          .value(),
      R"({"type":"quarn_integration","state":"error","kind":null,"endpoint":")" + endpoint + "\"}");
}

TEST(QuarnIntegration, AntigravityHooksStartNothing) {
  bool ran = false;
  auto run = [&](std::string_view, std::string_view, std::size_t,
                 std::chrono::nanoseconds) -> std::expected<std::string, std::string> {
    ran = true;
    return std::string();
  };
  for (const bool present : {true, false}) {
    auto output = ensure_quarn_integration(HarnessKind::Antigravity, "/opt/ag", "antigravity_hooks",
                                           present, Channel::Production, run);
    EXPECT_EQ(output.state, present ? "present" : "installed");
    EXPECT_EQ(output.kind, "connector");
    EXPECT_EQ(output.endpoint, expected_endpoint(Channel::Production));
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quarn::harness
