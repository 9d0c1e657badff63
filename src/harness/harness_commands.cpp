#include "harness/harness_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "runtime/harness_detection.h"
#include "supervisor/supervisor_web_authorization.h"
#include "trust/executable_identity.h"

namespace quarn::harness {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The canonical form of an existing directory.
std::optional<std::string> canonical_directory(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_directory(resolved, error) || error) return std::nullopt;
  return resolved.string();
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
  if (!supervisor.home) return fail(kHomeUnavailable);
  std::vector<runtime::DetectedHarness> detected = runtime::detect_harnesses(*supervisor.home);

  if (request.choose_executable) {
    if (!request.kind) return fail(kKindRequired);
    auto chosen = dialogs.choose_files(trust::FileDialogRequest{}, stop);
    if (chosen && *chosen && !(*chosen)->empty() && (*chosen)->front().path) {
      auto canonical = runtime::canonical_executable(*(*chosen)->front().path);
      if (!canonical) return fail(runtime::message(canonical.error()));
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
    if (explicit_value->empty() || explicit_value->front() != '/') return fail(kCodexHomeInvalid);
    auto directory = canonical_directory(*explicit_value);
    if (!directory) return fail(kCodexHomeInvalid);
    return directory;
  }
  const std::string candidate = (std::filesystem::path(home) / ".codex").string();
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(kCodexHomeInvalid);
  }
  auto directory = canonical_directory(candidate);
  if (!directory) return fail(kCodexHomeInvalid);
  return directory;
}

}  // namespace quarn::harness
