#include "harness/commands/project_commands.h"

#include "common/unicode.h"
#include "runtime/project_roots.h"
#include "supervisor/supervisor_web_authorization.h"

namespace quarn::harness {
namespace {

constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

std::expected<DirectorySelectionPurpose, json::JsonError> purpose_of(const json::Value& value) {
  if (value.is_null() || value == "allowed_roots") return DirectorySelectionPurpose::AllowedRoots;
  if (value == "codex_home") return DirectorySelectionPurpose::CodexHome;
  return std::unexpected(json::JsonError{"request: unknown purpose"});
}

}  // namespace

std::expected<DirectorySelectionPurpose, json::JsonError> read_choose_allowed_roots_request(
    const json::Value& request) {
  if (request.is_null()) return DirectorySelectionPurpose::AllowedRoots;
  if (request.is_array()) {
    if (request.size() != 1) return std::unexpected(json::JsonError{"request: invalid length"});
    return purpose_of(request[0]);
  }
  if (!request.is_object()) return std::unexpected(json::JsonError{"request: invalid type"});
  auto purpose = request.find("purpose");
  return purpose == request.end() ? DirectorySelectionPurpose::AllowedRoots : purpose_of(*purpose);
}

std::expected<std::string, json::JsonError> read_remove_local_project_request(
    const json::Value& request) {
  if (request.is_array()) {
    if (request.size() != 1) return std::unexpected(json::JsonError{"request: invalid length"});
    if (!request[0].is_string()) return std::unexpected(json::JsonError{"request: invalid type"});
    return request[0].get<std::string>();
  }
  if (!request.is_object()) return std::unexpected(json::JsonError{"request: invalid type"});
  json::ObjectReader reader(request, json::Unknown::Reject, "request");
  std::string root = reader.string("root");
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return root;
}

std::expected<json::Value, std::string> choose_allowed_roots(
    const trust::CallingWindow& window, supervisor::BridgeSupervisor& supervisor,
    trust::MessageDialogs& dialogs, DirectorySelectionPurpose purpose, std::stop_token stop) {
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, stop); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  return choose_allowed_roots_authorized(supervisor, dialogs, purpose, std::move(stop));
}

std::expected<json::Value, std::string> choose_allowed_roots_authorized(
    supervisor::BridgeSupervisor& supervisor, trust::MessageDialogs& dialogs,
    DirectorySelectionPurpose purpose, std::stop_token stop) {
  const bool codex_home = purpose == DirectorySelectionPurpose::CodexHome;
  trust::FolderDialogRequest picker;
  if (codex_home) picker.title = std::string(kCodexHomePickerTitle);
  picker.multiple = !codex_home;
  auto chosen = dialogs.choose_folders(picker, stop);

  // A dialog that cannot be shown chose nothing, as a cancelled one; entries without a local
  // path are dropped.
  std::vector<std::string> folders;
  if (chosen && *chosen) {
    for (const auto& entry : **chosen) {
      if (entry.path) folders.push_back(*entry.path);
    }
  }
  if (folders.empty()) return json::Value::array();

  auto canonical = runtime::canonical_allowed_roots(folders);
  if (!canonical) return std::unexpected(std::string(runtime::message(canonical.error())));
  if (codex_home) {
    if (canonical->empty()) return std::unexpected(std::string(kCodexHomeUnavailable));
    supervisor.select_codex_home(canonical->front());
  }
  json::Value out = json::Value::array();
  for (const std::string& folder : *canonical) {
    if (!unicode::is_valid_utf8(folder)) return std::unexpected(std::string(kPathNotUtf8));
    out.push_back(folder);
  }
  return out;
}

std::expected<json::Value, std::string> add_local_project(
    const trust::CallingWindow& window, supervisor::BridgeSupervisor& supervisor,
    trust::MessageDialogs& dialogs, std::shared_ptr<supervisor::ApplicationHandle> app,
    std::stop_token stop) {
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, stop); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  return add_local_project_authorized(window, supervisor, dialogs, std::move(app), std::move(stop));
}

std::expected<json::Value, std::string> add_local_project_authorized(
    const trust::CallingWindow& window, supervisor::BridgeSupervisor& supervisor,
    trust::MessageDialogs& dialogs, std::shared_ptr<supervisor::ApplicationHandle> app,
    std::stop_token stop) {
  auto current = [&] { return supervisor::to_json(supervisor.local_projects_status()); };
  auto chosen = dialogs.choose_folders(
      trust::FolderDialogRequest{.title = std::string(kProjectPickerTitle), .multiple = false},
      stop);
  if (!chosen || !*chosen || (*chosen)->empty() || !(*chosen)->front().path) return current();
  const std::vector<std::string> picked{*(*chosen)->front().path};
  auto canonical = runtime::canonical_allowed_roots(picked);
  if (!canonical) return std::unexpected(std::string(runtime::message(canonical.error())));
  const std::string folder = canonical->front();

  auto answer = dialogs.ask(
      trust::MessageDialogRequest{
          .title = std::string(kAddProjectTitle),
          .message = "Allow Quarn Agents with local access to read and edit files and run "
                     "commands in " +
                     folder + "?",
          .confirm_label = "Add project",
          .cancel_label = "Cancel",
      },
      stop);
  if (!answer || !*answer) return current();
  // The page may have lost its privilege while the dialog was open.
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, stop); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  auto status = supervisor.update_local_project(std::move(app), folder, true, stop);
  if (!status) return std::unexpected(std::move(status.error()));
  return supervisor::to_json(*status);
}

std::expected<json::Value, std::string> remove_local_project(
    const trust::CallingWindow& window, supervisor::BridgeSupervisor& supervisor,
    std::shared_ptr<supervisor::ApplicationHandle> app, std::string root, std::stop_token stop) {
  if (auto guard = supervisor::authorize_privileged_command(window, supervisor, stop); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  return remove_local_project_authorized(supervisor, std::move(app), std::move(root),
                                         std::move(stop));
}

std::expected<json::Value, std::string> remove_local_project_authorized(
    supervisor::BridgeSupervisor& supervisor, std::shared_ptr<supervisor::ApplicationHandle> app,
    std::string root, std::stop_token stop) {
  auto status = supervisor.update_local_project(std::move(app), std::move(root), false, stop);
  if (!status) return std::unexpected(std::move(status.error()));
  return supervisor::to_json(*status);
}

}  // namespace quarn::harness
