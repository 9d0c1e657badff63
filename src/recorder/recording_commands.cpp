#include "recorder/recording_commands.h"

#include "common/ids.h"
#include "trust/origin.h"

namespace quarn::recorder {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::string production_origin() { return std::string(service_origin(Channel::Production)); }

// The page's URL while it is on the production service origin (scheme, host and port with the
// default filled in; path, query and fragment do not count). The recording authorization is tied
// to that origin whatever this build's channel.
std::expected<std::string, std::string> production_page_url(const trust::CallingWindow& window) {
  auto url = window.current_url();
  if (!url) return fail(kRecordingAuthorizationUnavailable);
  auto page = trust::parse_url(*url);
  auto production = trust::parse_url(production_origin());
  if (!page || !production || !trust::same_origin(*page, *production))
    return fail(kRecordingAuthorizationUnavailable);
  return std::move(*url);
}

std::expected<SecretBytes, std::string> page_cookies(const trust::CallingWindow& window,
                                                     const std::string& url) {
  auto cookies = window.cookies_for(url);
  if (!cookies) return fail(trust::kWebAuthenticationUnavailable);
  return trust::cookie_header_value(*cookies);
}

std::expected<void, std::string> guard(const trust::CallingWindow& window,
                                       const RecordingCommandContext& context) {
  if (auto valid = trust::validate_window(window, context.supervisor.channel); !valid)
    return fail(valid.error());
  return {};
}

std::expected<json::Value, std::string> start_account(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    const RecordingAccountStartRequest& request,
    const std::optional<recording::RecordingTitleContext>& title_context, std::stop_token stop) {
  // Without the page's cookies the supervisor decides from the account binding it holds.
  SecretBytes cookie =
      recording_cookie_header(window, context.supervisor.channel).value_or(SecretBytes());
  auto principal = context.supervisor.authorize_recording_account_start(
      request.binding_id, cookie.view(), std::move(stop));
  cookie.clear();
  if (!principal) return std::unexpected(std::move(principal.error()));
  auto status = context.runtime.start_account_with_title_context(*principal, request.recording_id,
                                                                 title_context);
  if (!status) return std::unexpected(message(status.error()));
  if (auto lease = context.supervisor.retain_active_account_recording_lease(request.binding_id,
                                                                            request.recording_id);
      !lease) {
    (void)context.runtime.stop_account(*principal);
    return std::unexpected(std::move(lease.error()));
  }
  return recording::to_json(*status);
}

std::expected<json::Value, std::string> start_legacy(const RecordingCommandContext& context,
                                                     const RecordingLegacyStartRequest& request) {
  auto binding = context.supervisor.authorize_recording_local(request.binding_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto status =
      context.runtime.start(*binding, request.recording_id, request.parent_id, request.title);
  if (!status) return std::unexpected(message(status.error()));
  if (auto lease = context.supervisor.retain_active_recording_lease(request.binding_id,
                                                                    request.recording_id);
      !lease) {
    (void)context.runtime.stop(*binding);
    return std::unexpected(std::move(lease.error()));
  }
  return recording::to_json(*status);
}

}  // namespace

std::expected<SecretBytes, std::string> recording_cookie_header(const trust::CallingWindow& window,
                                                                Channel channel) {
  if (auto valid = trust::validate_window(window, channel); !valid) return fail(valid.error());
  auto url = production_page_url(window);
  if (!url) return std::unexpected(std::move(url.error()));
  auto header = page_cookies(window, *url);
  if (header && header->empty()) return fail(trust::kWebAuthenticationUnavailable);
  return header;
}

std::expected<json::Value, std::string> recording_bind_workspace(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    const RecordingBindWorkspaceRequest& request, std::stop_token stop) {
  if (auto guarded = guard(window, context); !guarded) return std::unexpected(guarded.error());
  if (!parse_uuid(request.workspace_id)) return fail(kRecordingWorkspaceInvalid);
  auto url = production_page_url(window);
  if (!url) return std::unexpected(std::move(url.error()));
  // An empty header is not refused here: the bootstrap begins first and the supervisor refuses
  // it, so a bind begun earlier can no longer commit.
  auto header = page_cookies(window, *url);
  if (!header) return std::unexpected(std::move(header.error()));
  auto commit = context.supervisor.bind_recording_workspace(production_origin(), *header,
                                                            request.workspace_id, std::move(stop));
  if (!commit) return std::unexpected(std::move(commit.error()));
  json::Value result = json::Value::object();
  result["bindingId"] = commit->binding_id;
  result["workspaceId"] = commit->workspace_id;
  result["tenantKind"] = std::string(recording::tenant_kind_name(commit->tenant_kind));
  return result;
}

std::expected<json::Value, std::string> recording_bind_account(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    std::stop_token stop) {
  auto header = recording_cookie_header(window, context.supervisor.channel);
  if (!header) return std::unexpected(std::move(header.error()));
  auto binding_id =
      context.supervisor.bind_recording_account(production_origin(), *header, std::move(stop));
  if (!binding_id) return std::unexpected(std::move(binding_id.error()));
  json::Value result = json::Value::object();
  result["bindingId"] = std::move(*binding_id);
  return result;
}

std::expected<json::Value, std::string> recording_start(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    const RecordingStartRequest& request,
    const std::optional<recording::RecordingTitleContext>& title_context, std::stop_token stop) {
  if (auto guarded = guard(window, context); !guarded) return std::unexpected(guarded.error());
  if (const auto* account = std::get_if<RecordingAccountStartRequest>(&request))
    return start_account(window, context, *account, title_context, std::move(stop));
  return start_legacy(context, std::get<RecordingLegacyStartRequest>(request));
}

std::expected<json::Value, std::string> recording_revoke_web_bindings(
    const trust::CallingWindow& window, const RecordingCommandContext& context) {
  if (auto guarded = guard(window, context); !guarded) return std::unexpected(guarded.error());
  if (auto revoked = context.supervisor.revoke_recording_web_bindings(); !revoked)
    return std::unexpected(std::move(revoked.error()));
  return json::Value();
}

}  // namespace quarn::recorder
