#include "recording/upload/recording_http.h"

#include <unistd.h>

#include <cerrno>

namespace quarn::recording_upload {
namespace {

constexpr std::string_view kStatusPath = "/api/recording/status";
constexpr std::string_view kSignPath = "/api/recording/sign";
constexpr std::string_view kFinalizePath = "/api/recording/finalize";
constexpr std::string_view kDiscardPath = "/api/recording/discard";
constexpr std::string_view kLocalBindingPath = "/api/recording/local-binding";
constexpr std::string_view kAccountBindingPath = "/api/recording/account-binding";

std::unexpected<UploadError> fail(UploadErrorKind kind) {
  return std::unexpected(UploadError(kind));
}

template <typename T>
std::expected<T, UploadError> decoded(std::expected<T, json::JsonError> record) {
  if (!record) return fail(UploadErrorKind::RemoteMismatch);
  return std::move(*record);
}

// application/x-www-form-urlencoded: unreserved bytes as they are, space as "+", the rest %XX.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string status_url(std::string_view origin, std::string_view recording_id,
                       std::string_view workspace_id) {
  return std::string(origin) + std::string(kStatusPath) +
         "?recording_id=" + form_encode(recording_id) +
         "&workspace_id=" + form_encode(workspace_id);
}

// The header list holds the cookie: wiped before its memory is released.
struct WipedRequest {
  HttpRequest request;
  ~WipedRequest() {
    for (auto& [name, value] : request.headers) wipe(value);
  }
};

}  // namespace

std::string_view origin_of(const AuthSnapshot& auth) {
  if (const auto* workspace = std::get_if<NetworkAuth>(&auth))
    return workspace->binding.backend_origin;
  return std::get<AccountNetworkAuth>(auth).backend_origin;
}

std::expected<RemoteStatus, UploadError> status_from_wire(StatusWire wire) {
  RemoteStatus status;
  status.recording_id = std::move(wire.recording_id);
  status.workspace_id = std::move(wire.workspace_id);
  status.owner_user_id = std::move(wire.owner_user_id);
  if (wire.state == "open") {
    status.kind = RemoteStatus::Kind::Open;
    status.tracks = std::move(wire.tracks);
  } else if (wire.state == "not_found") {
    status.kind = RemoteStatus::Kind::NotFound;
  } else if (wire.state == "discarded") {
    status.kind = RemoteStatus::Kind::Discarded;
    status.tracks = std::move(wire.tracks);
  } else if (wire.state == "finalized" && wire.finalize_response) {
    status.kind = RemoteStatus::Kind::Finalized;
    status.tracks = std::move(wire.tracks);
    status.finalize_response = std::move(wire.finalize_response);
  } else {
    return fail(UploadErrorKind::RemoteMismatch);
  }
  return status;
}

UploadError classify_http_error(long status, std::string_view body) {
  if (status == 401 || status == 403) return UploadErrorKind::Unauthorized;
  if (status == 404) return UploadErrorKind::RecordingNotFound;
  if (status == 409) {
    std::optional<std::string> code;
    if (auto value = json::parse_strict(body); value && value->is_object()) {
      auto it = value->find("code");
      if (it != value->end() && it->is_string()) code = it->get<std::string>();
    }
    if (code == "RECORDING_BUSY") return UploadErrorKind::RecordingBusy;
    if (code == "RECORDING_FINALIZED") return UploadErrorKind::RecordingFinalized;
    if (code == "RECORDING_DISCARDED") return UploadErrorKind::RecordingDiscarded;
    return UploadErrorKind::RecordingConflict;
  }
  if (status >= 500 && status <= 599) return UploadErrorKind::Network;
  return UploadErrorKind::RemoteMismatch;
}

RecordingHttpAdapter::RecordingHttpAdapter(std::shared_ptr<const SecretBytes> cookie, bool offline,
                                           Options options)
    : cookie_(std::move(cookie)),
      client_(std::make_shared<const HttpClient>(options.client)),
      storage_client_(std::make_shared<const HttpClient>(options.client)),
      offline_(offline),
      limits_(options.limits) {}

std::expected<RecordingHttpAdapter, recording::RecordingError> RecordingHttpAdapter::create(
    std::string_view cookie_header, Options options) {
  if (cookie_header.empty())
    return std::unexpected(recording::RecordingError(UploadError(UploadErrorKind::Unauthorized)));
  return build(cookie_header, false, std::move(options));
}

std::expected<RecordingHttpAdapter, recording::RecordingError> RecordingHttpAdapter::build(
    std::string_view cookie_header, bool offline, Options options) {
  auto cookie = std::make_shared<const SecretBytes>(SecretBytes::from(cookie_header));
  return RecordingHttpAdapter(std::move(cookie), offline, std::move(options));
}

std::expected<HttpResponse, UploadError> RecordingHttpAdapter::authenticated_response(
    HttpRequest request, bool allow_not_found) const {
  WipedRequest sent{std::move(request)};
  sent.request.headers.emplace_back("Cookie", std::string(cookie_->view()));
  sent.request.progress_limits = limits_;
  auto response = client_->send(sent.request);
  if (!response) return fail(UploadErrorKind::Network);
  if (response->ok() || (response->status == 404 && allow_not_found)) return std::move(*response);
  return std::unexpected(classify_http_error(response->status, response->body));
}

