// The request records of the recording commands. They are strict: a key a record does not define
// refuses the argument, so the page cannot slip a value past a command that would ignore it.
#include <algorithm>
#include <initializer_list>

#include "recorder/recording_commands.h"

namespace quarn::recorder {
namespace {

using json::JsonError;
using json::ObjectReader;
using json::Unknown;
using json::Value;

std::unexpected<JsonError> refuse(std::string_view message) {
  return std::unexpected(JsonError{std::string(message)});
}

bool has_only_keys(const Value& object, std::initializer_list<std::string_view> keys) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) return false;
  }
  return true;
}

template <typename T>
std::expected<T, JsonError> finished(ObjectReader& reader, T value) {
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return value;
}

std::expected<RecordingAccountStartRequest, JsonError> read_account_start(const Value& request) {
  if (!request.is_object()) return refuse("account recording start: expected an object");
  if (!has_only_keys(request, {"bindingId", "recordingId"}))
    return refuse("account recording start has an unexpected field");
  ObjectReader reader(request, Unknown::Reject, "account recording start");
  RecordingAccountStartRequest out;
  out.binding_id = reader.string("bindingId");
  out.recording_id = reader.string("recordingId");
  return finished(reader, std::move(out));
}

std::expected<RecordingLegacyStartRequest, JsonError> read_legacy_start(const Value& request) {
  RecordingLegacyStartRequest out;
  if (request.is_array()) {
    if (request.size() != 4 || !request[0].is_string() || !request[1].is_string() ||
        !(request[2].is_string() || request[2].is_null()) || !request[3].is_string())
      return refuse("legacy recording start: expected four values");
    out.binding_id = request[0].get<std::string>();
    out.recording_id = request[1].get<std::string>();
    if (request[2].is_string()) out.parent_id = request[2].get<std::string>();
    out.title = request[3].get<std::string>();
    return out;
  }
  ObjectReader reader(request, Unknown::Reject, "legacy recording start");
  out.binding_id = reader.string("bindingId");
  out.recording_id = reader.string("recordingId");
  out.parent_id = reader.optional_string("parentId");
  out.title = reader.string("title");
  return finished(reader, std::move(out));
}

}  // namespace

std::expected<RecordingBindWorkspaceRequest, JsonError> read_bind_workspace_request(
    const Value& request) {
  if (request.is_array()) {
    if (request.size() != 1 || !request[0].is_string())
      return refuse("recording bind request: expected one workspace id");
    return RecordingBindWorkspaceRequest{request[0].get<std::string>()};
  }
  ObjectReader reader(request, Unknown::Reject, "recording bind request");
  RecordingBindWorkspaceRequest out{reader.string("workspaceId")};
  return finished(reader, std::move(out));
}

std::expected<void, JsonError> read_bind_account_request(const Value& request) {
  if (!request.is_object()) return refuse("invalid type, expected an empty object");
  if (!request.empty()) return refuse(kBindRequestMustBeEmpty);
  return {};
}

std::expected<RecordingStartRequest, JsonError> read_recording_start_request(const Value& request) {
  if (auto account = read_account_start(request)) return RecordingStartRequest(std::move(*account));
  if (auto legacy = read_legacy_start(request)) return RecordingStartRequest(std::move(*legacy));
  return refuse(kStartRequestUnmatched);
}

std::expected<std::optional<recording::RecordingTitleContext>, JsonError>
read_title_context_argument(const Value& value) {
  if (value.is_null()) return std::nullopt;
  auto context = recording::from_json<recording::RecordingTitleContext>(value);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::optional(*context);
}

std::expected<recording::UploadTarget, JsonError> read_upload_target_request(const Value& value) {
  if (!value.is_object()) return refuse("invalid type, expected a recording upload target object");
  if (!has_only_keys(value, {"workspaceId", "parentId", "title"}))
    return refuse(kUploadTargetUnexpectedField);
  ObjectReader reader(value, Unknown::Reject, "recording upload target");
  recording::UploadTarget target;
  target.workspace_id = reader.string("workspaceId");
  target.parent_id = reader.optional_string("parentId");
  target.title = reader.string("title");
  return finished(reader, std::move(target));
}

std::expected<RecordingBindingRequest, JsonError> read_binding_request(const Value& request) {
  ObjectReader reader(request, Unknown::Reject, "recording request");
  RecordingBindingRequest out{reader.string("bindingId")};
  return finished(reader, std::move(out));
}

std::expected<RecordingOperationRequest, JsonError> read_operation_request(const Value& request) {
  ObjectReader reader(request, Unknown::Reject, "recording upload request");
  RecordingOperationRequest out;
  out.binding_id = reader.string("bindingId");
  out.recording_id = reader.string("recordingId");
  const Value* target = reader.get("target");
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  if (target != nullptr && !target->is_null()) {
    auto read = read_upload_target_request(*target);
    if (!read) return std::unexpected(std::move(read.error()));
    out.target = std::move(*read);
  }
  return out;
}

std::expected<RecordingDiscardRequest, JsonError> read_discard_request(const Value& request) {
  ObjectReader reader(request, Unknown::Reject, "recording discard request");
  RecordingDiscardRequest out;
  out.binding_id = reader.string("bindingId");
  out.recording_id = reader.string("recordingId");
  const Value* mode = reader.get("mode");
  if (mode == nullptr) reader.fail("missing \"mode\"");
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  auto read = recording::from_json<recording::DiscardMode>(*mode);
  if (!read) return std::unexpected(std::move(read.error()));
  out.mode = *read;
  return out;
}

std::expected<std::optional<std::string>, JsonError> read_language_argument(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return refuse("language: invalid type, expected a string");
  return std::optional(value.get<std::string>());
}

}  // namespace quarn::recorder
