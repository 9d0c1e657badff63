// Recording authorization: the bootstraps that bracket the page's binding requests, the commits
// that turn a confirmed identity into a random binding id, revocation, the checks that turn a
// binding id back into an identity, the account's capture permission, the active recording
// lease and the tray's fenced snapshots. All state lives in `recording`, under its lock.
#include <limits>

#include "common/ids.h"
#include "common/text_failure.h"
#include "common/time.h"
#include "supervisor/supervisor.h"
#include "trust/attempt_transport.h"

namespace quarn::supervisor {
namespace {

using recording::RecordingPrincipal;
using recording::VerifiedRecordingAccountBinding;
using recording::VerifiedRecordingBinding;

constexpr std::string_view kUnavailable = "Recording authorization is unavailable";
constexpr std::string_view kInvalid = "Recording authorization is invalid";
constexpr std::string_view kStale = "recording_binding_stale";
constexpr std::string_view kQuarantined = "recording_binding_quarantined";
constexpr std::string_view kNotReady = "Recording binding is not ready";
constexpr std::string_view kCaptureRefused = "Recording capture is not authorized";
constexpr std::string_view kIdentityInvalid = "Recording identity is invalid";
constexpr std::string_view kAccountBindingPath = "/api/recording/account-binding";

void saturating_increment(std::uint64_t& value) {
  if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
}

std::string production_origin() { return std::string(service_origin(Channel::Production)); }

// A JSON POST carrying the page's cookies on the supervisor's client; the header's copy is wiped
// however the request ends.
std::expected<HttpResponse, HttpError> post_with_cookie(const HttpClient& client, std::string url,
                                                        std::string_view cookie, std::string body,
                                                        std::stop_token stop) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Cookie", std::string(cookie)}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.stop = std::move(stop);
  auto response = client.send(request);
  wipe(request.headers[0].second);
  return response;
}

bool current(const RecordingBindingState& state, std::uint64_t generation) {
  return generation == state.generation;
}

}  // namespace

std::expected<void, std::string> save_verified_binding(const VerifiedRecordingBindingStore& store,
                                                       const VerifiedRecordingBinding& binding) {
  if (!recording::valid_verified_recording_binding(binding)) return text_failure(kInvalid);
  auto bytes = json::write_compact(recording::to_json(binding));
  if (!bytes) return text_failure(kUnavailable);
  auto text_of = [](DurableFileError error) {
    return error == DurableFileError::Quarantined ? kQuarantined : kUnavailable;
  };
  auto quarantined = store.is_quarantined();
  if (!quarantined) return text_failure(text_of(quarantined.error()));
  auto written = *quarantined ? store.reconcile_quarantine(*bytes) : store.replace(*bytes);
  if (!written) return text_failure(text_of(written.error()));
  return {};
}

std::expected<RecordingBootstrap, std::string> BridgeSupervisor::begin_recording_bootstrap(
    std::string_view origin) {
  if (origin != production_origin()) return text_failure(kUnavailable);
  auto state = recording.lock();
  saturating_increment(state->bootstrap_counter);
  RecordingBootstrap bootstrap;
  bootstrap.origin = std::string(origin);
  bootstrap.device_generation = generation.load();
  bootstrap.device_id = configuration.lock()->device_id;
  bootstrap.generation = state->bootstrap_counter;
  return bootstrap;
}

std::expected<RecordingBindingCommit, std::string> BridgeSupervisor::commit_recording_bootstrap(
    RecordingBootstrap bootstrap, VerifiedRecordingBinding binding) {
  auto state = recording.lock();
  std::lock_guard lifecycle(lifecycle_lock);
  const std::optional<std::string> device_id = configuration.lock()->device_id;

  bool fresh = state->bootstrap_counter == bootstrap.generation;
  if (fresh && binding.device_id) {
    auto token = credentials->has_device_token();
    fresh = generation.load() == bootstrap.device_generation && device_id == bootstrap.device_id &&
            token.has_value() && *token;
  }
  fresh = fresh && bootstrap.origin == production_origin() &&
          binding.backend_origin == bootstrap.origin &&
          (!binding.device_id || bootstrap.device_id == binding.device_id) &&
          recording::valid_verified_recording_binding(binding);
  if (!fresh) return text_failure(kStale);

  if (auto saved = save_verified_binding(recording_binding_store, binding); !saved) {
    if (saved.error() == kQuarantined) {
      saturating_increment(state->generation);
      state->web_binding.reset();
      state->account_binding.reset();
      state->verified.reset();
      advance_recording_tray_fence();
    }
    return std::unexpected(saved.error());
  }

  const std::uint64_t old_generation = state->generation;
  saturating_increment(state->generation);
  RecordingBindingCommit commit{uuid_v4(), binding.workspace_id, binding.tenant_kind};
  state->verified = binding;
  auto& account = state->account_binding;
  if (account && account->generation == old_generation &&
      account->binding.owner_user_id == binding.owner_user_id &&
      account->binding.backend_origin == binding.backend_origin) {
    account->generation = state->generation;
  } else {
    account.reset();
  }
  state->web_binding = RecordingWebBinding{commit.binding_id, std::move(binding), state->generation,
                                           bootstrap.device_generation};
  advance_recording_tray_fence();
  return commit;
}

