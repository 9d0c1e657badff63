// The device authorisation of the privileged commands and the harness session authorisation.
#include "supervisor/supervisor_web_authorization.h"

#include "common/ids.h"
#include "common/text_failure.h"
#include "supervisor/supervisor.h"
#include "trust/attempt_transport.h"
#include "trust/device_pairing.h"

namespace quarn::supervisor {
namespace {

using json::ObjectReader;
using json::Unknown;
using json::Value;

constexpr std::string_view kHarnessSessionsPath = "/api/harness/sessions/";

}  // namespace

std::expected<DeviceAuthorization, json::JsonError> read_device_authorization(
    std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reply(*document, Unknown::Ignore, "device authorization");
  DeviceAuthorization out;
  out.authorized = reply.boolean("authorized");
  out.device_id = reply.string("deviceId");
  if (auto done = reply.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<AuthorizedHarnessSession, json::JsonError> read_authorized_harness_session_response(
    std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reply(*document, Unknown::Ignore, "harness session authorization");
  const Value& session = reply.object("session");
  if (auto done = reply.finish(); !done) return std::unexpected(std::move(done.error()));
  ObjectReader record(session, Unknown::Ignore, "session");
  AuthorizedHarnessSession out;
  out.worker_id = record.string("worker_id");
  out.cwd = record.string("cwd");
  const std::string kind = record.string("harness_kind");
  out.harness_session_id = record.string("harness_session_id");
  if (auto done = record.finish(); !done) return std::unexpected(std::move(done.error()));
  auto parsed = runtime::parse_harness_kind(kind);
  if (!parsed) return std::unexpected(json::JsonError{"session: unknown harness kind"});
  out.harness_kind = *parsed;
  return out;
}

std::expected<SecretBytes, std::string> authorize_privileged_command(
    const trust::CallingWindow& window, BridgeSupervisor& supervisor, std::stop_token stop) {
  if (auto valid = trust::validate_window(window, supervisor.channel); !valid) {
    return std::unexpected(std::string(valid.error()));
  }
  auto url = window.current_url();
  if (!url) return std::unexpected(std::string(trust::kOriginUnavailable));
  auto cookies = window.cookies_for(*url);
  if (!cookies) return std::unexpected(std::string(trust::kWebAuthenticationUnavailable));
  SecretBytes header = trust::cookie_header_value(*cookies);
  if (auto authorized = supervisor.authorize_web_controls(header, std::move(stop)); !authorized) {
    return std::unexpected(std::move(authorized.error()));
  }
  return header;
}

std::expected<void, std::string> BridgeSupervisor::authorize_web_controls(
    const SecretBytes& cookie_header, std::stop_token stop) {
  if (cookie_header.empty()) return text_failure(trust::kWebAuthenticationUnavailable);
  if (!device_id()) return text_failure(kPairBeforeLocalControls);
  auto has_token = credentials->has_device_token();
  if (!has_token) return text_failure(kCredentialStorageUnavailable);
  if (!*has_token) return text_failure(kPairBeforeLocalControls);
  // Read again: the device may have been cleared while the keychain answered.
  const std::optional<std::string> device = device_id();
  if (!device) return text_failure(kPairBeforeLocalControls);
  const std::optional<std::string> segment = encode_path_segment(*device);
  if (!segment) return text_failure(kLocalAuthorizationUnavailable);

  const trust::TransportContext context = transport(std::move(stop));
  HttpRequest request;
  request.method = "POST";
  request.url = context.origin + std::string(trust::kDevicesPath) + *segment + "/authorize";
  auto reply = trust::send_with_cookies(context, cookie_header, std::move(request));
  if (!reply) {
    // A reply judged by its status even when its body was then cut off.
    const HttpResponse* head = trust::reply_head(reply.error());
    if (!head) return text_failure(kLocalAuthorizationUnavailable);
    return text_failure(head->ok() ? kLocalAuthorizationInvalid : kLocalControlsNotAuthorized);
  }
  if (!reply->ok()) return text_failure(kLocalControlsNotAuthorized);
  auto authorization = read_device_authorization(reply->body);
  if (!authorization) return text_failure(kLocalAuthorizationInvalid);
  if (!authorization->authorized || authorization->device_id != *device) {
    return text_failure(kLocalControlsNotAuthorized);
  }
  return {};
}

std::expected<AuthorizedHarnessSession, std::string> BridgeSupervisor::authorize_harness_session(
    std::string_view session_id, const SecretBytes& cookie_header, std::stop_token stop) {
  if (cookie_header.empty() || !parse_uuid(session_id)) return text_failure(kSessionNotAuthorized);
  const std::optional<std::string> segment = encode_path_segment(session_id);
  if (!segment) return text_failure(kSessionNotAuthorized);

  const trust::TransportContext context = transport(std::move(stop));
  HttpRequest request;
  request.method = "GET";
  request.url = context.origin + std::string(kHarnessSessionsPath) + *segment;
  auto reply = trust::send_with_cookies(context, cookie_header, std::move(request));
  if (!reply) {
    const HttpResponse* head = trust::reply_head(reply.error());
    if (!head) return text_failure(kSessionAuthorizationUnavailable);
    return text_failure(head->ok() ? kSessionAuthorizationInvalid : kSessionNotAuthorized);
  }
  if (!reply->ok()) return text_failure(kSessionNotAuthorized);
  auto session = read_authorized_harness_session_response(reply->body);
  if (!session) return text_failure(kSessionAuthorizationInvalid);
  return std::move(*session);
}

}  // namespace quarn::supervisor
