// Tests that run the fake MCP server under the real bubblewrap sandbox.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process/child_process.h"
#include "common/ids.h"
#include "mcp/mcp_process.h"
#include "platform/bubblewrap.h"
#include "runtime/local_mcp_validation.h"
#include "scratch_dir.h"

namespace quarn::mcp::testing {

using namespace std::chrono_literals;

using quarn::testing::read_text;

// Live processes whose command line holds `marker` (a zombie's command line is empty).
inline std::vector<pid_t> live_processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text("/proc/" + name + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The processes holding `marker` once a killed sandbox has been torn down: the kernel finishes
// a SIGKILLed process after the signal is sent, so the list is read again for up to five seconds.
inline std::vector<pid_t> remaining_processes_with(const std::string& marker) {
  std::vector<pid_t> found = live_processes_with(marker);
  for (int i = 0; i < 100 && !found.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    found = live_processes_with(marker);
  }
  return found;
}

inline json::Value request(std::uint64_t id, const std::string& method) {
  json::Value r = json::Value::object();
  r["id"] = id;
  r["jsonrpc"] = "2.0";
  r["method"] = method;
  r["params"] = json::Value::object();
  return r;
}

// Whether bwrap can make the sandbox's namespaces for the user this process runs as.
inline bool sandbox_namespaces_available() {
  SpawnOptions probe;
  probe.program = "/usr/bin/bwrap";
  probe.arguments = {
      "--unshare-user", "--disable-userns", "--unshare-net", "--unshare-pid", "--ro-bind", "/", "/",
      "/bin/true"};
  auto child = ChildProcess::spawn(probe);
  return child && child->wait() && child->exit_status()->success();
}

class SandboxTest : public ::testing::Test {
 protected:
  quarn::testing::ScratchDir scratch;
  std::string marker = "marker-" + uuid_v4();
  platform::BubblewrapLauncher launcher{"/usr/bin/bwrap", platform::host_sandbox_base(),
                                       QUARN_EXEC_GUARD};

  void SetUp() override {
    // The sandbox needs namespaces; a machine that cannot make them cannot run these tests.
    if (!sandbox_namespaces_available()) {
      GTEST_SKIP() << "bubblewrap cannot create namespaces on this machine";
    }
  }

  runtime::LocalMcpConfiguration configure(std::vector<std::string> args,
                                           std::vector<std::string> roots,
                                           std::string executable = QUARN_FAKE_MCP_SERVER) {
    args.push_back("--marker=" + marker);
    auto configuration = runtime::validated_local_mcp(uuid_v4(), "Fake", executable,
                                                      std::move(args), std::move(roots));
    EXPECT_TRUE(configuration.has_value());
    return configuration.value_or(runtime::LocalMcpConfiguration{});
  }

  // One exchange, so that everything the server does before serving has happened.
  void handshake(McpProcess& process) {
    ASSERT_TRUE(send(process.channel(), request(1, "echo"), 5s).has_value());
    EXPECT_EQ(response(process.channel(), 10s, 1).value_or("failed"), json::Value::object());
  }

  void expect_nothing_left(pid_t leader) {
    EXPECT_EQ(remaining_processes_with(marker), std::vector<pid_t>{});
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));  // reaped
  }
};

}  // namespace quarn::mcp::testing
