#include "harness/commands/session_transcript.h"

#include "common/text_failure.h"
#include "common/unicode.h"
#include "harness/commands/harness_commands.h"
#include "harness/commands/session_files.h"
#include "harness/runtime_global.h"
#include "runtime/harness_detection.h"
#include "supervisor/supervisor_web_authorization.h"
#include "trust/executable_digest.h"

namespace quarn::harness {
namespace {

constexpr std::string_view kTranscriptUnsupported =
    "Native transcript is unsupported for this Harness";
constexpr std::string_view kLimitInvalid = "Native transcript limit must be between 1 and 20";
constexpr std::string_view kCursorInvalid = "Native transcript cursor is invalid";
constexpr std::string_view kTranscriptConfigureFirst =
    "Configure this Harness before reading its transcript";
constexpr std::string_view kTranscriptProjectUnavailable =
    "Native transcript project is unavailable";
constexpr std::string_view kTranscriptRequestUnavailable =
    "Native transcript request is unavailable";
constexpr std::string_view kTranscriptResponseInvalid = "Native transcript response is invalid";

// Letters, digits, "-" and "_" only, 1 to 512 of them.
bool valid_cursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > kMaxTranscriptCursorBytes) return false;
  for (const char c : cursor) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool string_equals(const json::Value& object, const char* key, std::string_view expected) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

}  // namespace

std::expected<ReadTranscriptRequest, json::JsonError> read_read_transcript_request(
    const json::Value& request) {
  constexpr const char* kKeys[] = {"quarnSessionId", "kind", "sessionId", "cwd", "cursor", "limit"};
  const json::Value* values[6] = {};
  if (request.is_array()) {
    if (request.size() < 4 || request.size() > 6) {
      return std::unexpected(json::JsonError{"request: invalid length"});
    }
    for (std::size_t i = 0; i < request.size(); ++i) values[i] = &request[i];
  } else if (request.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      if (auto found = request.find(kKeys[i]); found != request.end()) values[i] = &*found;
    }
  } else {
    return std::unexpected(json::JsonError{"request: invalid type"});
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!values[i])
      return std::unexpected(json::JsonError{std::string("request: missing ") + kKeys[i]});
    if (!values[i]->is_string()) return std::unexpected(json::JsonError{"request: invalid type"});
  }
  ReadTranscriptRequest out;
  auto kind = runtime::parse_harness_kind(values[1]->get_ref<const std::string&>());
  if (!kind) return std::unexpected(json::JsonError{"request: unknown harness kind"});
  out.quarn_session_id = values[0]->get<std::string>();
  out.kind = *kind;
  out.session_id = values[2]->get<std::string>();
  out.cwd = values[3]->get<std::string>();
  if (values[4] && !values[4]->is_null()) {
    if (!values[4]->is_string()) return std::unexpected(json::JsonError{"request: invalid cursor"});
    out.cursor = values[4]->get<std::string>();
  }
  if (values[5] && !values[5]->is_null()) {
    const std::optional<std::uint64_t> limit = json::as_uint64(*values[5]);
    if (!limit || *limit > 255) return std::unexpected(json::JsonError{"request: invalid limit"});
    out.limit = *limit;
  }
  return out;
}

std::optional<json::Value> read_transcript_page(std::string_view reply,
                                                const TranscriptPageFrame& frame) {
  json::ReadOptions options;
  options.last_wins_everywhere = true;
  auto page = json::parse_strict(reply, options);
  if (!page || !page->is_object()) return std::nullopt;
  if (!string_equals(*page, "type", "native_transcript") ||
      !string_equals(*page, "harnessKind", frame.harness_kind) ||
      !string_equals(*page, "sessionId", frame.session_id) ||
      !string_equals(*page, "cwd", frame.cwd) || !string_equals(*page, "source", "local_native")) {
    return std::nullopt;
  }
  auto complete = page->find("complete");
  if (complete == page->end() || !complete->is_boolean() || !complete->get<bool>()) {
    return std::nullopt;
  }
  auto items = page->find("items");
  if (items == page->end() || !items->is_array() || items->size() > frame.limit) {
    return std::nullopt;
  }
  return std::move(*page);
}

