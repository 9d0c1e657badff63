#include "recording/upload/recording_uploader.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "common/channel.h"

namespace quarn::recording_upload {
namespace {

using recording::FrozenStoppedManifest;
using recording::ManifestError;
using recording::RecordingState;
using recording::SignedTrackStatus;
using recording::TrackKind;

std::size_t slot(TrackKind kind) { return kind == TrackKind::Mic ? 0 : 1; }

std::optional<std::uint64_t> frozen_bytes(const FrozenStoppedManifest& frozen, TrackKind kind) {
  for (const auto& track : frozen.tracks) {
    if (track.kind == kind) return track.bytes;
  }
  return std::nullopt;
}

std::string canonical_path(const Manifest& manifest, TrackKind kind) {
  return recording::canonical_server_path(manifest.identity.owner_user_id, manifest.recording_id,
                                          kind);
}

// A store result as the uploader's.
template <typename T>
std::expected<T, UploadError> lifted(std::expected<T, ManifestError> result) {
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}
template <typename T>
std::expected<void, UploadError> written(const std::expected<T, ManifestError>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// The finalize record of a manifest just read; Invalid when it has none.
template <typename M>
std::expected<StableFinalizeManifest, UploadError> stable_record(
    std::expected<M, UploadError> manifest) {
  if (!manifest) return std::unexpected(manifest.error());
  if (!manifest->stable_finalize) return std::unexpected(ManifestError::Invalid);
  return std::move(*manifest->stable_finalize);
}

SignedTrackStatuses empty_statuses() {
  return {SignedTrackStatus{{}, TrackKind::Mic, false},
          SignedTrackStatus{{}, TrackKind::System, false}};
}

// The moment, on the upload's clock, from which signed URLs are no longer used: t0 plus the
// reply's lifetime less the margin, kept in whole seconds beside t0's fraction so that any
// lifetime the service names can be held. None means already expired.
class SignDeadline {
 public:
  SignDeadline(std::chrono::nanoseconds t0, std::uint64_t expires_in_seconds) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(t0);
    const auto seconds = static_cast<std::uint64_t>(whole.count());
    const std::uint64_t margin = static_cast<std::uint64_t>(kSignMargin.count());
    if (seconds > std::numeric_limits<std::uint64_t>::max() - expires_in_seconds) return;
    const std::uint64_t sum = seconds + expires_in_seconds;
    if (sum < margin) return;
    at_ = std::pair{sum - margin, t0 - whole};
  }

  bool expired(std::chrono::nanoseconds elapsed) const {
    if (!at_) return true;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto now = std::pair{static_cast<std::uint64_t>(whole.count()), elapsed - whole};
    return now >= *at_;
  }

 private:
  std::optional<std::pair<std::uint64_t, std::chrono::nanoseconds>> at_;
};

}  // namespace

UploadClock::UploadClock(const Clock& clock, Sleeper& sleeper, std::stop_token stop)
    : clock_(clock), sleeper_(sleeper), start_(clock.steady_now()), stop_(std::move(stop)) {}

std::chrono::nanoseconds UploadClock::elapsed() const {
  const auto since = clock_.steady_now() - start_;
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

bool UploadClock::sleep(std::chrono::nanoseconds duration) const {
  if (stop_.stop_requested()) return false;
  return sleeper_.sleep_for(duration, stop_);
}

UploadClock system_upload_clock(std::stop_token stop) {
  return UploadClock(system_clock(), system_sleeper(), std::move(stop));
}

std::pair<std::string, std::string> status_query(const VerifiedRecordingBinding& binding,
                                                 std::string_view recording_id) {
  return {std::string(recording_id), binding.workspace_id};
}

std::expected<void, UploadError> validate_remote_identity(const Manifest& manifest,
                                                          std::string_view recording_id,
                                                          std::string_view workspace_id,
                                                          std::string_view owner_user_id) {
  if (recording_id != manifest.recording_id || workspace_id != manifest.identity.workspace_id ||
      owner_user_id != manifest.identity.owner_user_id)
    return std::unexpected(UploadErrorKind::RemoteMismatch);
  return {};
}

std::expected<SignedTrackStatuses, UploadError> validate_remote_tracks(
    const Manifest& manifest, const std::vector<RemoteTrack>& tracks, bool require_present) {
  if (!manifest.frozen_stopped) return std::unexpected(ManifestError::Invalid);
  const FrozenStoppedManifest& frozen = *manifest.frozen_stopped;
  if (tracks.size() != 2 || frozen.tracks.size() != 2)
    return std::unexpected(UploadErrorKind::RemoteMismatch);
  SignedTrackStatuses statuses = empty_statuses();
  PresentFlags seen{false, false};
  for (const RemoteTrack& track : tracks) {
    const std::size_t at = slot(track.kind);
    if (seen[at] || track.path != canonical_path(manifest, track.kind) ||
        frozen_bytes(frozen, track.kind) != track.bytes || (require_present && !track.present))
      return std::unexpected(UploadErrorKind::RemoteMismatch);
    seen[at] = true;
    statuses[at] = SignedTrackStatus{track.path, track.kind, track.present};
  }
  return statuses;
}

std::expected<bool, UploadError> validate_sign_targets(const Manifest& manifest,
                                                       const std::vector<SignTarget>& targets,
                                                       PresentFlags present) {
  if (targets.size() > 2) return std::unexpected(UploadErrorKind::RemoteMismatch);
  PresentFlags targeted{false, false};
  for (const SignTarget& target : targets) {
    const std::size_t at = slot(target.kind);
    if (targeted[at] || present[at] || target.token.empty() ||
        target.path != canonical_path(manifest, target.kind))
      return std::unexpected(UploadErrorKind::RemoteMismatch);
    targeted[at] = true;
  }
  return (present[0] || targeted[0]) && (present[1] || targeted[1]);
}

std::expected<SignedTrackStatuses, UploadError> statuses_from_manifest(const Manifest& manifest) {
  if (manifest.tracks.size() != 2) return std::unexpected(UploadErrorKind::RemoteMismatch);
  SignedTrackStatuses statuses = empty_statuses();
  PresentFlags seen{false, false};
  for (const auto& track : manifest.tracks) {
    const std::size_t at = slot(track.kind);
    if (seen[at]) return std::unexpected(UploadErrorKind::RemoteMismatch);
    seen[at] = true;
    statuses[at] = SignedTrackStatus{track.server_path.value_or(std::string()), track.kind,
                                     track.server_present};
  }
  return statuses;
}

std::expected<void, UploadError> validate_storage_url(std::string_view origin, const Url& url) {
  const bool known_origin = origin == service_origin(Channel::Production) ||
                            origin == service_origin(Channel::Development);
  if (url.has_credentials() || !known_origin || url.scheme != "https" ||
      url.effective_port() != std::uint16_t{443} || url.host.empty())
    return std::unexpected(UploadErrorKind::InvalidTarget);
  return {};
}

std::expected<void, UploadError> validate_account_remote(const Manifest& view,
                                                         const RemoteStatus& status) {
  if (auto same = validate_remote_identity(view, status.recording_id, status.workspace_id,
                                           status.owner_user_id);
      !same)
    return same;
  if (status.kind == RemoteStatus::Kind::NotFound) return {};
  auto tracks =
      validate_remote_tracks(view, status.tracks, status.kind == RemoteStatus::Kind::Finalized);
  if (!tracks) return std::unexpected(tracks.error());
  return {};
}

bool same_immutable_binding(const VerifiedRecordingBinding& fresh,
                            const VerifiedRecordingBinding& old) {
  return fresh.owner_user_id == old.owner_user_id && fresh.backend_origin == old.backend_origin &&
         fresh.workspace_id == old.workspace_id && fresh.tenant_kind == old.tenant_kind &&
         fresh.tenant_id == old.tenant_id && fresh.device_id == old.device_id;
}

RecordingUploader::RecordingUploader(const RecordingManifestStore& store, const RecordingHttp& api,
                                     const UploadClock& clock, const RecordingOperationLocks& locks)
    : store_(store), api_(api), clock_(clock), locks_(locks) {}

std::expected<void, UploadError> RecordingUploader::still_wanted() const {
  if (clock_.stop_requested()) return std::unexpected(UploadErrorKind::Network);
  return {};
}

std::expected<Manifest, UploadError> RecordingUploader::current_manifest(
    const VerifiedRecordingBinding& binding, std::string_view recording_id) const {
  auto loaded = store_.load(binding, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(ManifestError::Invalid);
  return std::move(**loaded);
}

std::expected<NetworkAuth, UploadError> RecordingUploader::fresh_auth(
    const NetworkAuth& auth) const {
  if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
  auto wire = api_.authorize(auth.binding);
  if (!wire) return std::unexpected(wire.error());
  if (!wire->authorized) return std::unexpected(UploadErrorKind::Unauthorized);
  VerifiedRecordingBinding fresh{
      wire->user_id,   auth.binding.backend_origin, wire->workspace_id,          wire->tenant_kind,
      wire->tenant_id, auth.binding.device_id,      format_rfc3339(clock_.now())};
  if (!same_immutable_binding(fresh, auth.binding))
    return std::unexpected(UploadErrorKind::RemoteMismatch);
  // The snapshot keeps no copy of the cookie: no call reads it, and the adapter holds its own
  // in memory that is wiped.
  return NetworkAuth{std::move(fresh), {}};
}

std::expected<UploadOutcome, UploadError> RecordingUploader::upload(
    const NetworkAuth& auth, const std::string& recording_id) const {
  auto lease = locks_.acquire(recording_id, RecordingOperationKind::Upload);
  if (!lease) return std::unexpected(lease.error());
  auto manifest = current_manifest(auth.binding, recording_id);
  if (!manifest) return std::unexpected(manifest.error());
  switch (manifest->state) {
    case RecordingState::Recording:
      return std::unexpected(UploadErrorKind::ActiveRecording);
    case RecordingState::Uploaded:
      return reconcile_uploaded(auth, recording_id);
    case RecordingState::Error:
      if (!manifest->frozen_stopped) return std::unexpected(ManifestError::Invalid);
      break;
    case RecordingState::Stopped:
    case RecordingState::Uploading:
      break;
  }
  if (auto begun = store_.begin_or_resume_upload(auth.binding, recording_id); !begun)
    return std::unexpected(begun.error());
  return run_upload_attempts(auth, recording_id);
}

std::expected<UploadOutcome, UploadError> RecordingUploader::reconcile_uploaded(
    const NetworkAuth& auth, const std::string& recording_id) const {
  auto proof = store_.has_cleanup_proof(auth.binding, recording_id);
  if (proof && *proof) {
    auto manifest = current_manifest(auth.binding, recording_id);
    if (!manifest) return std::unexpected(manifest.error());
    if (!manifest->finalize_response) return std::unexpected(ManifestError::Invalid);
    return UploadOutcome::finalized(*manifest->finalize_response);
  }
  if (!proof && proof.error() != ManifestError::Invalid) return std::unexpected(proof.error());

  for (std::uint64_t pass = 0; pass < kUploadAttempts; ++pass) {
    auto fresh = fresh_auth(auth);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
    const auto [id, workspace] = status_query(auth.binding, recording_id);
    auto status = api_.status(id, workspace, *fresh);
    if (!status) {
      const auto kind = status.error().kind();
      if (kind != UploadErrorKind::Network && kind != UploadErrorKind::RecordingBusy &&
          kind != UploadErrorKind::RecordingDiscarded)
        return std::unexpected(status.error());
      if (pass + 1 == kUploadAttempts) return std::unexpected(UploadErrorKind::RetryExhausted);
      if (!clock_.sleep(backoff(pass))) return std::unexpected(UploadErrorKind::Network);
      continue;
    }
    if (status->kind == RemoteStatus::Kind::Open || status->kind == RemoteStatus::Kind::NotFound)
      return std::unexpected(UploadErrorKind::RemoteMismatch);
    auto manifest = current_manifest(auth.binding, recording_id);
    if (!manifest) return std::unexpected(manifest.error());
    if (auto same = validate_remote_identity(*manifest, status->recording_id, status->workspace_id,
                                             status->owner_user_id);
        !same)
      return std::unexpected(same.error());
    const bool finalized = status->kind == RemoteStatus::Kind::Finalized;
    if (auto tracks = validate_remote_tracks(*manifest, status->tracks, finalized); !tracks)
      return std::unexpected(tracks.error());
    if (!finalized) return UploadOutcome::discarded();
    if (auto recorded =
            store_.record_finalize_response(auth.binding, recording_id, *status->finalize_response);
        !recorded)
      return std::unexpected(recorded.error());
    return UploadOutcome::finalized(*status->finalize_response);
  }
  return std::unexpected(UploadErrorKind::RetryExhausted);
}

std::expected<UploadOutcome, UploadError> RecordingUploader::attempt_loop(
    const std::function<std::expected<AttemptEnd, UploadError>(bool& ends_upload)>& attempt) const {
  for (std::uint64_t n = 0; n < kUploadAttempts; ++n) {
    const bool last = n + 1 == kUploadAttempts;
    bool ends_upload = false;
    auto end = attempt(ends_upload);
    if (end) {
      if (end->kind == AttemptEnd::Kind::Finalized) return UploadOutcome::finalized(end->response);
      if (end->kind == AttemptEnd::Kind::Discarded) return UploadOutcome::discarded();
      if (last) return std::unexpected(UploadErrorKind::RetryExhausted);
      continue;
    }
    // An abandoned upload ends here rather than counting down its attempts.
    if (ends_upload || clock_.stop_requested()) return std::unexpected(end.error());
    switch (end.error().kind()) {
      case UploadErrorKind::Network:
      case UploadErrorKind::RecordingBusy:
        if (last) return std::unexpected(UploadErrorKind::RetryExhausted);
        if (!clock_.sleep(backoff(n))) return std::unexpected(UploadErrorKind::Network);
        break;
      case UploadErrorKind::RecordingFinalized:
      case UploadErrorKind::RecordingDiscarded:
        if (last) return std::unexpected(UploadErrorKind::RetryExhausted);
        break;
      default:
        return std::unexpected(end.error());
    }
  }
  return std::unexpected(UploadErrorKind::RetryExhausted);
}

std::expected<UploadOutcome, UploadError> RecordingUploader::run_upload_attempts(
    const NetworkAuth& auth, const std::string& recording_id) const {
  return attempt_loop([&](bool& ends_upload) -> std::expected<AttemptEnd, UploadError> {
    ends_upload = false;
    return run_upload_attempt(auth, recording_id);
  });
}

std::expected<AttemptEnd, UploadError> RecordingUploader::run_upload_attempt(
    const NetworkAuth& auth, const std::string& recording_id) const {
  auto fresh = fresh_auth(auth);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
  const auto [id, workspace] = status_query(auth.binding, recording_id);
  auto status = api_.status(id, workspace, *fresh);
  if (!status) return std::unexpected(status.error());
  auto manifest = current_manifest(auth.binding, recording_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto same = validate_remote_identity(*manifest, status->recording_id, status->workspace_id,
                                           status->owner_user_id);
      !same)
    return std::unexpected(same.error());

  switch (status->kind) {
    case RemoteStatus::Kind::NotFound:
      return sign_and_upload(auth, *fresh, *manifest, {false, false});
    case RemoteStatus::Kind::Open: {
      auto statuses = validate_remote_tracks(*manifest, status->tracks, false);
      if (!statuses) return std::unexpected(statuses.error());
      if (auto recorded = store_.record_signed_tracks(auth.binding, recording_id, *statuses);
          !recorded)
        return std::unexpected(recorded.error());
      auto reloaded = current_manifest(auth.binding, recording_id);
      if (!reloaded) return std::unexpected(reloaded.error());
      return sign_and_upload(auth, *fresh, *reloaded,
                             {(*statuses)[0].present, (*statuses)[1].present});
    }
    case RemoteStatus::Kind::Finalized: {
      auto statuses = validate_remote_tracks(*manifest, status->tracks, true);
      if (!statuses) return std::unexpected(statuses.error());
      if (auto recorded = store_.record_signed_tracks(auth.binding, recording_id, *statuses);
          !recorded)
        return std::unexpected(recorded.error());
      if (auto recorded = store_.record_finalize_response(auth.binding, recording_id,
                                                          *status->finalize_response);
          !recorded)
        return std::unexpected(recorded.error());
      return AttemptEnd::finalized(*status->finalize_response);
    }
    case RemoteStatus::Kind::Discarded:
      if (auto tracks = validate_remote_tracks(*manifest, status->tracks, false); !tracks)
        return std::unexpected(tracks.error());
      return AttemptEnd::discarded();
  }
  return std::unexpected(UploadErrorKind::RemoteMismatch);
}

std::expected<AttemptEnd, UploadError> RecordingUploader::sign_and_upload(
    const NetworkAuth& auth, const NetworkAuth& fresh, const Manifest& manifest,
    PresentFlags present) const {
  const VerifiedRecordingBinding& binding = auth.binding;
  const std::string& id = manifest.recording_id;
  SignSteps steps;
  steps.body = SignBody{id, manifest.identity.workspace_id, std::nullopt, {}};
  steps.storage_origin = manifest.identity.backend_origin;
  steps.record_statuses = [&](const SignedTrackStatuses& statuses) {
    return written(store_.record_signed_tracks(binding, id, statuses));
  };
  steps.directory = [&] { return lifted(store_.operation_directory(binding, id)); };
  steps.finalize_record = [&] { return stable_record(current_manifest(binding, id)); };
  steps.record_finalize = [&](const FinalizeResponse& response) {
    return written(store_.record_finalize_response(binding, id, response));
  };
  return sign_and_upload_with(manifest, present, fresh, steps);
}

std::expected<AttemptEnd, UploadError> RecordingUploader::sign_and_upload_with(
    const Manifest& manifest, PresentFlags present, const AuthSnapshot& fresh,
    const SignSteps& steps) const {
  if (!manifest.frozen_stopped) return std::unexpected(ManifestError::Invalid);
  const FrozenStoppedManifest& frozen = *manifest.frozen_stopped;
  if (frozen.tracks.size() != 2) return std::unexpected(UploadErrorKind::RemoteMismatch);

  SignBody body = steps.body;
  body.tracks.clear();
  for (const auto& track : frozen.tracks)
    body.tracks.push_back(recording::SignTrack{track.kind, track.bytes});

  if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
  const auto t0 = clock_.elapsed();
  auto signed_reply = api_.sign(fresh, body);
  if (!signed_reply) return std::unexpected(signed_reply.error());
  const SignDeadline deadline(t0, signed_reply->expires_in_seconds);
  const std::vector<SignTarget>& targets = signed_reply->targets;

  auto covered = validate_sign_targets(manifest, targets, present);
  if (!covered) return std::unexpected(covered.error());
  if (!*covered) return AttemptEnd::retry();

  auto statuses = statuses_from_manifest(manifest);
  if (!statuses) return std::unexpected(statuses.error());
  for (const SignTarget& target : targets)
    (*statuses)[slot(target.kind)] = SignedTrackStatus{target.path, target.kind, false};
  if ((*statuses)[0].path.empty() || (*statuses)[1].path.empty())
    return std::unexpected(UploadErrorKind::RemoteMismatch);
  if (auto recorded = steps.record_statuses(*statuses); !recorded)
    return std::unexpected(recorded.error());
  if (!targets.empty() && deadline.expired(clock_.elapsed())) return AttemptEnd::retry();

  if (present[0] && present[1]) {
    auto record = steps.finalize_record();
    if (!record) return std::unexpected(record.error());
    if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
    auto response = api_.finalize(fresh, *record);
    if (!response) return std::unexpected(response.error());
    if (auto recorded = steps.record_finalize(*response); !recorded)
      return std::unexpected(recorded.error());
    return AttemptEnd::finalized(std::move(*response));
  }

  auto directory = steps.directory();
  if (!directory) return std::unexpected(directory.error());
  for (const SignTarget& target : targets) {
    if (deadline.expired(clock_.elapsed())) return AttemptEnd::retry();
    if (auto valid = validate_storage_url(steps.storage_origin, target.signed_upload_url); !valid)
      return std::unexpected(valid.error());
    // The track is streamed from this open file; its length is checked before anything is sent.
    auto file = directory->open_track(target.kind, recording::TrackAccess::ReadOnly);
    if (!file) return std::unexpected(file.error());
    auto length = recording::regular_file_length(*file);
    if (!length) return std::unexpected(length.error());
    if (*length > recording::kTrackReadLimit) return std::unexpected(ManifestError::Invalid);
    if (frozen_bytes(frozen, target.kind) != *length)
      return std::unexpected(UploadErrorKind::RemoteMismatch);
    if (deadline.expired(clock_.elapsed())) return AttemptEnd::retry();
    if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
    if (auto put = api_.put(target.kind, target.signed_upload_url, *file, *length); !put)
      return std::unexpected(put.error());
    present[slot(target.kind)] = true;
    (*statuses)[slot(target.kind)].present = true;
    if (auto recorded = steps.record_statuses(*statuses); !recorded)
      return std::unexpected(recorded.error());
  }
  return AttemptEnd::retry();
}

namespace {

recording::AccountRecordingIdentity identity_of(const AccountNetworkAuth& auth) {
  return {auth.owner_user_id, auth.backend_origin};
}

bool same_target(const recording::UploadIntent& intent, const UploadTarget& target) {
  return intent.workspace_id == target.workspace_id && intent.parent_id == target.parent_id &&
         intent.title == target.title;
}

}  // namespace

std::expected<AccountNetworkAuth, UploadError> RecordingUploader::fresh_account_auth(
    const AccountNetworkAuth& auth) const {
  if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
  auto wire = api_.authorize_account(RecordingPrincipal{auth.owner_user_id, auth.backend_origin});
  if (!wire) return std::unexpected(wire.error());
  // Whether the account may capture does not matter for an upload.
  if (!wire->authorized || wire->user_id != auth.owner_user_id)
    return std::unexpected(UploadErrorKind::Unauthorized);
  return AccountNetworkAuth{auth.owner_user_id, auth.backend_origin, {}};
}

std::expected<ManifestV2, UploadError> RecordingUploader::account_manifest(
    const AccountNetworkAuth& auth, const std::string& recording_id) const {
  auto loaded = store_.load_for_account(identity_of(auth), recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !std::holds_alternative<ManifestV2>(**loaded))
    return std::unexpected(ManifestError::Invalid);
  return std::get<ManifestV2>(std::move(**loaded));
}

std::expected<ManifestV2, UploadError> RecordingUploader::settle_upload_intent(
    const AccountNetworkAuth& auth, const std::string& recording_id, ManifestV2 manifest,
    const std::optional<UploadTarget>& target) const {
  if (!target) {
    if (!manifest.upload_intent) return std::unexpected(UploadErrorKind::InvalidTarget);
    return manifest;
  }
  const auto identity = identity_of(auth);
  if (manifest.upload_intent && !same_target(*manifest.upload_intent, *target)) {
    // Another target: only while the service has never seen the recording.
    const std::string& workspace = manifest.upload_intent->workspace_id;
    auto fresh = fresh_account_auth(auth);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
    auto status = api_.status_account(recording_id, workspace, *fresh);
    if (!status) return std::unexpected(status.error());
    if (status->kind == RemoteStatus::Kind::NotFound) {
      if (status->recording_id != recording_id || status->workspace_id != workspace ||
          status->owner_user_id != auth.owner_user_id)
        return std::unexpected(UploadErrorKind::RemoteMismatch);
      auto replaced = store_.replace_upload_intent_after_not_found(identity, recording_id, *target);
      if (!replaced) return std::unexpected(replaced.error());
      return std::move(*replaced);
    }
    auto view = manifest.upload_manifest();
    if (!view) return std::unexpected(view.error());
    if (auto valid = validate_account_remote(*view, *status); !valid)
      return std::unexpected(valid.error());
    return std::unexpected(UploadErrorKind::RecordingConflict);
  }
  auto prepared = store_.prepare_upload_intent(identity, recording_id, *target);
  if (!prepared) return std::unexpected(prepared.error());
  return std::move(*prepared);
}

std::expected<UploadOutcome, UploadError> RecordingUploader::upload_account(
    const AccountNetworkAuth& auth, const std::string& recording_id,
    const std::optional<UploadTarget>& target) const {
  auto lease = locks_.acquire(recording_id, RecordingOperationKind::Upload);
  if (!lease) return std::unexpected(lease.error());
  auto loaded = account_manifest(auth, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  auto manifest = settle_upload_intent(auth, recording_id, std::move(*loaded), target);
  if (!manifest) return std::unexpected(manifest.error());

  if (manifest->finalize_response) {
    auto proof = store_.has_cleanup_proof_account(identity_of(auth), recording_id);
    if (proof && *proof) return UploadOutcome::finalized(*manifest->finalize_response);
    if (!proof && proof.error() != ManifestError::Invalid) return std::unexpected(proof.error());
  }

  return attempt_loop([&](bool& ends_upload) -> std::expected<AttemptEnd, UploadError> {
    // Unlike the workspace upload, a failed re-authorisation or status read is not retried.
    ends_upload = true;
    auto fresh = fresh_account_auth(auth);
    if (!fresh) return std::unexpected(fresh.error());
    auto current = account_manifest(auth, recording_id);
    if (!current) return std::unexpected(current.error());
    if (!current->upload_intent) return std::unexpected(ManifestError::Invalid);
    if (auto wanted = still_wanted(); !wanted) return std::unexpected(wanted.error());
    auto status = api_.status_account(recording_id, current->upload_intent->workspace_id, *fresh);
    if (!status) return std::unexpected(status.error());
    ends_upload = false;
    return run_account_status(auth, *fresh, recording_id, *status);
  });
}

std::expected<AttemptEnd, UploadError> RecordingUploader::run_account_status(
    const AccountNetworkAuth& auth, const AccountNetworkAuth& fresh,
    const std::string& recording_id, const RemoteStatus& status) const {
  const auto identity = identity_of(auth);
  auto manifest = account_manifest(auth, recording_id);
  if (!manifest) return std::unexpected(manifest.error());
  auto view = manifest->upload_manifest();
  if (!view) return std::unexpected(view.error());
  if (auto valid = validate_account_remote(*view, status); !valid)
    return std::unexpected(valid.error());

  switch (status.kind) {
    case RemoteStatus::Kind::NotFound:
      return sign_and_upload_account(auth, fresh, *view, {false, false});
    case RemoteStatus::Kind::Open: {
      auto statuses = validate_remote_tracks(*view, status.tracks, false);
      if (!statuses) return std::unexpected(statuses.error());
      if (auto recorded = store_.record_signed_tracks_account(identity, recording_id, *statuses);
          !recorded)
        return std::unexpected(recorded.error());
      auto reloaded = store_.load_v2(identity, recording_id);
      if (!reloaded) return std::unexpected(reloaded.error());
      auto reloaded_view = reloaded->upload_manifest();
      if (!reloaded_view) return std::unexpected(reloaded_view.error());
      return sign_and_upload_account(auth, fresh, *reloaded_view,
                                     {(*statuses)[0].present, (*statuses)[1].present});
    }
    case RemoteStatus::Kind::Finalized: {
      auto statuses = validate_remote_tracks(*view, status.tracks, true);
      if (!statuses) return std::unexpected(statuses.error());
      if (!view->finalize_response) {
        if (auto recorded = store_.record_signed_tracks_account(identity, recording_id, *statuses);
            !recorded)
          return std::unexpected(recorded.error());
      }
      if (auto recorded = store_.record_finalize_response_account(identity, recording_id,
                                                                  *status.finalize_response);
          !recorded)
        return std::unexpected(recorded.error());
      return AttemptEnd::finalized(*status.finalize_response);
    }
    case RemoteStatus::Kind::Discarded:
      return AttemptEnd::discarded();
  }
  return std::unexpected(UploadErrorKind::RemoteMismatch);
}

std::expected<AttemptEnd, UploadError> RecordingUploader::sign_and_upload_account(
    const AccountNetworkAuth& auth, const AccountNetworkAuth& fresh, const Manifest& view,
    PresentFlags present) const {
  if (!view.frozen_stopped) return std::unexpected(ManifestError::Invalid);
  const auto identity = identity_of(auth);
  const std::string& id = view.recording_id;
  SignSteps steps;
  // The frozen record names where the recording goes, with its parent.
  steps.body = SignBody{id, view.frozen_stopped->workspace_id, view.frozen_stopped->parent_id, {}};
  steps.storage_origin = auth.backend_origin;
  steps.record_statuses = [&](const SignedTrackStatuses& statuses) {
    return written(store_.record_signed_tracks_account(identity, id, statuses));
  };
  steps.directory = [&] { return lifted(store_.operation_directory_for_account(identity, id)); };
  steps.finalize_record = [&] { return stable_record(lifted(store_.load_v2(identity, id))); };
  steps.record_finalize = [&](const FinalizeResponse& response) {
    return written(store_.record_finalize_response_account(identity, id, response));
  };
  return sign_and_upload_with(view, present, AuthSnapshot(fresh), steps);
}

}  // namespace quarn::recording_upload