std::expected<HttpResponse, UploadError> RecordingHttpAdapter::post_json(std::string_view origin,
                                                                         std::string_view path,
                                                                         std::string body) const {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(origin) + std::string(path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return authenticated_response(std::move(request), false);
}

std::expected<RemoteStatus, UploadError> RecordingHttpAdapter::status(
    std::string_view recording_id, std::string_view workspace_id, const NetworkAuth& auth) const {
  return status_account(recording_id, workspace_id,
                        AccountNetworkAuth{{}, auth.binding.backend_origin, {}});
}

std::expected<RemoteStatus, UploadError> RecordingHttpAdapter::status_account(
    std::string_view recording_id, std::string_view workspace_id,
    const AccountNetworkAuth& auth) const {
  HttpRequest request;
  request.url = status_url(auth.backend_origin, recording_id, workspace_id);
  auto response = authenticated_response(std::move(request), true);
  if (!response) return std::unexpected(response.error());
  auto wire = decoded(recording::read_status_wire(response->body));
  if (!wire) return std::unexpected(wire.error());
  return status_from_wire(std::move(*wire));
}

std::expected<SignResponse, UploadError> RecordingHttpAdapter::sign(const AuthSnapshot& auth,
                                                                    const SignBody& body) const {
  auto response = post_json(origin_of(auth), kSignPath, recording::write_sign_body(body));
  if (!response) return std::unexpected(response.error());
  return decoded(recording::read_sign_response(response->body));
}

json::Value RecordingHttpAdapter::finalize_body(const StableFinalizeManifest& manifest) const {
  json::Value body = recording::to_json(manifest);
  if (body.is_object() && language_) body["language"] = *language_;
  return json::sorted_keys(body);
}

std::expected<FinalizeResponse, UploadError> RecordingHttpAdapter::finalize(
    const AuthSnapshot& auth, const StableFinalizeManifest& manifest) const {
  auto text = json::write_compact(finalize_body(manifest));
  if (!text) return fail(UploadErrorKind::RemoteMismatch);
  auto response = post_json(origin_of(auth), kFinalizePath, std::move(*text));
  if (!response) return std::unexpected(response.error());
  auto value = recording::parse_record_text(response->body);
  if (!value) return fail(UploadErrorKind::RemoteMismatch);
  return decoded(recording::from_json<FinalizeResponse>(*value));
}

std::expected<DiscardResponse, UploadError> RecordingHttpAdapter::discard(
    const AuthSnapshot& auth, const DiscardBody& body) const {
  auto response = post_json(origin_of(auth), kDiscardPath, recording::write_discard_body(body));
  if (!response) return std::unexpected(response.error());
  return decoded(recording::read_discard_response(response->body));
}

std::expected<void, UploadError> RecordingHttpAdapter::put(TrackKind, const Url& signed_upload_url,
                                                           const recording::OpenFile& file,
                                                           std::uint64_t length) const {
  HttpRequest request;
  request.method = "PUT";
  request.url = signed_upload_url.text;
  request.progress_limits = limits_;
  std::uint64_t offset = 0;
  const int fd = file.fd();
  request.body_source = HttpBodySource{
      length, [fd, &offset](std::span<char> buffer) -> std::optional<std::size_t> {
        while (true) {
          const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::nullopt;
          offset += static_cast<std::uint64_t>(n);
          return static_cast<std::size_t>(n);
        }
      }};
  auto response = storage_client_->send(request);
  if (!response || !response->ok()) return fail(UploadErrorKind::Network);
  return {};
}

std::expected<AuthorizationWire, UploadError> RecordingHttpAdapter::authorize(
    const recording::VerifiedRecordingBinding& binding) const {
  if (offline_) return fail(UploadErrorKind::Network);
  json::Value body = json::Value::object();
  body["workspaceId"] = binding.workspace_id;
  auto text = json::write_compact(body);
  if (!text) return fail(UploadErrorKind::RemoteMismatch);
  auto response = post_json(binding.backend_origin, kLocalBindingPath, std::move(*text));
  if (!response) return std::unexpected(response.error());
  auto wire = decoded(recording::read_authorization_wire(response->body));
  if (!wire) return std::unexpected(wire.error());
  if (!wire->authorized) return fail(UploadErrorKind::Unauthorized);
  return std::move(*wire);
}

std::expected<AccountAuthorizationWire, UploadError> RecordingHttpAdapter::authorize_account(
    const recording::RecordingPrincipal& principal) const {
  if (offline_) return fail(UploadErrorKind::Network);
  auto response = post_json(principal.backend_origin, kAccountBindingPath, "{}");
  if (!response) return std::unexpected(response.error());
  auto wire = decoded(recording::read_account_authorization_wire(response->body));
  if (!wire) return std::unexpected(wire.error());
  if (!wire->authorized || wire->user_id != principal.owner_user_id)
    return fail(UploadErrorKind::Unauthorized);
  return std::move(*wire);
}

}  // namespace quarn::recording_upload
