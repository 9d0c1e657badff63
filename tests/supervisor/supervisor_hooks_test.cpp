#include "supervisor_fixture.h"

namespace quarn::supervisor::testing {
namespace supervisor_hooks_test {

using Hooks = SupervisorTest;

enum class Op { EnsureClaude, RemoveClaude, EnsureConfigured };

struct HookCase {
  const char* name;
  Op op;
  std::optional<std::string> antigravity_protocol;  // configures an antigravity worker
  bool claude_worker = false;
  bool with_home = true;
  bool with_bridge = true;
  std::expected<bool, ClaudeSettingsError> claude = false;
  bool claude_removal = true;
  std::expected<bool, HookConfigError> antigravity = true;
  std::expected<void, HookConfigError> commit = {};
  std::string answer;                 // "ok", "true", "false" or the error text
  std::vector<std::string> calls;     // first word of each installer call
  std::optional<std::string> logged;  // "category/level" for claude_code
};

std::string run(BridgeSupervisor& supervisor, Op op) {
  std::expected<void, std::string> result;
  switch (op) {
    case Op::RemoveClaude:
      return supervisor.remove_claude_hooks() ? "true" : "false";
    case Op::EnsureClaude:
      result = supervisor.ensure_claude_hooks();
      break;
    case Op::EnsureConfigured:
      result = supervisor.ensure_configured_hooks();
      break;
  }
  return result ? "ok" : result.error();
}

TEST_F(Hooks, DecisionTable) {
  const auto installed = std::string(runtime::sanitize_category("claude_hooks_installed"));
  const auto unavailable = std::string(runtime::sanitize_category("claude_hooks_unavailable"));
  const std::vector<HookCase> cases = {
      {.name = "claude: no worker, no home",
       .op = Op::EnsureClaude,
       .with_home = false,
       .answer = "ok"},
      {.name = "claude: no bridge",
       .op = Op::EnsureClaude,
       .claude_worker = true,
       .with_bridge = false,
       .answer = "Antigravity Hooks runtime is unavailable"},
      {.name = "claude: no home",
       .op = Op::EnsureClaude,
       .claude_worker = true,
       .with_home = false,
       .answer = "Antigravity Hooks runtime is unavailable"},
      {.name = "claude: changed",
       .op = Op::EnsureClaude,
       .claude_worker = true,
       .claude = true,
       .answer = "ok",
       .calls = {"ensure_claude"},
       .logged = installed + "/info"},
      {.name = "claude: unchanged",
       .op = Op::EnsureClaude,
       .claude_worker = true,
       .answer = "ok",
       .calls = {"ensure_claude"}},
      {.name = "claude: unavailable",
       .op = Op::EnsureClaude,
       .claude_worker = true,
       .claude = std::unexpected(ClaudeSettingsError::Unavailable),
       .answer = "Claude Code settings are unavailable",
       .calls = {"ensure_claude"},
       .logged = unavailable + "/error"},
      {.name = "claude: not JSON",
       .op = Op::EnsureClaude,
       .claude_worker = true,
       .claude = std::unexpected(ClaudeSettingsError::NotValidJson),
       .answer = "Claude Code settings are not valid JSON",
       .calls = {"ensure_claude"},
       .logged = unavailable + "/error"},
      {.name = "claude: unsafe path",
       .op = Op::EnsureClaude,
       .claude_worker = true,
       .claude = std::unexpected(ClaudeSettingsError::UnsafePath),
       .answer = "Claude Code settings use an unsafe path",
       .calls = {"ensure_claude"},
       .logged = unavailable + "/error"},
      {.name = "remove: no home", .op = Op::RemoveClaude, .with_home = false, .answer = "true"},
      {.name = "remove: done without worker",
       .op = Op::RemoveClaude,
       .with_bridge = false,
       .answer = "true",
       .calls = {"remove_claude"}},
      {.name = "remove: failed",
       .op = Op::RemoveClaude,
       .claude_removal = false,
       .answer = "false",
       .calls = {"remove_claude"}},
      {.name = "antigravity: no worker", .op = Op::EnsureConfigured, .answer = "ok"},
      {.name = "antigravity: sidecar protocol",
       .op = Op::EnsureConfigured,
       .antigravity_protocol = "antigravity_sidecar",
       .with_home = false,
       .answer = "ok"},
      {.name = "antigravity: no home",
       .op = Op::EnsureConfigured,
       .antigravity_protocol = "antigravity_hooks",
       .with_home = false,
       .answer = "Antigravity Hooks runtime is unavailable"},
      {.name = "antigravity: no bridge",
       .op = Op::EnsureConfigured,
       .antigravity_protocol = "antigravity_hooks",
       .with_bridge = false,
       .answer = "Antigravity Hooks runtime is unavailable"},
      {.name = "antigravity: nothing to do",
       .op = Op::EnsureConfigured,
       .antigravity_protocol = "antigravity_hooks",
       .antigravity = false,
       .answer = "ok",
       .calls = {"ensure_antigravity"}},
      {.name = "antigravity: installed",
       .op = Op::EnsureConfigured,
       .antigravity_protocol = "antigravity_hooks",
       .answer = "ok",
       .calls = {"ensure_antigravity", "commit"}},
      {.name = "antigravity: commit fails",
       .op = Op::EnsureConfigured,
       .antigravity_protocol = "antigravity_hooks",
       .commit = std::unexpected(HookConfigError::Unavailable),
       .answer = "ok",
       .calls = {"ensure_antigravity", "commit"}},
      {.name = "antigravity: configuration error",
       .op = Op::EnsureConfigured,
       .antigravity_protocol = "antigravity_hooks",
       .antigravity = std::unexpected(HookConfigError::NotAnObject),
       .answer = "Antigravity Hooks configuration is not a JSON object",
       .calls = {"ensure_antigravity"}},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::RuntimeConfiguration configuration;
    configuration.folders_unified = true;
    if (c.claude_worker) {
      configuration.workers.emplace(HarnessKind::ClaudeCode, worker_of(HarnessKind::ClaudeCode));
    }
    if (c.antigravity_protocol) {
      auto worker = worker_of(HarnessKind::Antigravity);
      worker.adapter_protocol = *c.antigravity_protocol;
      configuration.workers.emplace(HarnessKind::Antigravity, worker);
    }
    save(configuration);
    home = c.with_home ? std::optional<std::string>(scratch / "home") : std::nullopt;
    bridge = c.with_bridge ? std::optional<std::string>("/opt/quarn/quarn-bridge") : std::nullopt;
    harness->claude_result = c.claude;
    harness->claude_removal = c.claude_removal;
    harness->antigravity_result = c.antigravity;
    harness->commit_result = c.commit;
    harness->calls.clear();
    auto supervisor = make();
    ASSERT_TRUE(supervisor);
    const std::size_t logged_before = log->recent().size();

    EXPECT_EQ(run(*supervisor, c.op), c.answer);
    std::vector<std::string> calls;
    for (const std::string& call : harness->calls) calls.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(calls, c.calls);
    const auto entries = log->recent();
    if (c.logged) {
      ASSERT_EQ(entries.size(), logged_before + 1);
      EXPECT_EQ(entries.back().category + "/" + entries.back().level, *c.logged);
      EXPECT_EQ(entries.back().harness_kind, HarnessKind::ClaudeCode);
    } else {
      EXPECT_EQ(entries.size(), logged_before);
    }
  }
}

TEST_F(Hooks, InstallersGetHomeAndBridge) {
  runtime::RuntimeConfiguration configuration;
  configuration.workers.emplace(HarnessKind::ClaudeCode, worker_of(HarnessKind::ClaudeCode));
  save(configuration);
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  ASSERT_TRUE(supervisor->ensure_claude_hooks().has_value());
  EXPECT_EQ(harness->calls.back(), "ensure_claude " + *home + " /opt/quarn/quarn-bridge");
}

TEST_F(Hooks, Accessors) {
  runtime::RuntimeConfiguration configuration;
  auto codex = worker_of(HarnessKind::Codex, "w-codex");
  codex.codex_home = scratch / "gone";  // answered as stored, although it does not exist
  configuration.workers.emplace(HarnessKind::Codex, codex);
  configuration.workers.emplace(HarnessKind::Grok, worker_of(HarnessKind::Grok, "w-grok"));
  runtime::LocalMcpConfiguration server;
  server.server_id = "srv";
  server.name = "Files";
  configuration.local_mcp_servers.emplace("srv", server);
  save(configuration);
  auto supervisor = make();
  ASSERT_TRUE(supervisor);

  EXPECT_EQ(supervisor->configured_workers(), 2u);
  EXPECT_EQ(supervisor->configured_mcp_servers(), 1u);
  EXPECT_EQ(supervisor->worker_configuration(HarnessKind::Grok)->worker_id, "w-grok");
  EXPECT_FALSE(supervisor->worker_configuration(HarnessKind::Custom).has_value());
  EXPECT_EQ(supervisor->local_mcp_configuration("srv"), server);
  EXPECT_FALSE(supervisor->local_mcp_configuration("SRV").has_value());
  EXPECT_EQ(supervisor->configured_codex_home(), scratch / "gone");

  // Copies: changing one does not change the configuration.
  supervisor->worker_configuration(HarnessKind::Grok)->worker_id = "changed";
  EXPECT_EQ(supervisor->worker_configuration(HarnessKind::Grok)->worker_id, "w-grok");

  EXPECT_FALSE(supervisor->selected_codex_home().has_value());
  supervisor->select_codex_home("/home/u/.codex");
  EXPECT_EQ(supervisor->selected_codex_home(), "/home/u/.codex");
  supervisor->select_codex_home(std::nullopt);
  EXPECT_FALSE(supervisor->selected_codex_home().has_value());

  supervisor->configuration.lock()->workers.erase(HarnessKind::Codex);
  EXPECT_FALSE(supervisor->configured_codex_home().has_value());
}

}  // namespace supervisor_hooks_test
}  // namespace quarn::supervisor::testing
