// The recording commands of the main window's page. The page never hands the desktop an identity
// to trust: it binds recordings to a workspace or to the signed-in account with its own sign-in
// cookies, receives a random binding id, and names that id in every later command.
//
// Each command is a plain function: the calling window, the supervisor and the recording runtime
// in, the command's JSON value or its error text out. Every one runs the window guard first. The
// bodies block (on the service, the permission gate, the capture worker), so they never run on
// the interface thread.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/secret.h"
#include "recording/runtime/recording_runtime.h"
#include "recording/store/recording_title.h"
#include "recording/store/recording_validation.h"
#include "supervisor/supervisor.h"
#include "trust/window_guard.h"

namespace quarn::recorder {

inline constexpr std::string_view kRecordingAuthorizationUnavailable =
    "Recording authorization is unavailable";
inline constexpr std::string_view kRecordingWorkspaceInvalid = "Recording workspace is invalid";
inline constexpr std::string_view kBindRequestMustBeEmpty = "recording bind request must be empty";
inline constexpr std::string_view kStartRequestUnmatched =
    "data did not match any variant of untagged enum RecordingStartRequest";
inline constexpr std::string_view kUploadTargetUnexpectedField =
    "recording upload target has an unexpected field";

// What the commands act on: the application's supervisor and recording runtime.
struct RecordingCommandContext {
  supervisor::BridgeSupervisor& supervisor;
  recording::RecordingRuntime& runtime;
};

// ---- Request records ----
//
// Readers of the commands' arguments as the dispatcher hands them over; an argument that is
// absent reaches them as null. Their messages travel inside the dispatcher's argument error.

struct RecordingBindWorkspaceRequest {
  std::string workspace_id;
  bool operator==(const RecordingBindWorkspaceRequest&) const = default;
};
// {"workspaceId": text} exactly, or [text].
std::expected<RecordingBindWorkspaceRequest, json::JsonError> read_bind_workspace_request(
    const json::Value& request);

// The account bind takes the empty object and nothing else.
std::expected<void, json::JsonError> read_bind_account_request(const json::Value& request);

struct RecordingAccountStartRequest {
  std::string binding_id;
  std::string recording_id;
  bool operator==(const RecordingAccountStartRequest&) const = default;
};
struct RecordingLegacyStartRequest {
  std::string binding_id;
  std::string recording_id;
  std::optional<std::string> parent_id;
  std::string title;
  bool operator==(const RecordingLegacyStartRequest&) const = default;
};
using RecordingStartRequest =
    std::variant<RecordingAccountStartRequest, RecordingLegacyStartRequest>;

// The account form ({"bindingId", "recordingId"} exactly) when the value fits it, else the
// legacy form ({"bindingId", "recordingId", "parentId"?, "title"} or the array of the four),
// else kStartRequestUnmatched.
std::expected<RecordingStartRequest, json::JsonError> read_recording_start_request(
    const json::Value& request);
// Null is none; otherwise a title context (object or two-element array).
std::expected<std::optional<recording::RecordingTitleContext>, json::JsonError>
read_title_context_argument(const json::Value& value);
// {"workspaceId", "parentId"?, "title"}; parentId null or absent is none.
std::expected<recording::UploadTarget, json::JsonError> read_upload_target_request(
    const json::Value& value);

// ---- The page's cookies ----

// The Cookie header of the calling window's page, built only while that page is on the
// production service origin (whatever this build's channel): the window guard, then the origin
// (kRecordingAuthorizationUnavailable), then the cookies in the view's order joined with "; "
// ("Quarn Web authentication is unavailable" when unreadable or none).
std::expected<SecretBytes, std::string> recording_cookie_header(const trust::CallingWindow& window,
                                                                Channel channel);

// ---- Commands ----

// {"bindingId", "workspaceId", "tenantKind"}.
std::expected<json::Value, std::string> recording_bind_workspace(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    const RecordingBindWorkspaceRequest& request, std::stop_token stop = {});
// {"bindingId"}.
std::expected<json::Value, std::string> recording_bind_account(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    std::stop_token stop = {});
// The new recording's status; the recording id becomes the active recording lease, and a
// recording whose lease cannot be recorded is stopped again.
std::expected<json::Value, std::string> recording_start(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    const RecordingStartRequest& request,
    const std::optional<recording::RecordingTitleContext>& title_context,
    std::stop_token stop = {});
// Null; both web bindings are gone and a recording in progress goes on.
std::expected<json::Value, std::string> recording_revoke_web_bindings(
    const trust::CallingWindow& window, const RecordingCommandContext& context);

}  // namespace quarn::recorder
