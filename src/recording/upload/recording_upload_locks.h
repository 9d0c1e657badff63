// The uploader's per-recording lock set: at most one upload or discard of a recording at a
// time. A second acquisition fails at once instead of waiting.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "recording/upload/recording_upload_error.h"

namespace quarn::recording_upload {

enum class RecordingOperationKind : std::uint8_t { Upload = 0, Discard = 1 };

class RecordingOperationLocks;

// Holds a recording id in its lock set until it is destroyed.
class RecordingOperationLease {
 public:
  RecordingOperationLease(RecordingOperationLease&& other) noexcept;
  RecordingOperationLease& operator=(RecordingOperationLease&& other) noexcept;
  RecordingOperationLease(const RecordingOperationLease&) = delete;
  RecordingOperationLease& operator=(const RecordingOperationLease&) = delete;
  ~RecordingOperationLease();

  const std::string& recording_id() const { return recording_id_; }
  RecordingOperationKind kind() const { return kind_; }

 private:
  friend class RecordingOperationLocks;
  struct Shared;
  RecordingOperationLease(std::string recording_id, std::shared_ptr<Shared> shared,
                          RecordingOperationKind kind);
  void release();

  std::string recording_id_;
  std::shared_ptr<Shared> shared_;
  RecordingOperationKind kind_;
};

// A shared handle: copies refer to the same set.
class RecordingOperationLocks {
 public:
  RecordingOperationLocks();

  // OperationBusy when the id is already held by an operation of either kind.
  std::expected<RecordingOperationLease, UploadError> acquire(const std::string& recording_id,
                                                              RecordingOperationKind kind) const;

 private:
  std::shared_ptr<RecordingOperationLease::Shared> shared_;
};

}  // namespace quarn::recording_upload