std::expected<std::string, std::string> BridgeSupervisor::commit_recording_account_bootstrap(
    RecordingBootstrap bootstrap, VerifiedRecordingAccountBinding binding, bool capture) {
  auto state = recording.lock();
  if (state->bootstrap_counter != bootstrap.generation || bootstrap.origin != production_origin() ||
      binding.backend_origin != bootstrap.origin ||
      !recording::valid_verified_recording_account_binding(binding))
    return text_failure(kStale);
  const std::uint64_t old_generation = state->generation;
  saturating_increment(state->generation);
  std::string binding_id = uuid_v4();
  auto& web = state->web_binding;
  if (web && web->generation == old_generation &&
      web->binding.owner_user_id == binding.owner_user_id &&
      web->binding.backend_origin == binding.backend_origin) {
    web->generation = state->generation;
  } else {
    web.reset();
  }
  state->account_binding =
      RecordingAccountWebBinding{binding_id, std::move(binding), state->generation, capture};
  advance_recording_tray_fence();
  return binding_id;
}

std::expected<void, std::string> BridgeSupervisor::revoke_recording_web_bindings() {
  auto state = recording.lock();
  state->web_binding.reset();
  state->account_binding.reset();
  saturating_increment(state->generation);
  saturating_increment(state->bootstrap_counter);
  advance_recording_tray_fence();
  return {};
}

std::expected<VerifiedRecordingBinding, std::string> BridgeSupervisor::authorize_recording_local(
    std::string_view binding_id) {
  auto state = recording.lock();
  const auto& web = state->web_binding;
  if (!web || !current(*state, web->generation) || web->binding_id != binding_id)
    return text_failure(kNotReady);
  return web->binding;
}

std::expected<RecordingPrincipal, std::string> BridgeSupervisor::authorize_recording_account_for(
    std::string_view binding_id, bool capture_required) {
  auto state = recording.lock();
  const auto& account = state->account_binding;
  if (!account || !current(*state, account->generation) || account->binding_id != binding_id)
    return text_failure(kNotReady);
  if (capture_required && !account->capture_authorized) return text_failure(kCaptureRefused);
  return RecordingPrincipal{account->binding.owner_user_id, account->binding.backend_origin};
}

std::optional<std::string> BridgeSupervisor::recording_account_capture_handle() {
  auto state = recording.lock();
  const auto& account = state->account_binding;
  if (!account || !current(*state, account->generation) || !account->capture_authorized)
    return std::nullopt;
  return account->binding_id;
}

std::expected<void, std::string> BridgeSupervisor::set_recording_account_capture(
    std::string_view binding_id, const RecordingPrincipal& principal, bool capture) {
  auto state = recording.lock();
  auto& account = state->account_binding;
  if (!account || !current(*state, account->generation) || account->binding_id != binding_id ||
      account->binding.owner_user_id != principal.owner_user_id ||
      account->binding.backend_origin != principal.backend_origin)
    return text_failure(kNotReady);
  account->capture_authorized = capture;
  return {};
}

std::expected<RecordingPrincipal, std::string>
BridgeSupervisor::apply_recording_account_capture_response(
    std::string_view binding_id, const RecordingPrincipal& principal,
    const recording::AccountAuthorizationWire& reply) {
  if (reply.authorized && reply.user_id == principal.owner_user_id) {
    if (reply.can_capture) {
      if (auto set = set_recording_account_capture(binding_id, principal, *reply.can_capture); !set)
        return std::unexpected(set.error());
    }
    return authorize_recording_account_for(binding_id, true);
  }
  if (auto set = set_recording_account_capture(binding_id, principal, false); !set)
    return std::unexpected(set.error());
  return text_failure(kCaptureRefused);
}

