#include "recording/upload/recording_error.h"

namespace quarn::recording {

std::optional<ManifestError> RecordingError::manifest() const {
  if (kind_ != RecordingErrorKind::Manifest) return std::nullopt;
  return manifest_;
}

std::optional<recording_upload::UploadError> RecordingError::upload() const {
  if (kind_ != RecordingErrorKind::Upload) return std::nullopt;
  return upload_.value_or(recording_upload::UploadErrorKind::Network);
}

bool RecordingError::operator==(const RecordingError& other) const {
  return kind_ == other.kind_ && text_ == other.text_ && manifest() == other.manifest() &&
         upload() == other.upload();
}

std::string message(const RecordingError& error) {
  switch (error.kind()) {
    case RecordingErrorKind::MicrophonePermissionDenied:
      return "recording_microphone_permission_denied";
    case RecordingErrorKind::ScreenAndSystemAudioPermissionDenied:
      return "recording_screen_and_system_audio_permission_denied";
    case RecordingErrorKind::OperationBusy:
      return "recording operation is already active";
    case RecordingErrorKind::ReconciliationRequired:
      return "recording cloud status must be reconciled before local discard";
    case RecordingErrorKind::CaptureUnavailable:
      return "recording capture is unavailable";
    case RecordingErrorKind::CaptureFailed:
      return "recording capture failed: " + error.capture_text();
    case RecordingErrorKind::Unavailable:
      return "recording runtime is unavailable";
    case RecordingErrorKind::NotActive:
      return "recording is not active";
    case RecordingErrorKind::BindingMismatch:
      return "recording binding does not own the active recording";
    case RecordingErrorKind::Manifest:
      return "recording manifest failed: " + std::string(message(*error.manifest()));
    case RecordingErrorKind::CleanupUnavailable:
      return "recording cleanup is unavailable";
    case RecordingErrorKind::Upload:
      return "recording network operation failed: " + recording_upload::message(*error.upload());
  }
  return "recording runtime is unavailable";
}

}  // namespace quarn::recording
