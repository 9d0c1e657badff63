// The discard entry points of the recording runtime: the runtime's lock around the uploader's
// discard, then the deletion of the local files with the cleanup intent the outcome calls for.
#include "recording/runtime/recording_runtime.h"
#include "recording/upload/recording_uploader.h"

namespace quarn::recording {
namespace {

using recording_upload::DiscardOutcome;
using recording_upload::UploadErrorKind;

CleanupKind cleanup_kind_of(DiscardOutcome outcome) {
  return outcome == DiscardOutcome::Discarded ? CleanupKind::RemoteDiscarded
                                              : CleanupKind::LocalPendingDiscard;
}

}  // namespace

std::expected<void, RecordingError> RecordingRuntime::discard(
    const VerifiedRecordingBinding& binding, const std::string& recording_id, DiscardMode mode,
    const recording_upload::RecordingHttp& api, std::stop_token stop) {
  auto lease = operation_locks_.acquire(recording_id, RecordingOperationKind::Discard);
  if (!lease) return std::unexpected(lease.error());
  const recording_upload::UploadClock clock(*clock_, *sleeper_, std::move(stop));
  const recording_upload::RecordingUploader uploader(*store_, api, clock, upload_locks_);
  auto outcome = uploader.discard(recording_upload::NetworkAuth{binding, {}}, recording_id, mode);
  if (!outcome) return std::unexpected(RecordingError(outcome.error()));
  if (auto cleaned = cleanup_under_lease(binding, recording_id, cleanup_kind_of(*outcome));
      !cleaned)
    return cleaned;
  forget_status(CaptureOwner::binding(binding), recording_id);
  return {};
}

std::expected<void, RecordingError> RecordingRuntime::discard_account_reconciled(
    const RecordingPrincipal& principal, const std::string& recording_id, DiscardMode mode,
    const recording_upload::RecordingHttp& api, std::stop_token stop) {
  auto loaded = store_->load_for_account(account_identity(principal), recording_id);
  if (!loaded) return std::unexpected(RecordingError(loaded.error()));
  if (!*loaded) return std::unexpected(RecordingErrorKind::BindingMismatch);
  if (const auto* account = std::get_if<ManifestV2>(&**loaded);
      account && !account->upload_intent) {
    // The service cannot know a recording that never had an upload target.
    if (mode == DiscardMode::ConfirmLocalPending)
      return discard_account_local(principal, recording_id);
    return std::unexpected(
        RecordingError(recording_upload::UploadError(UploadErrorKind::InvalidTarget)));
  }

  auto lease = operation_locks_.acquire(recording_id, RecordingOperationKind::Discard);
  if (!lease) return std::unexpected(lease.error());
  const recording_upload::UploadClock clock(*clock_, *sleeper_, std::move(stop));
  const recording_upload::RecordingUploader uploader(*store_, api, clock, upload_locks_);
  auto outcome = std::holds_alternative<ManifestV2>(**loaded)
                     ? uploader.discard_account_with_mode(
                           recording_upload::AccountNetworkAuth{
                               principal.owner_user_id, principal.backend_origin, {}},
                           recording_id, mode)
                     : uploader.discard_account_legacy(
                           recording_upload::NetworkAuth{
                               binding_from_manifest(std::get<Manifest>(**loaded)), {}},
                           recording_id, mode);
  if (!outcome) return std::unexpected(RecordingError(outcome.error()));
  if (auto cleaned =
          cleanup_account_under_lease(principal, recording_id, cleanup_kind_of(*outcome));
      !cleaned)
    return cleaned;
  forget_status(CaptureOwner::account(principal), recording_id);
  return {};
}

}  // namespace quarn::recording
