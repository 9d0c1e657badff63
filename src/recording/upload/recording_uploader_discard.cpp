// Discards: the service's view of a recording is read and held against the manifest, a recording
// still open there is discarded there (unless the caller only wants the service's word), and the
// outcome tells the caller which cleanup intent the local deletion carries.
#include "recording/upload/recording_uploader.h"

namespace quarn::recording_upload {
namespace {

using recording::DiscardMode;
using recording::ManifestError;
using recording::RecordingState;

// What the manifest's state allows before anything is asked of the service.
std::expected<void, UploadError> discard_gate(const Manifest& manifest) {
  switch (manifest.state) {
    case RecordingState::Recording:
      return std::unexpected(UploadErrorKind::ActiveRecording);
    case RecordingState::Uploaded:
      return std::unexpected(UploadErrorKind::RecordingFinalized);
    case RecordingState::Error:
      if (!manifest.frozen_stopped) return std::unexpected(ManifestError::Invalid);
      return {};
    case RecordingState::Stopped:
    case RecordingState::Uploading:
      return {};
  }
  return {};
}

// How the service's state of a recording is acted on.
struct DiscardRules {
  bool not_found_fails = false;  // a recording the service does not know is RecordingNotFound
  bool open_conflicts = false;   // a recording still open is RecordingConflict, not discarded
};

// Holds the service's status against `manifest` and settles the discard by its state; a
// recording still open is discarded at the service with `fresh`.
std::expected<DiscardOutcome, UploadError> settle_discard(
    const RecordingHttp& api, const Manifest& manifest, const RemoteStatus& status,
    const AuthSnapshot& fresh, const std::string& recording_id, DiscardRules rules) {
  if (auto same = validate_remote_identity(manifest, status.recording_id, status.workspace_id,
                                           status.owner_user_id);
      !same)
    return std::unexpected(same.error());
  switch (status.kind) {
    case RemoteStatus::Kind::NotFound:
      if (rules.not_found_fails) return std::unexpected(UploadErrorKind::RecordingNotFound);
      return DiscardOutcome::NotFound;
    case RemoteStatus::Kind::Finalized:
      if (auto tracks = validate_remote_tracks(manifest, status.tracks, true); !tracks)
        return std::unexpected(tracks.error());
      return std::unexpected(UploadErrorKind::RecordingFinalized);
    case RemoteStatus::Kind::Discarded:
      if (auto tracks = validate_remote_tracks(manifest, status.tracks, false); !tracks)
        return std::unexpected(tracks.error());
      return DiscardOutcome::Discarded;
    case RemoteStatus::Kind::Open:
      break;
  }
  if (auto tracks = validate_remote_tracks(manifest, status.tracks, false); !tracks)
    return std::unexpected(tracks.error());
  if (rules.open_conflicts) return std::unexpected(UploadErrorKind::RecordingConflict);
  auto reply =
      api.discard(fresh, recording::DiscardBody{recording_id, manifest.identity.workspace_id});
  if (!reply) return std::unexpected(reply.error());
  if (reply->recording_id != recording_id || reply->state != "discarded")
    return std::unexpected(UploadErrorKind::RemoteMismatch);
  return DiscardOutcome::Discarded;
}

}  // namespace

std::expected<std::pair<RecordingOperationLease, Manifest>, UploadError>
RecordingUploader::begin_discard(const NetworkAuth& auth, const std::string& recording_id) const {
  auto lease = locks_.acquire(recording_id, RecordingOperationKind::Discard);
  if (!lease) return std::unexpected(lease.error());
  auto manifest = current_manifest(auth.binding, recording_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto allowed = discard_gate(*manifest); !allowed) return std::unexpected(allowed.error());
  return std::pair{std::move(*lease), std::move(*manifest)};
}

std::expected<DiscardOutcome, UploadError> RecordingUploader::discard(
    const NetworkAuth& auth, const std::string& recording_id, DiscardMode mode) const {
  auto begun = begin_discard(auth, recording_id);
  if (!begun) return std::unexpected(begun.error());

  for (std::uint64_t n = 0; n < kUploadAttempts; ++n) {
    const bool last = n + 1 == kUploadAttempts;
    auto outcome = run_discard_attempt(auth, recording_id, mode);
    if (outcome) return *outcome;
    if (clock_.stop_requested()) return std::unexpected(outcome.error());
    switch (outcome.error().kind()) {
      case UploadErrorKind::Network:
      case UploadErrorKind::RecordingBusy:
        if (last) return std::unexpected(UploadErrorKind::RetryExhausted);
        if (!clock_.sleep(backoff(n))) return std::unexpected(UploadErrorKind::Network);
        break;
      case UploadErrorKind::RecordingDiscarded:
        // The service has just discarded it: its status says so at once.
        if (last) return std::unexpected(UploadErrorKind::RetryExhausted);
        break;
      default:
        return std::unexpected(outcome.error());
    }
  }
  return std::unexpected(UploadErrorKind::RetryExhausted);
}

std::expected<DiscardOutcome, UploadError> RecordingUploader::run_discard_attempt(
    const NetworkAuth& auth, const std::string& recording_id, DiscardMode mode) const {
  // Asked only to confirm a local discard, a service out of reach does not know the recording.
  const auto unreachable =
      [&](const UploadError& error) -> std::expected<DiscardOutcome, UploadError> {
    if (error.kind() == UploadErrorKind::Network && mode == DiscardMode::ConfirmLocalPending &&
        !clock_.stop_requested())
      return DiscardOutcome::NotFound;
    return std::unexpected(error);
  };
  auto fresh = fresh_auth(auth);
  if (!fresh) return unreachable(fresh.error());
  const auto [id, workspace] = status_query(auth.binding, recording_id);
  auto status = api_.status(id, workspace, *fresh);
  if (!status) return unreachable(status.error());
  auto manifest = current_manifest(auth.binding, recording_id);
  if (!manifest) return std::unexpected(manifest.error());
  return settle_discard(api_, *manifest, *status, *fresh, recording_id,
                        DiscardRules{mode == DiscardMode::Server, false});
}

std::expected<DiscardOutcome, UploadError> RecordingUploader::discard_account_with_mode(
    const AccountNetworkAuth& auth, const std::string& recording_id, DiscardMode mode) const {
  auto lease = locks_.acquire(recording_id, RecordingOperationKind::Discard);
  if (!lease) return std::unexpected(lease.error());
  auto loaded = store_.load_for_account(
      recording::AccountRecordingIdentity{auth.owner_user_id, auth.backend_origin}, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !std::holds_alternative<ManifestV2>(**loaded))
    return std::unexpected(ManifestError::Invalid);
  auto view = std::get<ManifestV2>(**loaded).upload_manifest();
  if (!view) return std::unexpected(view.error());
  auto fresh = fresh_account_auth(auth);
  if (!fresh) return std::unexpected(fresh.error());
  auto status = api_.status_account(recording_id, view->identity.workspace_id, *fresh);
  if (!status) return std::unexpected(status.error());
  if (auto held = validate_account_remote(*view, *status); !held)
    return std::unexpected(held.error());
  return settle_discard(api_, *view, *status, *fresh, recording_id,
                        DiscardRules{false, mode == DiscardMode::ConfirmLocalPending});
}

std::expected<DiscardOutcome, UploadError> RecordingUploader::discard_account_legacy(
    const NetworkAuth& auth, const std::string& recording_id, DiscardMode mode) const {
  auto begun = begin_discard(auth, recording_id);
  if (!begun) return std::unexpected(begun.error());
  auto fresh = fresh_auth(auth);
  if (!fresh) return std::unexpected(fresh.error());
  const auto [id, workspace] = status_query(auth.binding, recording_id);
  auto status = api_.status(id, workspace, *fresh);
  if (!status) return std::unexpected(status.error());
  return settle_discard(api_, begun->second, *status, *fresh, recording_id,
                        DiscardRules{false, mode == DiscardMode::ConfirmLocalPending});
}

}  // namespace quarn::recording_upload
