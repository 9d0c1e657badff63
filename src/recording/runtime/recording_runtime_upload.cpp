// The upload entry points of the recording runtime: the runtime's lock around the uploader, the
// status the page polls meanwhile, and the deletion of the local files once the service holds
// the recording.
#include "recording/runtime/recording_runtime.h"
#include "recording/upload/recording_uploader.h"

namespace quarn::recording {

namespace {

using recording_upload::UploadError;
using recording_upload::UploadErrorKind;
using recording_upload::UploadOutcome;

constexpr char kDiscardedText[] = "recording is discarded";

RecordingStatus uploaded_status(const std::string& recording_id, std::uint64_t pending_count) {
  RecordingStatus status;
  status.state = RecordingStatusState::Uploaded;
  status.recording_id = recording_id;
  status.remaining_ms = 0;
  status.upload_phase = "complete";
  status.pending_count = pending_count;
  return status;
}

}  // namespace

std::expected<RecordingStatus, RecordingError> RecordingRuntime::upload(
    const VerifiedRecordingBinding& binding, const std::string& recording_id,
    const recording_upload::RecordingHttp& api, std::stop_token stop) {
  auto lease = operation_locks_.acquire(recording_id, RecordingOperationKind::Upload);
  if (!lease) return std::unexpected(lease.error());
  const recording_upload::UploadClock clock(*clock_, *sleeper_, std::move(stop));

  auto status = status_for_manifest(binding, recording_id);
  if (!status) return std::unexpected(status.error());
  status->state = RecordingStatusState::Uploading;
  status->upload_phase = "uploading";
  if (auto remembered = remember_status(binding, std::move(*status)); !remembered)
    return std::unexpected(remembered.error());

  const recording_upload::RecordingUploader uploader(*store_, api, clock, upload_locks_);
  auto outcome = uploader.upload(recording_upload::NetworkAuth{binding, {}}, recording_id);
  if (!outcome) {
    cache_manifest_status(binding, recording_id);
    return std::unexpected(RecordingError(outcome.error()));
  }
  if (outcome->kind == UploadOutcome::Kind::Discarded) {
    (void)store_->record_error(binding, recording_id, kDiscardedText);
    cache_manifest_status(binding, recording_id);
    return std::unexpected(RecordingError(UploadError(UploadErrorKind::RecordingDiscarded)));
  }
  // Only now, with the service's reply recorded, may the files go.
  if (auto cleaned = cleanup_under_lease(binding, recording_id, CleanupKind::Uploaded); !cleaned) {
    cache_manifest_status(binding, recording_id);
    return std::unexpected(cleaned.error());
  }
  auto pending = pending_count(binding);
  if (!pending) return std::unexpected(pending.error());
  return remember_status(binding, uploaded_status(recording_id, *pending));
}

std::expected<RecordingStatus, RecordingError> RecordingRuntime::upload_account(
    const RecordingPrincipal& principal, const std::string& recording_id,
    const std::optional<UploadTarget>& target, const recording_upload::RecordingHttp& api,
    std::stop_token stop) {
  // No lock yet: an id the account does not have is refused without taking one.
  auto loaded = store_->load_for_account(account_identity(principal), recording_id);
  if (!loaded) return std::unexpected(RecordingError(loaded.error()));
  if (!*loaded) return std::unexpected(RecordingErrorKind::BindingMismatch);
  if (const auto* workspace = std::get_if<Manifest>(&**loaded))
    return upload(binding_from_manifest(*workspace), recording_id, api, std::move(stop));

  auto lease = operation_locks_.acquire(recording_id, RecordingOperationKind::Upload);
  if (!lease) return std::unexpected(lease.error());
  const recording_upload::UploadClock clock(*clock_, *sleeper_, std::move(stop));
  const recording_upload::RecordingUploader uploader(*store_, api, clock, upload_locks_);
  auto outcome = uploader.upload_account(
      recording_upload::AccountNetworkAuth{principal.owner_user_id, principal.backend_origin, {}},
      recording_id, target);
  if (!outcome) {
    cache_manifest_status_account(principal, recording_id);
    return std::unexpected(RecordingError(outcome.error()));
  }
  if (outcome->kind == UploadOutcome::Kind::Discarded)
    return std::unexpected(RecordingError(UploadError(UploadErrorKind::RecordingDiscarded)));

  auto proof = store_->has_cleanup_proof_account(account_identity(principal), recording_id);
  if (!proof) return std::unexpected(RecordingError(proof.error()));
  if (!*proof) return std::unexpected(RecordingErrorKind::CleanupUnavailable);
  if (auto cleaned = cleanup_account_under_lease(principal, recording_id, CleanupKind::Uploaded);
      !cleaned)
    return std::unexpected(cleaned.error());
  auto pending = pending_count_account(principal);
  if (!pending) return std::unexpected(pending.error());
  return remember_owner_status(CaptureOwner::account(principal),
                               uploaded_status(recording_id, *pending));
}

}  // namespace quarn::recording
