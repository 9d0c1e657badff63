// Harness hooks and the accessors through which commands reach the runtime configuration.
#include "supervisor/supervisor.h"

namespace quarn::supervisor {

using runtime::HarnessKind;

std::expected<void, std::string> BridgeSupervisor::ensure_claude_hooks() {
  if (!configuration.lock()->workers.contains(HarnessKind::ClaudeCode)) return {};
  if (!home || !bridge_executable) return std::unexpected(std::string(kHooksRuntimeUnavailable));
  auto changed = harness_->ensure_claude_hooks(*home, *bridge_executable, channel);
  if (!changed) {
    event_log->append(HarnessKind::ClaudeCode, "claude_hooks_unavailable", "error");
    return std::unexpected(std::string(message(changed.error())));
  }
  if (*changed) event_log->append(HarnessKind::ClaudeCode, "claude_hooks_installed", "info");
  return {};
}

bool BridgeSupervisor::remove_claude_hooks() {
  if (!home) return true;
  return harness_->remove_claude_hooks(*home, channel);
}

std::expected<void, std::string> BridgeSupervisor::ensure_configured_hooks() {
  bool wanted = false;
  {
    auto current = configuration.lock();
    auto worker = current->workers.find(HarnessKind::Antigravity);
    wanted = worker != current->workers.end() && worker->second.uses_antigravity_hooks();
  }
  if (!wanted) return {};
  if (!home || !bridge_executable) return std::unexpected(std::string(kHooksRuntimeUnavailable));
  auto installation = harness_->ensure_antigravity_hooks(*home, *bridge_executable, channel);
  if (!installation) return std::unexpected(std::string(message(installation.error())));
  // The hooks are written by now; a failed commit only loses the undo record.
  if (*installation) (void)(*installation)->commit();
  return {};
}

std::uint64_t BridgeSupervisor::configured_workers() {
  return configuration.lock()->workers.size();
}

std::uint64_t BridgeSupervisor::configured_mcp_servers() {
  return configuration.lock()->local_mcp_servers.size();
}

std::optional<runtime::LocalMcpConfiguration> BridgeSupervisor::local_mcp_configuration(
    std::string_view server_id) {
  auto current = configuration.lock();
  auto server = current->local_mcp_servers.find(std::string(server_id));
  if (server == current->local_mcp_servers.end()) return std::nullopt;
  return server->second;
}

std::optional<runtime::WorkerConfiguration> BridgeSupervisor::worker_configuration(
    HarnessKind kind) {
  auto current = configuration.lock();
  auto worker = current->workers.find(kind);
  if (worker == current->workers.end()) return std::nullopt;
  return worker->second;
}

std::optional<std::string> BridgeSupervisor::configured_codex_home() {
  auto current = configuration.lock();
  auto worker = current->workers.find(HarnessKind::Codex);
  if (worker == current->workers.end()) return std::nullopt;
  return worker->second.codex_home;
}

std::optional<std::string> BridgeSupervisor::selected_codex_home() {
  return codex_home_selection.copy();
}

void BridgeSupervisor::select_codex_home(std::optional<std::string> directory) {
  codex_home_selection.replace(std::move(directory));
}

}  // namespace quarn::supervisor