std::expected<json::Value, std::string> read_session_transcript(
    const trust::CallingWindow& window, supervisor::BridgeSupervisor& supervisor,
    const ReadTranscriptRequest& request, const BridgeAccess& bridge, std::stop_token stop) {
  auto cookies = supervisor::authorize_privileged_command(window, supervisor, stop);
  if (!cookies) return std::unexpected(std::move(cookies.error()));
  return read_session_transcript_authorized(supervisor, request, bridge, std::move(*cookies),
                                            std::move(stop));
}

std::expected<json::Value, std::string> read_session_transcript_authorized(
    supervisor::BridgeSupervisor& supervisor, const ReadTranscriptRequest& request,
    const BridgeAccess& bridge, SecretBytes cookies, std::stop_token stop) {
  if (request.kind == runtime::HarnessKind::Antigravity)
    return text_failure(kTranscriptUnsupported);
  if (!valid_native_session_id(request.session_id)) return text_failure(kSessionIdInvalid);
  const std::uint64_t limit = request.limit.value_or(kDefaultTranscriptLimit);
  if (limit < 1 || limit > kMaxTranscriptLimit) return text_failure(kLimitInvalid);
  if (request.cursor && !valid_cursor(*request.cursor)) return text_failure(kCursorInvalid);

  auto worker = supervisor.worker_configuration(request.kind);
  if (!worker) return text_failure(kTranscriptConfigureFirst);
  auto session = supervisor.authorize_harness_session(request.quarn_session_id, cookies, stop);
  cookies.clear();
  if (!session) return std::unexpected(std::move(session.error()));
  if (session->worker_id != worker->worker_id || session->harness_kind != request.kind ||
      session->harness_session_id != request.session_id) {
    return text_failure(supervisor::kSessionNotAuthorized);
  }
  if (!trust::verify_cached_executable_identity(worker->executable_path,
                                                worker->executable_sha256)) {
    return text_failure(supervisor::kExecutableChanged);
  }

  // Asking prepares the kind's global runtime, also for a project session.
  const std::optional<supervisor::RuntimeGlobalLocalStatus> global =
      supervisor.runtime_global_status_for_kind(request.kind);
  auto directory = runtime_global::resolve_authorized_runtime_cwd(
      request.cwd, session->cwd, worker->allowed_roots,
      global ? std::optional<std::string>(global->cwd) : std::nullopt);
  if (!directory) return text_failure(supervisor::kSessionNotAuthorized);

  if (!unicode::is_valid_utf8(worker->executable_path))
    return text_failure(kExecutablePathUnavailable);
  if (!unicode::is_valid_utf8(directory->execution))
    return text_failure(kTranscriptProjectUnavailable);

  const std::string kind(runtime::to_string(request.kind));
  json::Value bootstrap = json::Value::object();
  bootstrap["harness_kind"] = kind;
  bootstrap["executable_path"] = worker->executable_path;
  if (worker->codex_home && unicode::is_valid_utf8(*worker->codex_home)) {
    bootstrap["codex_home"] = *worker->codex_home;
  }
  bootstrap["session_id"] = request.session_id;
  bootstrap["cwd"] = directory->execution;
  if (request.cursor) bootstrap["cursor"] = *request.cursor;
  bootstrap["limit"] = limit;
  if (worker->manifest) bootstrap["manifest"] = runtime::to_json(*worker->manifest);
  auto line = json::write_compact(bootstrap);
  if (!line) return text_failure(kTranscriptRequestUnavailable);

  auto reply = bridge.run(kReadTranscriptFlag, *line, kTranscriptReplyLimit, kTranscriptTimeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto page = read_transcript_page(
      *reply, TranscriptPageFrame{kind, request.session_id, directory->execution, limit});
  if (!page) return text_failure(kTranscriptResponseInvalid);

  if (directory->reported == runtime_global::kMarker) {
    (*page)["cwd"] = std::string(runtime_global::kMarker);
    if (global) {
      auto inventory =
          runtime_global::load_session_mcp_snapshot(*global, request.kind, request.session_id);
      if (inventory) (*page)["mcpInventory"] = std::move(*inventory);
    }
  }
  return json::sorted_keys(*page);
}

}  // namespace quarn::harness
