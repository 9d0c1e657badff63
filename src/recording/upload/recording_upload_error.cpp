#include "recording/upload/recording_upload_error.h"

namespace quarn::recording_upload {

std::optional<recording::ManifestError> UploadError::source() const {
  if (kind_ != UploadErrorKind::Manifest) return std::nullopt;
  return manifest_;
}

std::string message(const UploadError& error) {
  switch (error.kind()) {
    case UploadErrorKind::Unauthorized:
      return "recording authorization is unavailable";
    case UploadErrorKind::Network:
      return "recording network is unavailable";
    case UploadErrorKind::RecordingBusy:
      return "recording transition is busy";
    case UploadErrorKind::RecordingConflict:
      return "recording upload conflicts with the server";
    case UploadErrorKind::RecordingFinalized:
      return "recording is finalized";
    case UploadErrorKind::RecordingDiscarded:
      return "recording is discarded";
    case UploadErrorKind::RecordingNotFound:
      return "recording was not found";
    case UploadErrorKind::InvalidTarget:
      return "recording upload target is invalid";
    case UploadErrorKind::RemoteMismatch:
      return "recording identity or immutable manifest changed";
    case UploadErrorKind::OperationBusy:
      return "recording operation is already active";
    case UploadErrorKind::ActiveRecording:
      return "recording is still active";
    case UploadErrorKind::RetryExhausted:
      return "recording retry budget was exhausted";
    case UploadErrorKind::Manifest:
      return "recording manifest error: " + std::string(recording::message(*error.source()));
  }
  return "recording network is unavailable";
}

}  // namespace quarn::recording_upload
