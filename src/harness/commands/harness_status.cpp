#include "harness/commands/harness_status.h"

#include "runtime/redacted_log.h"
#include "supervisor/supervisor_web_authorization.h"

namespace quarn::harness {

std::string_view application_name(runtime::HarnessKind kind) {
  switch (kind) {
    case runtime::HarnessKind::Codex:
      return "ChatGPT";
    case runtime::HarnessKind::ClaudeCode:
      return "Claude";
    case runtime::HarnessKind::Opencode:
      return "OpenCode";
    case runtime::HarnessKind::Grok:
      return "Grok";
    case runtime::HarnessKind::Antigravity:
      return "Antigravity";
    case runtime::HarnessKind::Custom:
      return "Custom ACP";
  }
  return "Custom ACP";
}

std::expected<runtime::HarnessKind, json::JsonError> read_harness_kind_argument(
    const json::Value& kind) {
  if (kind.is_string()) {
    if (auto parsed = runtime::parse_harness_kind(kind.get_ref<const std::string&>())) {
      return *parsed;
    }
  }
  return std::unexpected(json::JsonError{"kind: unknown harness kind"});
}

std::expected<json::Value, std::string> open_harness(const trust::CallingWindow& window,
                                                     supervisor::BridgeSupervisor& supervisor,
                                                     ApplicationLauncher& launcher,
                                                     runtime::HarnessKind kind,
                                                     std::stop_token stop) {
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, std::move(stop));
      !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  return open_harness_application(launcher, kind);
}

std::expected<json::Value, std::string> open_harness_application(ApplicationLauncher& launcher,
                                                                 runtime::HarnessKind kind) {
  if (!launcher.open(application_name(kind))) {
    return std::unexpected(std::string(kHarnessNotOpened));
  }
  return json::Value(nullptr);
}

std::expected<json::Value, std::string> get_redacted_logs(const trust::CallingWindow& window,
                                                          supervisor::BridgeSupervisor& supervisor,
                                                          std::stop_token stop) {
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, std::move(stop));
      !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  return recent_log_entries(supervisor);
}

json::Value recent_log_entries(supervisor::BridgeSupervisor& supervisor) {
  json::Value entries = json::Value::array();
  for (const auto& entry : supervisor.event_log->recent())
    entries.push_back(runtime::to_json(entry));
  return entries;
}

std::expected<std::string, json::JsonError> runtime_status_body(const RuntimeStatus& status) {
  json::Value body = json::Value::object();
  body["appVersion"] = status.app_version;
  body["protocolVersion"] = status.protocol_version;
  body["bridgeState"] = status.bridge_state;
  body["runtimeActive"] = status.runtime_active;
  body["paired"] = status.paired;
  body["deviceId"] = status.device_id ? json::Value(*status.device_id) : json::Value(nullptr);
  body["autostartState"] = status.autostart_state;
  body["updateState"] = status.update_state;
  body["targetOrigin"] = status.target_origin;
  body["configuredWorkers"] = status.configured_workers;
  body["workers"] = json::Value::array();
  for (const auto& worker : status.workers) body["workers"].push_back(supervisor::to_json(worker));
  body["configuredMcpServers"] = status.configured_mcp_servers;
  body["mcpServers"] = json::Value::array();
  for (const auto& server : status.mcp_servers) {
    body["mcpServers"].push_back(supervisor::to_json(server));
  }
  body["localProjects"] = supervisor::to_json(status.local_projects);
  body["browser"] = supervisor::to_json(status.browser);
  body["computer"] = supervisor::to_json(status.computer);
  body["probeIntervalSeconds"] = status.probe_interval_seconds;
  body["offlineAfterSeconds"] = status.offline_after_seconds;
  return json::write_compact(body);
}

}  // namespace quarn::harness
