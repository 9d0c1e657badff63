// Status snapshots of the supervisor.
#include "supervisor/supervisor_status.h"

#include "runtime/harness_detection.h"
#include "runtime/project_roots.h"
#include "supervisor/supervisor.h"

namespace quarn::supervisor {
namespace {

json::Value string_array(const std::vector<std::string>& values) {
  json::Value out = json::Value::array();
  for (const std::string& value : values) out.push_back(value);
  return out;
}

json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

std::string_view to_string(Freshness freshness) {
  switch (freshness) {
    case Freshness::Unknown:
      return "unknown";
    case Freshness::Fresh:
      return "fresh";
    case Freshness::Stale:
      return "stale";
    case Freshness::Offline:
      return "offline";
  }
  return "unknown";
}

Freshness freshness_of(std::optional<std::uint64_t> age_seconds) {
  if (!age_seconds) return Freshness::Unknown;
  if (*age_seconds < 30) return Freshness::Fresh;
  if (*age_seconds < 90) return Freshness::Stale;
  return Freshness::Offline;
}

std::string_view reported_state(std::string_view slot_state, Freshness freshness) {
  if (slot_state == slot_state::kOnline &&
      (freshness == Freshness::Stale || freshness == Freshness::Offline)) {
    return to_string(freshness);
  }
  return slot_state;
}

json::Value to_json(const WorkerRuntimeStatus& status) {
  json::Value out = json::Value::object();
  out["kind"] = runtime::to_string(status.kind);
  out["state"] = status.state;
  out["freshness"] = to_string(status.freshness);
  out["workerId"] = status.worker_id;
  out["lastProbeAgeSeconds"] = status.last_probe_age_seconds
                                   ? json::Value(*status.last_probe_age_seconds)
                                   : json::Value(nullptr);
  out["restartAttempt"] = status.restart_attempt;
  out["runtimeGlobal"] =
      status.runtime_global ? to_json(*status.runtime_global) : json::Value(nullptr);
  if (status.executable_source) out["executableSource"] = *status.executable_source;
  if (status.executable_team_id) out["executableTeamId"] = *status.executable_team_id;
  if (status.executable_version) out["executableVersion"] = *status.executable_version;
  out["allowedRoots"] = string_array(status.allowed_roots);
  return out;
}

json::Value to_json(const LocalMcpRuntimeStatus& status) {
  json::Value out = json::Value::object();
  out["serverId"] = status.server_id;
  out["name"] = status.name;
  out["state"] = status.state;
  out["toolCount"] = status.tool_count;
  out["catalogDigest"] = optional_text(status.catalog_digest);
  return out;
}

json::Value to_json(const BrowserRuntimeStatus& status) {
  json::Value out = json::Value::object();
  out["state"] = status.state;
  return out;
}

json::Value to_json(const ComputerRuntimeStatus& status) {
  json::Value out = json::Value::object();
  out["state"] = status.state;
  out["screenRecording"] = status.screen_recording;
  out["accessibility"] = status.accessibility;
  return out;
}

json::Value to_json(const LocalProjectsStatus& status) {
  json::Value out = json::Value::object();
  out["roots"] = string_array(status.roots);
  out["synchronized"] = status.synchronized;
  out["runtimesAligned"] = status.runtimes_aligned;
  return out;
}

std::vector<WorkerRuntimeStatus> BridgeSupervisor::statuses() {
  const SteadyTime now = clock().steady_now();
  std::vector<WorkerRuntimeStatus> out;
  // Held for the whole iteration, including the global runtime preparation of each slot.
  auto slots = workers.lock();
  for (auto& [kind, slot] : *slots) {
    std::optional<std::uint64_t> age;
    if (slot.last_probe) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(now - *slot.last_probe).count();
      age = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    }
    if (slot.state == slot_state::kOnline && now - slot.started_at >= kRestartCounterResetAfter) {
      slot.restart_attempt = 0;
    }
    const Freshness freshness = freshness_of(age);
    const runtime::WorkerConfiguration& worker = slot.configuration;

    WorkerRuntimeStatus status{
        .kind = kind,
        .state = std::string(reported_state(slot.state, freshness)),
        .freshness = freshness,
        .worker_id = worker.worker_id,
        .last_probe_age_seconds = age,
        .restart_attempt = slot.restart_attempt,
        .runtime_global = runtime_global_status(worker),
        .executable_source = worker.executable_source,
        .executable_team_id = worker.executable_team_id,
        .executable_version = worker.executable_version,
        .allowed_roots = worker.allowed_roots,
    };
    if (!status.executable_source && home) {
      status.executable_source = std::string(
          runtime::to_string(runtime::classify_executable_source(worker.executable_path, *home)));
    }
    out.push_back(std::move(status));
  }
  return out;
}

std::vector<LocalMcpRuntimeStatus> BridgeSupervisor::mcp_statuses() {
  const std::map<std::string, runtime::LocalMcpConfiguration> servers =
      configuration.lock()->local_mcp_servers;
  const std::map<std::string, McpProviderRegistration> registrations = mcp_providers.copy();

  std::vector<LocalMcpRuntimeStatus> out;
  for (const auto& [server_id, server] : servers) {
    LocalMcpRuntimeStatus status{.server_id = server_id, .name = server.name, .state = "probing"};
    if (auto registered = registrations.find(server_id); registered != registrations.end()) {
      status.state = "online";
      status.tool_count =
          registered->second.tool_catalog.is_array() ? registered->second.tool_catalog.size() : 0;
      status.catalog_digest = registered->second.catalog_digest;
    }
    out.push_back(std::move(status));
  }
  return out;
}

BrowserRuntimeStatus BridgeSupervisor::browser_status() {
  if (browser_provider.lock()->has_value()) return {.state = "online"};
  return {.state =
              isolated_browser_executable(home, browser_locations_) ? "probing" : "unavailable"};
}

ComputerRuntimeStatus BridgeSupervisor::computer_status() {
  // The permissions are read before the lock is taken.
  const bool screen_recording = permissions_->screen_recording();
  const bool accessibility = permissions_->accessibility();
  const bool registered = computer_provider.lock()->has_value();
  return {
      .state = registered                          ? "online"
               : screen_recording && accessibility ? "probing"
                                                   : "permission_required",
      .screen_recording = screen_recording,
      .accessibility = accessibility,
  };
}

LocalProjectsStatus BridgeSupervisor::local_projects_status() {
  auto current = configuration.lock();
  return {
      .roots = current->local_project_roots,
      .synchronized = synchronized_revision.load() == current->local_project_revision,
      .runtimes_aligned = runtime::runtimes_out_of_step_with_projects(*current).empty(),
  };
}

std::optional<RuntimeGlobalLocalStatus> BridgeSupervisor::runtime_global_status(
    const runtime::WorkerConfiguration& worker) {
  if (!home) return std::nullopt;
  std::optional<std::string> codex_home;
  if (worker.kind == runtime::HarnessKind::Codex) {
    // A refused Codex home counts as none.
    codex_home = verified_codex_home(worker).value_or(std::nullopt);
  }
  auto prepared = harness_->prepare_runtime_global(*home, worker.kind, codex_home);
  if (!prepared) return std::nullopt;
  return std::move(*prepared);
}

std::optional<RuntimeGlobalLocalStatus> BridgeSupervisor::runtime_global_status_for_kind(
    runtime::HarnessKind kind) {
  auto worker = worker_configuration(kind);
  if (!worker) return std::nullopt;
  return runtime_global_status(*worker);
}

}  // namespace quarn::supervisor