std::expected<RecordingPrincipal, std::string> BridgeSupervisor::authorize_recording_account_start(
    std::string_view binding_id, std::string_view cookie, std::stop_token stop) {
  auto principal = authorize_recording_account_for(binding_id, false);
  if (!principal) return principal;
  if (cookie.empty() || principal->backend_origin != production_origin())
    return authorize_recording_account_for(binding_id, true);

  auto response = post_with_cookie(*service_client,
                                   principal->backend_origin + std::string(kAccountBindingPath),
                                   cookie, "{}", std::move(stop));
  auto refuse = [&](std::string_view text) -> std::expected<RecordingPrincipal, std::string> {
    if (auto set = set_recording_account_capture(binding_id, *principal, false); !set)
      return std::unexpected(set.error());
    return text_failure(text);
  };
  // A reply whose status arrived but whose body was cut off is judged by that status: a 2xx
  // that cannot be read is invalid, whatever the stored flag says.
  const HttpResponse* head = response ? &*response : trust::reply_head(response.error());
  if (head == nullptr || (head->status >= 500 && head->status <= 599))
    return authorize_recording_account_for(binding_id, true);
  if (!head->ok()) return refuse(kCaptureRefused);
  if (!response) return refuse(kInvalid);
  auto reply = recording::read_account_authorization_wire(response->body);
  if (!reply) return refuse(kInvalid);
  return apply_recording_account_capture_response(binding_id, *principal, *reply);
}

namespace {

constexpr std::string_view kNotAuthorized = "Recording is not authorized";
constexpr std::string_view kLocalBindingPath = "/api/recording/local-binding";

// The reply of a binding request, or the text its failure gives: no reply at all is
// "unavailable", a status outside 2xx "not authorized" (a redirect is never followed), a 2xx
// whose body did not arrive whole "invalid".
std::expected<std::string, std::string> binding_reply(
    const std::expected<HttpResponse, HttpError>& response) {
  if (!response) {
    const HttpResponse* head = trust::reply_head(response.error());
    if (head == nullptr) return text_failure(kUnavailable);
    return text_failure(head->ok() ? kInvalid : kNotAuthorized);
  }
  if (!response->ok()) return text_failure(kNotAuthorized);
  return response->body;
}

}  // namespace

