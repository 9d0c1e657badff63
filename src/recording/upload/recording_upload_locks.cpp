#include "recording/upload/recording_upload_locks.h"

namespace quarn::recording_upload {

struct RecordingOperationLease::Shared {
  std::mutex mutex;
  std::map<std::string, RecordingOperationKind, std::less<>> held;
};

RecordingOperationLease::RecordingOperationLease(std::string recording_id,
                                                 std::shared_ptr<Shared> shared,
                                                 RecordingOperationKind kind)
    : recording_id_(std::move(recording_id)), shared_(std::move(shared)), kind_(kind) {}

RecordingOperationLease::RecordingOperationLease(RecordingOperationLease&& other) noexcept
    : recording_id_(std::move(other.recording_id_)),
      shared_(std::move(other.shared_)),
      kind_(other.kind_) {}

RecordingOperationLease& RecordingOperationLease::operator=(
    RecordingOperationLease&& other) noexcept {
  if (this != &other) {
    release();
    recording_id_ = std::move(other.recording_id_);
    shared_ = std::move(other.shared_);
    kind_ = other.kind_;
  }
  return *this;
}

RecordingOperationLease::~RecordingOperationLease() { release(); }

void RecordingOperationLease::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    // Only the entry this lease made is removed, never one of another kind.
    auto it = shared_->held.find(recording_id_);
    if (it != shared_->held.end() && it->second == kind_) shared_->held.erase(it);
  }
  shared_.reset();
}

RecordingOperationLocks::RecordingOperationLocks()
    : shared_(std::make_shared<RecordingOperationLease::Shared>()) {}

std::expected<RecordingOperationLease, UploadError> RecordingOperationLocks::acquire(
    const std::string& recording_id, RecordingOperationKind kind) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->held.emplace(recording_id, kind).second)
    return std::unexpected(UploadErrorKind::OperationBusy);
  return RecordingOperationLease(recording_id, shared_, kind);
}

}  // namespace quarn::recording_upload
