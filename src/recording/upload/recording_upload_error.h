// The error of recording uploads and discards, shared by the service adapter, the uploader and
// the runtime's upload entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "recording/store/recording_manifest_error.h"

namespace quarn::recording_upload {

enum class UploadErrorKind : std::uint8_t {
  Unauthorized,
  Network,
  RecordingBusy,
  RecordingConflict,
  RecordingFinalized,
  RecordingDiscarded,
  RecordingNotFound,
  InvalidTarget,
  RemoteMismatch,
  OperationBusy,
  ActiveRecording,
  RetryExhausted,
  Manifest,  // carries the store's error
};

class UploadError {
 public:
  // A kind of its own; Manifest given here carries ManifestError::Invalid.
  UploadError(UploadErrorKind kind) : kind_(kind) {}  // NOLINT: errors convert implicitly
  UploadError(recording::ManifestError error)         // NOLINT
      : kind_(UploadErrorKind::Manifest), manifest_(error) {}

  UploadErrorKind kind() const { return kind_; }
  // The wrapped store error, only for Manifest.
  std::optional<recording::ManifestError> source() const;

  bool operator==(const UploadError& other) const {
    return kind_ == other.kind_ && source() == other.source();
  }

 private:
  UploadErrorKind kind_;
  recording::ManifestError manifest_ = recording::ManifestError::Invalid;
};

std::string message(const UploadError& error);

}  // namespace quarn::recording_upload
