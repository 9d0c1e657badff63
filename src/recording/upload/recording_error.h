// The recording runtime's error, which the recording commands pass on as their error text. It
// lives beside the uploader's error it can carry, so that the capture engine, the runtime and
// the uploader share this one type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "recording/store/recording_manifest_error.h"
#include "recording/upload/recording_upload_error.h"

namespace quarn::recording {

enum class RecordingErrorKind : std::uint8_t {
  MicrophonePermissionDenied,            // "recording_microphone_permission_denied"
  ScreenAndSystemAudioPermissionDenied,  // "recording_screen_and_system_audio_permission_denied"
  OperationBusy,                         // "recording operation is already active"
  ReconciliationRequired,  // "recording cloud status must be reconciled before local discard"
  CaptureUnavailable,      // "recording capture is unavailable"
  CaptureFailed,           // "recording capture failed: " + text
  Unavailable,             // "recording runtime is unavailable"
  NotActive,               // "recording is not active"
  BindingMismatch,         // "recording binding does not own the active recording"
  Manifest,                // "recording manifest failed: " + the store's message
  CleanupUnavailable,      // "recording cleanup is unavailable"
  Upload,                  // "recording network operation failed: " + the uploader's message
};

class RecordingError {
 public:
  // A kind without a payload (CaptureFailed gets an empty text, Manifest carries Invalid and
  // Upload the uploader's Network error; use the other constructors for those).
  RecordingError(RecordingErrorKind kind) : kind_(kind) {}  // NOLINT: errors convert implicitly
  RecordingError(ManifestError error)                       // NOLINT
      : kind_(RecordingErrorKind::Manifest), manifest_(error) {}
  RecordingError(recording_upload::UploadError error)  // NOLINT
      : kind_(RecordingErrorKind::Upload), upload_(error) {}
  static RecordingError capture_failed(std::string text) {
    RecordingError error(RecordingErrorKind::CaptureFailed);
    error.text_ = std::move(text);
    return error;
  }

  RecordingErrorKind kind() const { return kind_; }
  const std::string& capture_text() const { return text_; }     // CaptureFailed only
  std::optional<ManifestError> manifest() const;                // Manifest only
  std::optional<recording_upload::UploadError> upload() const;  // Upload only

  bool operator==(const RecordingError& other) const;

 private:
  RecordingErrorKind kind_;
  std::string text_;
  ManifestError manifest_ = ManifestError::Invalid;
  std::optional<recording_upload::UploadError> upload_;
};

// The error's display text.
std::string message(const RecordingError& error);

}  // namespace quarn::recording
