#include "recording/upload/recording_upload_locks.h"

namespace quarn::recording_upload {

std::expected<RecordingOperationLease, UploadError> RecordingOperationLocks::acquire(
    const std::string& recording_id, RecordingOperationKind kind) const {
  auto lease = map_.try_acquire(recording_id, kind);
  if (!lease) return std::unexpected(UploadErrorKind::OperationBusy);
  return std::move(*lease);
}

}  // namespace quarn::recording_upload
