#include "harness/commands/project_discovery.h"

#include "common/paths.h"
#include "common/text_failure.h"
#include "common/unicode.h"
#include "harness/commands/harness_commands.h"
#include "harness/record_fields.h"
#include "runtime/harness_detection.h"
#include "runtime/project_roots.h"
#include "supervisor/supervisor_web_authorization.h"

namespace quarn::harness {
namespace {

constexpr std::string_view kNotDetected =
    "Project discovery requires a standard detected Harness executable";
constexpr std::string_view kRequestUnavailable = "Project discovery request is unavailable";
constexpr std::string_view kProcessUnavailable = "Project discovery process is unavailable";
constexpr std::string_view kInputUnavailable = "Project discovery input is unavailable";
constexpr std::string_view kInputRejected = "Project discovery input was rejected";
constexpr std::string_view kTimedOut = "Project discovery timed out";
constexpr std::string_view kFailed = "Project discovery failed";
constexpr std::string_view kInvalidResponse = "Project discovery returned an invalid response";

std::string_view failure_text(BridgeFrameFailure failure) {
  switch (failure) {
    case BridgeFrameFailure::kStart:
      return kProcessUnavailable;
    case BridgeFrameFailure::kInput:
      return kInputUnavailable;
    case BridgeFrameFailure::kRejected:
      return kInputRejected;
    case BridgeFrameFailure::kTimedOut:
      return kTimedOut;
    case BridgeFrameFailure::kTooLarge:
    case BridgeFrameFailure::kFailed:
      break;
  }
  return kFailed;
}

}  // namespace

std::expected<DiscoverProjectsRequest, json::JsonError> read_discover_projects_request(
    const json::Value& request) {
  auto values = record_fields(request, {"kind", "executablePath"});
  if (!values) return std::unexpected(json::JsonError{"request: expected kind and executablePath"});
  const json::Value& kind = *(*values)[0];
  const json::Value& executable = *(*values)[1];
  if (!kind.is_string() || !executable.is_string()) {
    return std::unexpected(json::JsonError{"request: invalid type"});
  }
  auto parsed = runtime::parse_harness_kind(kind.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(json::JsonError{"request: unknown harness kind"});
  return DiscoverProjectsRequest{*parsed, executable.get<std::string>()};
}

std::optional<json::Value> read_discovered_projects(std::string_view reply,
                                                    runtime::HarnessKind kind) {
  // One value, white space around it only, no key twice.
  auto value = json::parse_strict(reply);
  if (!value) return std::nullopt;
  auto output = record_fields(*value, {"type", "projects"});
  if (!output || !(*output)[0]->is_string() || !(*output)[1]->is_array()) return std::nullopt;
  if (*(*output)[0] != "projects_discovered") return std::nullopt;
  const json::Value& projects = *(*output)[1];
  if (projects.size() > kMaxDiscoveredProjects) return std::nullopt;

  json::Value out = json::Value::array();
  for (const json::Value& project : projects) {
    auto fields = record_fields(project, {"kind", "cwd", "sessionCount"});
    if (!fields || !(*fields)[0]->is_string() || !(*fields)[1]->is_string()) return std::nullopt;
    auto project_kind = runtime::parse_harness_kind((*fields)[0]->get_ref<const std::string&>());
    const std::optional<std::uint64_t> sessions = json::as_uint64(*(*fields)[2]);
    if (!project_kind || !sessions) return std::nullopt;
    if (*project_kind != kind || *sessions < 1 || *sessions > kMaxDiscoveredSessions) {
      return std::nullopt;
    }
    const std::vector<std::string> folder{(*fields)[1]->get<std::string>()};
    auto canonical = runtime::canonical_allowed_roots(folder);
    if (!canonical || canonical->size() != 1 || !unicode::is_valid_utf8(canonical->front())) {
      return std::nullopt;
    }
    json::Value entry = json::Value::object();
    entry["kind"] = runtime::to_string(kind);
    entry["cwd"] = canonical->front();
    entry["sessionCount"] = *sessions;
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<json::Value, std::string> discover_projects(const trust::CallingWindow& window,
                                                          supervisor::BridgeSupervisor& supervisor,
                                                          const DiscoverProjectsRequest& request,
                                                          const BridgeAccess& bridge,
                                                          std::stop_token stop) {
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, stop); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  return discover_projects_authorized(supervisor, request, bridge);
}

std::expected<json::Value, std::string> discover_projects_authorized(
    supervisor::BridgeSupervisor& supervisor, const DiscoverProjectsRequest& request,
    const BridgeAccess& bridge) {
  auto executable = runtime::canonical_executable(request.executable_path);
  if (!executable) return text_failure(runtime::message(executable.error()));
  if (!supervisor.home) return text_failure(kHomeUnavailable);

  // Only an executable that detection finds for the kind: the sidecar runs it to list projects.
  bool detected = false;
  for (const runtime::DetectedHarness& harness : runtime::detect_harnesses(*supervisor.home)) {
    if (harness.kind != request.kind) continue;
    for (const runtime::HarnessCandidate& candidate : harness.candidates) {
      detected = detected || paths::equal(candidate.path, *executable);
    }
    break;
  }
  if (!detected) return text_failure(kNotDetected);

  std::optional<std::string> codex_home;
  if (request.kind == runtime::HarnessKind::Codex) {
    auto home = effective_codex_home(supervisor);
    if (!home) return std::unexpected(std::move(home.error()));
    codex_home = std::move(*home);
  }
  if (!unicode::is_valid_utf8(*executable)) return text_failure(kExecutablePathUnavailable);

  json::Value bootstrap = json::Value::object();
  bootstrap["harness_kind"] = runtime::to_string(request.kind);
  bootstrap["executable_path"] = *executable;
  bootstrap["channel"] = channel_name(supervisor.channel);
  if (codex_home && unicode::is_valid_utf8(*codex_home)) bootstrap["codex_home"] = *codex_home;
  auto line = json::write_compact(bootstrap);
  if (!line) return text_failure(kRequestUnavailable);

  auto sidecar = bridge.locate();
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  auto reply = run_bridge_frame(*sidecar, kDiscoverProjectsFlag, *line, kDiscoveryReplyLimit,
                                kDiscoveryTimeout);
  if (!reply) return text_failure(failure_text(reply.error()));

  auto projects = read_discovered_projects(*reply, request.kind);
  if (!projects) return text_failure(kInvalidResponse);
  return std::move(*projects);
}

}  // namespace quarn::harness
