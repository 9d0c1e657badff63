#include "supervisor/harness_integration.h"

namespace quarn::supervisor {
namespace {

class UnavailableHarnessIntegration final : public HarnessIntegration {
 public:
  std::expected<bool, ClaudeSettingsError> ensure_claude_hooks(const std::string&,
                                                               const std::string&,
                                                               Channel) override {
    return std::unexpected(ClaudeSettingsError::Unavailable);
  }
  bool remove_claude_hooks(const std::string&, Channel) override { return false; }
  std::expected<std::unique_ptr<PendingHookChange>, HookConfigError> ensure_antigravity_hooks(
      const std::string&, const std::string&, Channel) override {
    return std::unexpected(HookConfigError::Unavailable);
  }
  std::expected<std::unique_ptr<PendingHookChange>, HookConfigError> remove_antigravity_hooks(
      const std::string&, Channel) override {
    return std::unexpected(HookConfigError::Unavailable);
  }
  std::expected<std::optional<RuntimeGlobalLocalStatus>, std::string> prepare_runtime_global(
      const std::string&, runtime::HarnessKind, const std::optional<std::string>&) override {
    return std::unexpected(std::string("Global runtime directory is unavailable"));
  }
  std::vector<AntigravityProbe> read_probes(const std::string&, Channel,
                                            const std::vector<std::string>&) override {
    return {};
  }
};

}  // namespace

std::optional<json::Value> HarnessIntegration::remove_session_mcp_snapshot(
    json::Value& terminal_line) {
  if (!terminal_line.is_object()) return std::nullopt;
  auto evidence = terminal_line.find("evidence");
  if (evidence == terminal_line.end() || !evidence->is_object()) return std::nullopt;
  auto result = evidence->find("result");
  if (result == evidence->end() || !result->is_object()) return std::nullopt;
  auto carried = result->find("_quarn_local_mcp_snapshot");
  if (carried == result->end()) return std::nullopt;
  json::Value taken = std::move(*carried);
  result->erase("_quarn_local_mcp_snapshot");
  return taken;
}

std::string_view message(ClaudeSettingsError error) {
  switch (error) {
    case ClaudeSettingsError::Unavailable:
      return "Claude Code settings are unavailable";
    case ClaudeSettingsError::NotValidJson:
      return "Claude Code settings are not valid JSON";
    case ClaudeSettingsError::UnsafePath:
      return "Claude Code settings use an unsafe path";
  }
  return "Claude Code settings are unavailable";
}

std::string_view message(HookConfigError error) {
  switch (error) {
    case HookConfigError::Unavailable:
      return "Antigravity Hooks configuration is unavailable";
    case HookConfigError::NotAnObject:
      return "Antigravity Hooks configuration is not a JSON object";
    case HookConfigError::UnsafePath:
      return "Antigravity Hooks configuration uses an unsafe path";
  }
  return "Antigravity Hooks configuration is unavailable";
}

json::Value to_json(const RuntimeGlobalLocalStatus& status) {
  json::Value out = json::Value::object();
  out["supported"] = status.supported;
  out["cwd"] = status.cwd;
  out["configSourcePath"] =
      status.config_source_path ? json::Value(*status.config_source_path) : json::Value(nullptr);
  return out;
}

std::shared_ptr<HarnessIntegration> unavailable_harness_integration() {
  static const auto instance = std::make_shared<UnavailableHarnessIntegration>();
  return instance;
}

}  // namespace quarn::supervisor