std::expected<RecordingBindingCommit, std::string> BridgeSupervisor::bind_recording_workspace(
    std::string_view origin, const SecretBytes& cookie_header, std::string_view workspace_id,
    std::stop_token stop) {
  auto bootstrap = begin_recording_bootstrap(origin);
  if (!bootstrap) return std::unexpected(std::move(bootstrap.error()));
  // From here a failure drops the bootstrap uncommitted.
  if (cookie_header.empty() || !parse_uuid(workspace_id) ||
      bootstrap->origin != production_origin())
    return text_failure(kUnavailable);
  json::Value body = json::Value::object();
  body["workspaceId"] = std::string(workspace_id);
  auto text = json::write_compact(body);
  if (!text) return text_failure(kUnavailable);
  auto reply = binding_reply(
      post_with_cookie(*service_client, bootstrap->origin + std::string(kLocalBindingPath),
                       cookie_header.view(), std::move(*text), std::move(stop)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto wire = recording::read_authorization_wire(*reply);
  if (!wire) return text_failure(kInvalid);
  VerifiedRecordingBinding binding{
      wire->user_id,   bootstrap->origin, wire->workspace_id,           wire->tenant_kind,
      wire->tenant_id, std::nullopt,      format_rfc3339(clock().now())};
  // The service must confirm the very workspace text the page asked for.
  if (!wire->authorized || wire->workspace_id != workspace_id ||
      !recording::valid_verified_recording_binding(binding))
    return text_failure(kNotAuthorized);
  return commit_recording_bootstrap(std::move(*bootstrap), std::move(binding));
}

std::expected<std::string, std::string> BridgeSupervisor::bind_recording_account(
    std::string_view origin, const SecretBytes& cookie_header, std::stop_token stop) {
  auto bootstrap = begin_recording_bootstrap(origin);
  if (!bootstrap) return std::unexpected(std::move(bootstrap.error()));
  if (cookie_header.empty() || bootstrap->origin != production_origin())
    return text_failure(kUnavailable);
  auto reply = binding_reply(post_with_cookie(*service_client,
                                              bootstrap->origin + std::string(kAccountBindingPath),
                                              cookie_header.view(), "{}", std::move(stop)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto wire = recording::read_account_authorization_wire(*reply);
  if (!wire) return text_failure(kInvalid);
  VerifiedRecordingAccountBinding binding{wire->user_id, bootstrap->origin,
                                          format_rfc3339(clock().now())};
  if (!wire->authorized || !recording::valid_verified_recording_account_binding(binding))
    return text_failure(kNotAuthorized);
  const bool capture = wire->can_capture.value_or(false);
  return commit_recording_account_bootstrap(std::move(*bootstrap), std::move(binding), capture);
}

std::expected<void, std::string> BridgeSupervisor::retain_active_recording_lease(
    std::string_view binding_id, std::string_view lease_id) {
  if (!is_canonical_uuid(lease_id)) return text_failure(kIdentityInvalid);
  auto binding = authorize_recording_local(binding_id);
  if (!binding) return std::unexpected(binding.error());
  recording.lock()->active_lease = ActiveRecordingLease{std::string(lease_id), std::move(*binding)};
  return {};
}

std::expected<void, std::string> BridgeSupervisor::retain_active_account_recording_lease(
    std::string_view binding_id, std::string_view lease_id) {
  if (!is_canonical_uuid(lease_id)) return text_failure(kIdentityInvalid);
  auto principal = authorize_recording_account_for(binding_id, true);
  if (!principal) return std::unexpected(principal.error());
  auto state = recording.lock();
  state->active_lease = ActiveRecordingLease{std::string(lease_id), std::move(*principal)};
  advance_recording_tray_fence();
  return {};
}

std::expected<bool, std::string> BridgeSupervisor::clear_active_recording_lease(
    const VerifiedRecordingBinding& binding, std::string_view lease_id) {
  auto state = recording.lock();
  auto& lease = state->active_lease;
  if (!lease || lease->lease_id != lease_id) return false;
  const auto* owner = std::get_if<VerifiedRecordingBinding>(&lease->owner);
  if (owner == nullptr || !recording::same_binding_identity(*owner, binding)) return false;
  lease.reset();
  return true;
}

std::expected<bool, std::string> BridgeSupervisor::clear_active_account_recording_lease(
    const RecordingPrincipal& principal, std::string_view lease_id) {
  auto state = recording.lock();
  auto& lease = state->active_lease;
  if (!lease || lease->lease_id != lease_id) return false;
  const auto* owner = std::get_if<RecordingPrincipal>(&lease->owner);
  if (owner == nullptr || *owner != principal) return false;
  lease.reset();
  advance_recording_tray_fence();
  return true;
}

std::optional<VerifiedRecordingBinding> BridgeSupervisor::active_recording_stop_identity() {
  auto state = recording.lock();
  if (!state->active_lease) return std::nullopt;
  const auto* owner = std::get_if<VerifiedRecordingBinding>(&state->active_lease->owner);
  if (owner == nullptr) return std::nullopt;
  return *owner;
}

std::optional<RecordingPrincipal> BridgeSupervisor::active_account_recording_stop_identity() {
  auto state = recording.lock();
  if (!state->active_lease) return std::nullopt;
  const auto* owner = std::get_if<RecordingPrincipal>(&state->active_lease->owner);
  if (owner == nullptr) return std::nullopt;
  return *owner;
}

std::optional<std::string> BridgeSupervisor::active_recording_lease_id() {
  auto state = recording.lock();
  if (!state->active_lease) return std::nullopt;
  return state->active_lease->lease_id;
}

std::optional<RecordingTraySnapshot> BridgeSupervisor::recording_tray_snapshot() {
  auto state = recording.lock();
  const std::uint64_t device_generation = generation.load();
  auto fence = [&](std::optional<std::string> lease_id) {
    return RecordingTrayFence{std::move(lease_id), recording_tray_fence.load(), state->generation,
                              device_generation};
  };
  if (state->active_lease) {
    const auto* owner = std::get_if<VerifiedRecordingBinding>(&state->active_lease->owner);
    if (owner == nullptr) return std::nullopt;
    return RecordingTraySnapshot{*owner, fence(state->active_lease->lease_id)};
  }
  const auto& web = state->web_binding;
  if (!web || !current(*state, web->generation) ||
      (web->binding.device_id && web->device_generation != device_generation))
    return std::nullopt;
  return RecordingTraySnapshot{web->binding, fence(std::nullopt)};
}

std::optional<RecordingAccountTraySnapshot> BridgeSupervisor::recording_tray_account_snapshot() {
  auto state = recording.lock();
  if (!state->active_lease) return std::nullopt;
  const auto* owner = std::get_if<RecordingPrincipal>(&state->active_lease->owner);
  if (owner == nullptr) return std::nullopt;
  return RecordingAccountTraySnapshot{
      *owner, RecordingTrayFence{state->active_lease->lease_id, recording_tray_fence.load(),
                                 state->generation, generation.load()}};
}

bool BridgeSupervisor::recording_tray_fence_matches(const RecordingTrayFence& fence) {
  auto state = recording.lock();
  const std::optional<std::string> lease_id =
      state->active_lease ? std::optional(state->active_lease->lease_id) : std::nullopt;
  return fence.counter == recording_tray_fence.load() && fence.generation == state->generation &&
         fence.device_generation == generation.load() && fence.lease_id == lease_id;
}

}  // namespace quarn::supervisor
