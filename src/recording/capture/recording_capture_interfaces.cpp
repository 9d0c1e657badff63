#include "recording/capture/recording_capture_interfaces.h"

namespace quarn::recording {

RecordingError capture_error(const CaptureError& error) {
  if (error.kind == CaptureErrorKind::Unavailable) return RecordingErrorKind::CaptureUnavailable;
  return RecordingError::capture_failed(error.message());
}

}  // namespace quarn::recording
