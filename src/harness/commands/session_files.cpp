#include "harness/commands/session_files.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/paths.h"
#include "common/real_path.h"
#include "common/text_failure.h"
#include "common/unicode.h"
#include "runtime/project_roots.h"
#include "supervisor/supervisor_web_authorization.h"

namespace quarn::harness {
namespace {

constexpr std::string_view kFilesConfigureFirst =
    "Configure this Harness before attaching local files";
constexpr std::string_view kSessionNotAuthorized = "Local file selection session is not authorized";
constexpr std::string_view kFilesProjectUnavailable = "Local file selection project is unavailable";
constexpr std::string_view kTooManyFiles = "Select no more than 8 local files";
constexpr std::string_view kFileUnavailable = "Selected local file is unavailable";
constexpr std::string_view kOutsideProject = "Selected file is outside the authorized project";
constexpr std::string_view kNameInvalid = "Selected local file name is invalid";
constexpr std::string_view kPathInvalid = "Selected local file path is invalid";
constexpr std::string_view kFilesPathNotUtf8 = "path contains invalid UTF-8 characters";
constexpr std::size_t kMaxPathBytes = 4'096;

bool text_without_controls(std::string_view text) {
  return unicode::is_valid_utf8(text) && runtime::is_free_of_control_characters(text);
}

}  // namespace

bool valid_native_session_id(std::string_view session_id) {
  return !session_id.empty() && session_id.size() <= kMaxNativeSessionIdBytes &&
         text_without_controls(session_id);
}

std::expected<SessionFileSelectionRequest, json::JsonError> read_session_file_selection_request(
    const json::Value& request) {
  const json::Value* values[4] = {};
  if (request.is_array()) {
    if (request.size() != 4) return std::unexpected(json::JsonError{"request: invalid length"});
    for (std::size_t i = 0; i < 4; ++i) values[i] = &request[i];
  } else if (request.is_object()) {
    const char* keys[4] = {"quarnSessionId", "kind", "sessionId", "cwd"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto found = request.find(keys[i]);
      if (found == request.end()) {
        return std::unexpected(json::JsonError{std::string("request: missing ") + keys[i]});
      }
      values[i] = &*found;
    }
  } else {
    return std::unexpected(json::JsonError{"request: invalid type"});
  }
  for (const json::Value* value : values) {
    if (!value->is_string()) return std::unexpected(json::JsonError{"request: invalid type"});
  }
  auto kind = runtime::parse_harness_kind(values[1]->get_ref<const std::string&>());
  if (!kind) return std::unexpected(json::JsonError{"request: unknown harness kind"});
  return SessionFileSelectionRequest{values[0]->get<std::string>(), *kind,
                                     values[2]->get<std::string>(), values[3]->get<std::string>()};
}

std::expected<json::Value, std::string> choose_session_files(
    const trust::CallingWindow& window, supervisor::BridgeSupervisor& supervisor,
    trust::MessageDialogs& dialogs, const SessionFileSelectionRequest& request,
    std::stop_token stop) {
  auto cookies = supervisor::authorize_privileged_command(window, supervisor, stop);
  if (!cookies) return std::unexpected(std::move(cookies.error()));
  return choose_session_files_authorized(supervisor, dialogs, request, std::move(*cookies),
                                         std::move(stop));
}

std::expected<json::Value, std::string> choose_session_files_authorized(
    supervisor::BridgeSupervisor& supervisor, trust::MessageDialogs& dialogs,
    const SessionFileSelectionRequest& request, SecretBytes cookies, std::stop_token stop) {
  if (!valid_native_session_id(request.session_id)) return text_failure(kSessionIdInvalid);
  auto worker = supervisor.worker_configuration(request.kind);
  if (!worker) return text_failure(kFilesConfigureFirst);

  auto session = supervisor.authorize_harness_session(request.quarn_session_id, cookies, stop);
  cookies.clear();
  if (!session) return std::unexpected(std::move(session.error()));
  if (session->worker_id != worker->worker_id || session->harness_kind != request.kind ||
      session->harness_session_id != request.session_id) {
    return text_failure(kSessionNotAuthorized);
  }

  const std::optional<std::string> project = paths::real_path(request.cwd);
  if (!project) return text_failure(kFilesProjectUnavailable);
  const std::optional<std::string> session_folder = paths::real_path(session->cwd);
  if (!session_folder || *session_folder != *project ||
      !runtime::is_path_allowed(*project, worker->allowed_roots)) {
    return text_failure(kSessionNotAuthorized);
  }

  auto chosen = dialogs.choose_files(
      trust::FileDialogRequest{
          .title = std::string(kSessionFilesTitle), .start_folder = *project, .multiple = true},
      stop);
  std::vector<std::string> files;
  if (chosen && *chosen) {
    for (const auto& entry : **chosen) {
      if (entry.path) files.push_back(*entry.path);
    }
  }
  if (files.size() > kMaxSessionFiles) return text_failure(kTooManyFiles);

  json::Value out = json::Value::array();
  for (const std::string& file : files) {
    const std::optional<std::string> path = paths::real_path(file);
    if (!path) return text_failure(kFileUnavailable);
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) return text_failure(kFileUnavailable);
    if (!S_ISREG(info.st_mode) || !paths::starts_with(*path, *project) ||
        !runtime::is_path_allowed(*path, worker->allowed_roots) || path->size() > kMaxPathBytes) {
      return text_failure(kOutsideProject);
    }
    const std::string name = std::filesystem::path(*path).filename().string();
    if (name.empty() || !text_without_controls(name)) return text_failure(kNameInvalid);
    // Both canonical, and the file lies below the folder: the folder's text is its prefix.
    if (path->size() <= project->size() || path->compare(0, project->size(), *project) != 0) {
      return text_failure(kOutsideProject);
    }
    std::string relative = path->substr(project->size());
    if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    if (relative.empty() || relative.front() == '/') return text_failure(kPathInvalid);
    if (!unicode::is_valid_utf8(*path) || !unicode::is_valid_utf8(relative)) {
      return text_failure(kFilesPathNotUtf8);
    }
    json::Value selection = json::Value::object();
    selection["path"] = *path;
    selection["name"] = name;
    selection["relativePath"] = relative;
    out.push_back(std::move(selection));
  }
  return out;
}

}  // namespace quarn::harness
