#include "harness/commands/harness_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/paths.h"
#include "common/real_path.h"
#include "common/text_failure.h"
#include "harness/antigravity.h"
#include "harness/bridge_requests.h"
#include "runtime/harness_detection.h"
#include "runtime/project_roots.h"
#include "supervisor/supervisor_web_authorization.h"
#include "trust/executable_identity.h"

namespace quarn::harness {
namespace {

// The canonical form of an existing directory.
std::optional<std::string> canonical_directory(const std::string& path) {
  auto resolved = paths::real_path(path);
  if (!resolved || !paths::is_directory(*resolved)) return std::nullopt;
  return resolved;
}

}  // namespace

std::expected<DetectHarnessesRequest, json::JsonError> read_detect_harnesses_request(
    const json::Value& request) {
  if (request.is_null()) return DetectHarnessesRequest{};
  const json::Value* kind = nullptr;
  const json::Value* choose = nullptr;
  if (request.is_array()) {
    if (request.size() != 2) return std::unexpected(json::JsonError{"request: invalid length"});
    kind = &request[0];
    choose = &request[1];
  } else if (request.is_object()) {
    if (auto found = request.find("kind"); found != request.end()) kind = &*found;
    if (auto found = request.find("chooseExecutable"); found != request.end()) choose = &*found;
  } else {
    return std::unexpected(json::JsonError{"request: invalid type"});
  }
  DetectHarnessesRequest out;
  if (kind && !kind->is_null()) {
    if (!kind->is_string()) return std::unexpected(json::JsonError{"request: invalid kind"});
    out.kind = runtime::parse_harness_kind(kind->get_ref<const std::string&>());
    if (!out.kind) return std::unexpected(json::JsonError{"request: unknown harness kind"});
  }
  if (choose && !choose->is_null()) {
    if (!choose->is_boolean()) return std::unexpected(json::JsonError{"request: invalid type"});
    out.choose_executable = choose->get<bool>();
  }
  return out;
}

std::expected<json::Value, std::string> detect_harnesses(const trust::CallingWindow& window,
                                                         supervisor::BridgeSupervisor& supervisor,
                                                         trust::MessageDialogs& dialogs,
                                                         const DetectHarnessesRequest& request,
                                                         std::stop_token stop) {
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, stop); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  return detect_harnesses_authorized(supervisor, dialogs, request, std::move(stop));
}

std::expected<json::Value, std::string> detect_harnesses_authorized(
    supervisor::BridgeSupervisor& supervisor, trust::MessageDialogs& dialogs,
    const DetectHarnessesRequest& request, std::stop_token stop) {
  if (!supervisor.home) return text_failure(kHomeUnavailable);
  std::vector<runtime::DetectedHarness> detected = runtime::detect_harnesses(*supervisor.home);

  if (request.choose_executable) {
    if (!request.kind) return text_failure(kKindRequired);
    auto chosen = dialogs.choose_files(trust::FileDialogRequest{}, stop);
    if (chosen && *chosen && !(*chosen)->empty() && (*chosen)->front().path) {
      auto canonical = runtime::canonical_executable(*(*chosen)->front().path);
      if (!canonical) return text_failure(runtime::message(canonical.error()));
      for (auto& harness : detected) {
        if (harness.kind != *request.kind) continue;
        harness.candidates.push_back(runtime::HarnessCandidate{
            .path = std::move(*canonical),
            .source = runtime::ExecutableSource::UserSelected,
            .confirmed = false,
        });
        break;
      }
    }
  }

  // Every candidate's team id as its code signature gives it, or none.
  for (auto& harness : detected) {
    for (auto& candidate : harness.candidates) {
      candidate.team_id = trust::codesign_team_id(supervisor.code_signature(), candidate.path);
    }
  }
  return runtime::to_json(detected);
}

std::expected<std::optional<std::string>, std::string> effective_codex_home(
    std::string_view home, const std::optional<std::string>& selected,
    const std::optional<std::string>& configured, const std::optional<std::string>& environment) {
  const std::optional<std::string>& explicit_value =
      selected ? selected : (configured ? configured : environment);
  if (explicit_value) {
    if (explicit_value->empty() || explicit_value->front() != '/')
      return text_failure(kCodexHomeInvalid);
    auto directory = canonical_directory(*explicit_value);
    if (!directory) return text_failure(kCodexHomeInvalid);
    return directory;
  }
  const std::string candidate = (std::filesystem::path(home) / ".codex").string();
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return text_failure(kCodexHomeInvalid);
  }
  auto directory = canonical_directory(candidate);
  if (!directory) return text_failure(kCodexHomeInvalid);
  return directory;
}

std::expected<std::optional<std::string>, std::string> effective_codex_home(
    supervisor::BridgeSupervisor& supervisor) {
  const char* environment = std::getenv("CODEX_HOME");
  return effective_codex_home(*supervisor.home, supervisor.selected_codex_home(),
                              supervisor.configured_codex_home(),
                              environment ? std::optional<std::string>(environment) : std::nullopt);
}

