// The uploader's per-recording lock set: at most one upload or discard of a recording at a
// time. A second acquisition fails at once instead of waiting.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "recording/upload/operation_lock_map.h"
#include "recording/upload/recording_upload_error.h"

namespace quarn::recording_upload {

enum class RecordingOperationKind : std::uint8_t { Upload = 0, Discard = 1 };

// Holds a recording id in its lock set until it is destroyed.
using RecordingOperationLease = recording::OperationLease<RecordingOperationKind>;

// A shared handle: copies refer to the same set.
class RecordingOperationLocks {
 public:
  // OperationBusy when the id is already held by an operation of either kind.
  std::expected<RecordingOperationLease, UploadError> acquire(const std::string& recording_id,
                                                              RecordingOperationKind kind) const;

 private:
  recording::OperationLockMap<RecordingOperationKind> map_;
};

}  // namespace quarn::recording_upload
