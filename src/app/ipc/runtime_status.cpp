#include "app/ipc/runtime_status.h"

#include "app/app_state.h"
#include "supervisor/supervisor.h"

namespace quarn::app {

std::string_view update_state_name(std::uint8_t status) {
  switch (static_cast<UpdateStatus>(status)) {
    case UpdateStatus::Current:
      return "current";
    case UpdateStatus::Available:
    case UpdateStatus::Installing:
      return "available";
    case UpdateStatus::Error:
      return "error";
    case UpdateStatus::NotAvailable:
      return "not_available";
    default:
      return "checking";
  }
}

std::string_view bridge_state_name(bool paused, bool private_input, std::uint64_t workers,
                                   std::uint64_t mcp_servers, bool has_project_roots) {
  if (paused || private_input) return "paused";
  if (workers != 0 || mcp_servers != 0 || has_project_roots) return "running";
  return "not_configured";
}

harness::RuntimeStatus read_runtime_status(const AppState& state, std::string_view app_version) {
  supervisor::BridgeSupervisor& supervisor = *state.supervisor;
  harness::RuntimeStatus status;
  status.device_id = supervisor.device_id();
  status.paired = status.device_id.has_value();
  status.configured_workers = supervisor.configured_workers();
  status.configured_mcp_servers = supervisor.configured_mcp_servers();
  status.local_projects = supervisor.local_projects_status();
  status.bridge_state = bridge_state_name(supervisor.is_paused(), supervisor.private_input_active(),
                                          status.configured_workers, status.configured_mcp_servers,
                                          !status.local_projects.roots.empty());
  status.runtime_active = state.activation.initialized();
  status.autostart_state = state.autostart_enabled.load()         ? "enabled"
                           : state.autostart_disabled.load()      ? "disabled"
                           : state.autostart_not_installed.load() ? "not_installed"
                                                                  : "setup_required";
  status.update_state = update_state_name(state.update.status.load());
  status.workers = supervisor.statuses();
  status.mcp_servers = supervisor.mcp_statuses();
  status.browser = supervisor.browser_status();
  status.computer = supervisor.computer_status();
  status.app_version = std::string(app_version);
  status.protocol_version = std::string(kDesktopProtocolVersion);
  status.target_origin = std::string(service_origin(supervisor.channel));
  status.probe_interval_seconds = kProbeIntervalSeconds;
  status.offline_after_seconds = kOfflineAfterSeconds;
  return status;
}

std::expected<json::Value, std::string> runtime_status_result(const AppState& state,
                                                              std::string_view app_version) {
  auto text = harness::runtime_status_body(read_runtime_status(state, app_version));
  if (!text) return std::unexpected(std::move(text.error().message));
  auto value = json::parse_strict(*text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

}  // namespace quarn::app