std::expected<ConfigureHarnessRequest, json::JsonError> read_configure_harness_request(
    const json::Value& request) {
  const json::Value* values[4] = {};
  if (request.is_array()) {
    // The manifest may be left off the end.
    if (request.size() != 3 && request.size() != 4) {
      return std::unexpected(json::JsonError{"request: invalid length"});
    }
    for (std::size_t i = 0; i < request.size(); ++i) values[i] = &request[i];
  } else if (request.is_object()) {
    const char* keys[4] = {"kind", "executablePath", "allowedRoots", "manifest"};
    for (std::size_t i = 0; i < 4; ++i) {
      if (auto found = request.find(keys[i]); found != request.end()) values[i] = &*found;
    }
  } else {
    return std::unexpected(json::JsonError{"request: invalid type"});
  }
  auto invalid = [] { return std::unexpected(json::JsonError{"request: invalid member"}); };
  if (!values[0] || !values[1] || !values[2] || !values[0]->is_string() ||
      !values[1]->is_string() || !values[2]->is_array()) {
    return invalid();
  }
  ConfigureHarnessRequest out;
  auto kind = runtime::parse_harness_kind(values[0]->get_ref<const std::string&>());
  if (!kind) return invalid();
  out.kind = *kind;
  out.executable_path = values[1]->get<std::string>();
  for (const json::Value& root : *values[2]) {
    if (!root.is_string()) return invalid();
    out.allowed_roots.push_back(root.get<std::string>());
  }
  if (values[3] && !values[3]->is_null()) {
    auto manifest = runtime::manifest_from_json(*values[3]);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    out.manifest = std::move(*manifest);
  }
  return out;
}

std::expected<json::Value, std::string> configure_harness(
    const trust::CallingWindow& window, supervisor::BridgeSupervisor& supervisor,
    std::shared_ptr<supervisor::ApplicationHandle> app, ConfigureHarnessRequest request,
    const BridgeAccess& bridge, std::stop_token stop) {
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, stop); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  return configure_harness_authorized(supervisor, std::move(app), std::move(request), bridge,
                                      std::move(stop));
}

std::expected<json::Value, std::string> configure_harness_authorized(
    supervisor::BridgeSupervisor& supervisor, std::shared_ptr<supervisor::ApplicationHandle> app,
    ConfigureHarnessRequest request, const BridgeAccess& bridge, std::stop_token stop) {
  auto executable = runtime::canonical_executable(request.executable_path);
  if (!executable) return text_failure(runtime::message(executable.error()));

  if (request.kind == runtime::HarnessKind::Custom) {
    if (!request.manifest) return text_failure("Custom ACP manifest is required");
    auto named = runtime::canonical_executable(request.manifest->executable);
    if (!named) return text_failure("Custom ACP manifest is invalid");
    if (!paths::equal(*named, *executable)) {
      return text_failure("Custom ACP manifest executable does not match the confirmed file");
    }
    request.manifest->executable = *executable;
    if (auto valid = request.manifest->validate_for_desktop(*executable); !valid) {
      return text_failure(runtime::message(valid.error()));
    }
  } else if (request.manifest) {
    return text_failure("Custom ACP manifest is not valid for this Harness");
  }

  const std::string adapter(runtime::adapter_protocol_for(request.kind, *executable));
  const bool hooks = adapter == runtime::kAntigravityHooks;
  if (hooks) {
    // Only the application's own executable carries the hooks.
    auto parts = paths::components(*executable);
    const std::string_view tail[] = {"Antigravity.app", "Contents", "MacOS", "Antigravity"};
    bool matches = parts.size() >= 4;
    for (std::size_t i = 0; matches && i < 4; ++i) {
      matches = parts[parts.size() - 4 + i] == tail[i];
    }
    if (!matches)
      return text_failure("Antigravity Hooks require the confirmed Antigravity application");
  }

  auto roots = runtime::canonical_allowed_roots(request.allowed_roots);
  if (!roots) return text_failure(runtime::message(roots.error()));
  if (!supervisor.home) return text_failure(kHomeUnavailable);

  std::optional<std::string> codex_home;
  if (request.kind == runtime::HarnessKind::Codex) {
    auto home = effective_codex_home(supervisor);
    if (!home) return std::unexpected(std::move(home.error()));
    codex_home = std::move(*home);
  }

  bool hooks_present = false;
  if (hooks) {
    auto sidecar = bridge.locate();
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    auto preview = antigravity::preview_hooks(*supervisor.home, *sidecar, supervisor.channel);
    if (!preview) return text_failure(supervisor::message(preview.error()));
    hooks_present = preview->installed;
  }

  std::expected<runtime::WorkerConfiguration, std::string> worker = std::unexpected(std::string());
  {
    supervisor::FlagLease configuring = supervisor.configuration_busy.try_take();
    if (!configuring) return text_failure("Another Harness configuration is already in progress");
    supervisor::FlagLease operating = supervisor.runtime_operation_busy.try_take();
    if (!operating) {
      return text_failure("Harness configuration is unavailable during another runtime operation");
    }
    worker = supervisor.configure_locked(app,
                                         supervisor::HarnessConfigurationRequest{
                                             .executable_path = *executable,
                                             .adapter_protocol = adapter,
                                             .allowed_roots = *roots,
                                             .codex_home = codex_home,
                                             .manifest = request.manifest,
                                             .kind = request.kind,
                                         },
                                         stop);
  }
  if (!worker) return std::unexpected(std::move(worker.error()));

  // After both flags are released: the sidecar may take its time.
  const QuarnIntegrationOutput integration = ensure_quarn_integration(
      request.kind, *executable, adapter, hooks_present, supervisor.channel, bridge.run);
  json::Value output = json::Value::object();
  output["worker"] = runtime::to_json(*worker);
  output["integration"] = to_json(integration);
  return output;
}

}  // namespace quarn::harness
