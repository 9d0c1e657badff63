#include "recorder/recording_commands.h"

#include "common/ids.h"
#include "common/text_failure.h"
#include "trust/origin.h"

namespace quarn::recorder {
namespace {

std::string production_origin() { return std::string(service_origin(Channel::Production)); }

// The page's URL while it is on the production service origin (scheme, host and port with the
// default filled in; path, query and fragment do not count). The recording authorization is tied
// to that origin whatever this build's channel.
std::expected<std::string, std::string> production_page_url(const trust::CallingWindow& window) {
  auto url = window.current_url();
  if (!url) return text_failure(kRecordingAuthorizationUnavailable);
  auto page = trust::parse_url(*url);
  auto production = trust::parse_url(production_origin());
  if (!page || !production || !trust::same_origin(*page, *production))
    return text_failure(kRecordingAuthorizationUnavailable);
  return std::move(*url);
}

std::expected<SecretBytes, std::string> page_cookies(const trust::CallingWindow& window,
                                                     const std::string& url) {
  auto cookies = window.cookies_for(url);
  if (!cookies) return text_failure(trust::kWebAuthenticationUnavailable);
  return trust::cookie_header_value(*cookies);
}

std::expected<void, std::string> guard(const trust::CallingWindow& window,
                                       const RecordingCommandContext& context) {
  if (auto valid = trust::validate_window(window, context.supervisor.channel); !valid)
    return text_failure(valid.error());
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

using recording::RecordingError;
using recording::RecordingPrincipal;
using recording::RecordingStatus;
using recording::RecordingStatusState;
using recording::VerifiedRecordingBinding;
using RuntimeResult = std::expected<RecordingStatus, RecordingError>;

// Whom a binding id names: the current account binding first, else the workspace binding.
using Principal = std::variant<RecordingPrincipal, VerifiedRecordingBinding>;

std::expected<Principal, std::string> resolve_principal(supervisor::BridgeSupervisor& supervisor,
                                                        std::string_view binding_id) {
  if (auto account = supervisor.authorize_recording_account_for(binding_id, false))
    return Principal(std::move(*account));
  auto binding = supervisor.authorize_recording_local(binding_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return Principal(std::move(*binding));
}

// The guard, then the principal.
std::expected<Principal, std::string> guarded_principal(const trust::CallingWindow& window,
                                                        const RecordingCommandContext& context,
                                                        std::string_view binding_id) {
  if (auto guarded = guard(window, context); !guarded) return std::unexpected(guarded.error());
  return resolve_principal(context.supervisor, binding_id);
}

bool ended(RecordingStatusState state) {
  return state == RecordingStatusState::Stopped || state == RecordingStatusState::Uploading ||
         state == RecordingStatusState::Uploaded || state == RecordingStatusState::Error;
}

std::expected<json::Value, std::string> status_value(
    const std::expected<RecordingStatus, std::string>& status) {
  if (!status) return std::unexpected(status.error());
  return recording::to_json(*status);
}

std::expected<json::Value, std::string> status_value(const RuntimeResult& status) {
  if (!status) return std::unexpected(message(status.error()));
  return recording::to_json(*status);
}

// Clears the lease of `recording_id` held by `owner`: whether one was cleared.
std::expected<bool, std::string> clear_lease(supervisor::BridgeSupervisor& supervisor,
                                             const VerifiedRecordingBinding& binding,
                                             std::string_view recording_id) {
  return supervisor.clear_active_recording_lease(binding, recording_id);
}
std::expected<bool, std::string> clear_lease(supervisor::BridgeSupervisor& supervisor,
                                             const RecordingPrincipal& principal,
                                             std::string_view recording_id) {
  return supervisor.clear_active_account_recording_lease(principal, recording_id);
}

template <typename Owner>
std::expected<RecordingStatus, std::string> finish_stop(supervisor::BridgeSupervisor& supervisor,
                                                        const Owner& owner,
                                                        const RuntimeResult& result) {
  if (!result) return std::unexpected(message(result.error()));
  if (!result->recording_id) return text_failure(kStopUnidentified);
  auto cleared = clear_lease(supervisor, owner, *result->recording_id);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  // The recording is stopped all the same; only the answer says the lease was someone else's.
  if (!*cleared) return text_failure(kStopLeaseMismatch);
  return *result;
}

template <typename Owner>
std::expected<RecordingStatus, std::string> finish_status(supervisor::BridgeSupervisor& supervisor,
                                                          const Owner& owner,
                                                          const RuntimeResult& result) {
  if (!result) return std::unexpected(message(result.error()));
  if (!result->recording_id || !ended(result->state)) return *result;
  if (auto cleared = clear_lease(supervisor, owner, *result->recording_id); !cleared)
    return std::unexpected(std::move(cleared.error()));
  return *result;
}

// The finalize request names the transcript language only for the languages the service knows.
bool finalize_language(std::string_view language) {
  return language == "en" || language == "zh-CN" || language == "zh-TW";
}

std::expected<recording_upload::RecordingHttpAdapter, std::string> header_adapter(
    const RecordingCommandContext& context, const SecretBytes& cookie_header) {
  auto adapter = recording_upload::RecordingHttpAdapter::create(cookie_header.view(), context.http);
  if (!adapter) return std::unexpected(message(adapter.error()));
  return std::move(*adapter);
}

// The service adapter over the page's cookies; the header does not outlive the adapter's copy.
std::expected<recording_upload::RecordingHttpAdapter, std::string> cookie_adapter(
    const trust::CallingWindow& window, const RecordingCommandContext& context) {
  auto header = recording_cookie_header(window, context.supervisor.channel);
  if (!header) return std::unexpected(std::move(header.error()));
  auto adapter = header_adapter(context, *header);
  header->clear();
  return adapter;
}

std::expected<json::Value, std::string> null_or_error(
    const std::expected<void, RecordingError>& result) {
  if (!result) return std::unexpected(message(result.error()));
  return json::Value();
}

// The list as the page reads it, or kPendingListUnavailable when it cannot be written as JSON.
std::expected<json::Value, std::string> written_list(json::Value list) {
  if (!json::write_compact(list)) return text_failure(kPendingListUnavailable);
  return list;
}

}  // namespace

std::expected<SecretBytes, std::string> recording_cookie_header(const trust::CallingWindow& window,
                                                                Channel channel) {
  if (auto valid = trust::validate_window(window, channel); !valid)
    return text_failure(valid.error());
  auto url = production_page_url(window);
  if (!url) return std::unexpected(std::move(url.error()));
  auto header = page_cookies(window, *url);
  if (header && header->empty()) return text_failure(trust::kWebAuthenticationUnavailable);
  return header;
}

std::expected<json::Value, std::string> recording_bind_workspace(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    const RecordingBindWorkspaceRequest& request, std::stop_token stop) {
  if (auto guarded = guard(window, context); !guarded) return std::unexpected(guarded.error());
  if (!parse_uuid(request.workspace_id)) return text_failure(kRecordingWorkspaceInvalid);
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
  return recording_bind_account_with_cookies(context, *header, std::move(stop));
}

std::expected<json::Value, std::string> recording_bind_account_with_cookies(
    const RecordingCommandContext& context, const SecretBytes& cookie_header,
    std::stop_token stop) {
  auto binding_id = context.supervisor.bind_recording_account(production_origin(), cookie_header,
                                                              std::move(stop));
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

std::expected<json::Value, std::string> recording_pause(const trust::CallingWindow& window,
                                                        const RecordingCommandContext& context,
                                                        const RecordingBindingRequest& request) {
  auto principal = guarded_principal(window, context, request.binding_id);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (const auto* account = std::get_if<RecordingPrincipal>(&*principal))
    return status_value(context.runtime.pause_or_resume_account(*account));
  return status_value(
      context.runtime.pause_or_resume(std::get<VerifiedRecordingBinding>(*principal)));
}

std::expected<json::Value, std::string> recording_stop(const trust::CallingWindow& window,
                                                       const RecordingCommandContext& context,
                                                       const RecordingBindingRequest& request) {
  auto principal = guarded_principal(window, context, request.binding_id);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (const auto* account = std::get_if<RecordingPrincipal>(&*principal)) {
    return status_value(finish_recording_stop_account(context.supervisor, *account,
                                                      context.runtime.stop_account(*account)));
  }
  const auto& binding = std::get<VerifiedRecordingBinding>(*principal);
  return status_value(
      finish_recording_stop(context.supervisor, binding, context.runtime.stop(binding)));
}

std::expected<json::Value, std::string> recording_status(const trust::CallingWindow& window,
                                                         const RecordingCommandContext& context,
                                                         const RecordingBindingRequest& request) {
  auto principal = guarded_principal(window, context, request.binding_id);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (const auto* account = std::get_if<RecordingPrincipal>(&*principal)) {
    return status_value(finish_recording_status_account(context.supervisor, *account,
                                                        context.runtime.status_account(*account)));
  }
  const auto& binding = std::get<VerifiedRecordingBinding>(*principal);
  return status_value(
      finish_recording_status(context.supervisor, binding, context.runtime.status(binding)));
}

std::expected<json::Value, std::string> recording_list_pending(
    const trust::CallingWindow& window, const RecordingCommandContext& context,
    const RecordingBindingRequest& request) {
  auto principal = guarded_principal(window, context, request.binding_id);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (const auto* account = std::get_if<RecordingPrincipal>(&*principal)) {
    return finish_pending_list_account(context.supervisor, *account,
                                       context.runtime.list_pending_account(*account));
  }
  const auto& binding = std::get<VerifiedRecordingBinding>(*principal);
  return finish_pending_list(context.supervisor, binding, context.runtime.list_pending(binding));
}

std::expected<json::Value, std::string> recording_upload(const trust::CallingWindow& window,
                                                         const RecordingCommandContext& context,
                                                         const RecordingOperationRequest& request,
                                                         const std::optional<std::string>& language,
                                                         std::stop_token stop) {
  auto header = recording_cookie_header(window, context.supervisor.channel);
  if (!header) return std::unexpected(std::move(header.error()));
  return recording_upload_with_cookies(context, *header, request, language, std::move(stop));
}

std::expected<json::Value, std::string> recording_upload_with_cookies(
    const RecordingCommandContext& context, const SecretBytes& cookie_header,
    const RecordingOperationRequest& request, const std::optional<std::string>& language,
    std::stop_token stop) {
  auto adapter = header_adapter(context, cookie_header);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  if (language && finalize_language(*language)) adapter->set_language(*language);
  auto principal = resolve_principal(context.supervisor, request.binding_id);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (const auto* account = std::get_if<RecordingPrincipal>(&*principal)) {
    return status_value(context.runtime.upload_account(*account, request.recording_id,
                                                       request.target, *adapter, std::move(stop)));
  }
  return status_value(context.runtime.upload(std::get<VerifiedRecordingBinding>(*principal),
                                             request.recording_id, *adapter, std::move(stop)));
}

std::expected<json::Value, std::string> recording_discard(const trust::CallingWindow& window,
                                                          const RecordingCommandContext& context,
                                                          const RecordingDiscardRequest& request,
                                                          std::stop_token stop) {
  if (auto guarded = guard(window, context); !guarded) return std::unexpected(guarded.error());
  using recording::DiscardMode;
  if (auto account =
          context.supervisor.authorize_recording_account_for(request.binding_id, false)) {
    if (request.mode == DiscardMode::ConfirmLocalPending) {
      // Only a recording the service may know of goes to the service.
      auto local = context.runtime.discard_account_local(*account, request.recording_id);
      if (local || local.error().kind() != recording::RecordingErrorKind::ReconciliationRequired)
        return null_or_error(local);
    }
    auto adapter = cookie_adapter(window, context);
    if (!adapter) return std::unexpected(std::move(adapter.error()));
    return null_or_error(context.runtime.discard_account_reconciled(
        *account, request.recording_id, request.mode, *adapter, std::move(stop)));
  }
  auto binding = context.supervisor.authorize_recording_local(request.binding_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  std::expected<recording_upload::RecordingHttpAdapter, std::string> adapter =
      std::unexpected(std::string());
  if (request.mode == DiscardMode::ConfirmLocalPending) {
    // Nothing goes to the service: the page's cookies are not even read.
    auto offline = recording_upload::RecordingHttpAdapter::build("", true, context.http);
    if (!offline) return std::unexpected(message(offline.error()));
    adapter = std::move(*offline);
  } else {
    adapter = cookie_adapter(window, context);
  }
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return null_or_error(context.runtime.discard(*binding, request.recording_id, request.mode,
                                               *adapter, std::move(stop)));
}

std::expected<RecordingStatus, std::string> finish_recording_stop(
    supervisor::BridgeSupervisor& supervisor, const VerifiedRecordingBinding& binding,
    const RuntimeResult& result) {
  return finish_stop(supervisor, binding, result);
}

std::expected<RecordingStatus, std::string> finish_recording_stop_account(
    supervisor::BridgeSupervisor& supervisor, const RecordingPrincipal& principal,
    const RuntimeResult& result) {
  return finish_stop(supervisor, principal, result);
}

std::expected<RecordingStatus, std::string> finish_recording_status(
    supervisor::BridgeSupervisor& supervisor, const VerifiedRecordingBinding& binding,
    const RuntimeResult& result) {
  return finish_status(supervisor, binding, result);
}

std::expected<RecordingStatus, std::string> finish_recording_status_account(
    supervisor::BridgeSupervisor& supervisor, const RecordingPrincipal& principal,
    const RuntimeResult& result) {
  return finish_status(supervisor, principal, result);
}

std::expected<json::Value, std::string> finish_pending_list_account(
    supervisor::BridgeSupervisor& supervisor, const RecordingPrincipal& principal,
    const std::expected<std::vector<recording::PendingRecording>, RecordingError>& pending) {
  if (!pending) return std::unexpected(message(pending.error()));
  for (const auto& entry : *pending) {
    if (!ended(entry.state)) continue;
    if (auto cleared = clear_lease(supervisor, principal, entry.recording_id); !cleared)
      return std::unexpected(std::move(cleared.error()));
  }
  json::Value list = json::Value::array();
  for (const auto& entry : *pending) list.push_back(json::sorted_keys(recording::to_json(entry)));
  return written_list(std::move(list));
}

std::expected<json::Value, std::string> finish_pending_list(
    supervisor::BridgeSupervisor& supervisor, const VerifiedRecordingBinding& binding,
    const std::expected<std::vector<recording::PendingRecording>, RecordingError>& pending) {
  if (!pending) return std::unexpected(message(pending.error()));
  for (const auto& entry : *pending) {
    // An ended recording of another workspace never clears this binding's lease.
    if (entry.workspace_id != binding.workspace_id || !ended(entry.state)) continue;
    if (auto cleared = clear_lease(supervisor, binding, entry.recording_id); !cleared)
      return std::unexpected(std::move(cleared.error()));
  }
  json::Value list = json::Value::array();
  for (const auto& entry : *pending) {
    if (!entry.workspace_id) return text_failure(kLegacyWithoutWorkspace);
    json::Value object = recording::to_json(entry);
    object.erase("legacyFixed");
    object.erase("uploadLocked");
    list.push_back(json::sorted_keys(object));
  }
  return written_list(std::move(list));
}

std::expected<json::Value, std::string> recording_revoke_web_bindings(
    const trust::CallingWindow& window, const RecordingCommandContext& context) {
  if (auto guarded = guard(window, context); !guarded) return std::unexpected(guarded.error());
  if (auto revoked = context.supervisor.revoke_recording_web_bindings(); !revoked)
    return std::unexpected(std::move(revoked.error()));
  return json::Value();
}

}  // namespace quarn::recorder
