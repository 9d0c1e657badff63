#include "bridge/adapters/harness_adapter.h"

#include "bridge/test_hooks.h"

namespace quarn::bridge {

std::unique_ptr<HarnessAdapter> make_acp_adapter(HarnessHost& host);
std::unique_ptr<HarnessAdapter> make_claude_adapter(HarnessHost& host);
std::unique_ptr<HarnessAdapter> make_codex_adapter(HarnessHost& host);
std::unique_ptr<HarnessAdapter> make_agentapi_adapter(HarnessHost& host);

std::chrono::milliseconds setup_limit() {
  return test_interval("QUARN_TEST_BRIDGE_SETUP_LIMIT_MS").value_or(std::chrono::seconds(60));
}

std::optional<std::vector<std::string>> harness_arguments(std::string_view kind,
                                                          std::string_view executable,
                                                          const json::Value& manifest) {
  if (kind == "codex") return std::vector<std::string>{"app-server"};
  if (kind == "claude_code") {
    // Headless, streamed JSON both ways; every permission the mode does not grant is asked of
    // this client, never of a terminal.
    return std::vector<std::string>{"-p",
                                    "--input-format", "stream-json",
                                    "--output-format", "stream-json",
                                    "--verbose",
                                    "--permission-mode", "manual",
                                    "--permission-prompts", "host",
                                    "--permission-prompt-tool", "stdio"};
  }
  if (kind == "antigravity") {
    const std::string_view name = executable.substr(executable.rfind('/') + 1);
    if (name != "agentapi") return std::nullopt;
    return std::vector<std::string>{"server"};
  }
  return acp_arguments(kind, manifest);
}

std::unique_ptr<HarnessAdapter> make_harness_adapter(std::string_view kind, HarnessHost& host) {
  if (kind == "opencode" || kind == "grok" || kind == "custom") return make_acp_adapter(host);
  if (kind == "claude_code") return make_claude_adapter(host);
  if (kind == "codex") return make_codex_adapter(host);
  if (kind == "antigravity") return make_agentapi_adapter(host);
  return nullptr;
}

}  // namespace quarn::bridge
