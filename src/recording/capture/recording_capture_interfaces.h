// The seams between the recording runtime and a capture: a factory prepares a capture, the
// prepared capture starts, the active capture pauses, resumes and stops; audio sources feed the
// capture's event channel; a permission gate asks for capture permissions at a user start.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "common/message_channel.h"
#include "common/time.h"
#include "recording/capture/recording_capture_timeline.h"
#include "recording/capture/recording_owner.h"
#include "recording/store/recording_store.h"
#include "recording/upload/recording_error.h"

namespace quarn::recording {

// Capture events travel on a bounded channel from the sources' audio callbacks to the worker.
inline constexpr std::size_t kCaptureEventCapacity = 64;
using CaptureEventSender = ChannelSender<CaptureEvent>;
using CaptureEventReceiver = ChannelReceiver<CaptureEvent>;

// Set to ask every source and the worker of a capture to end.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What a capture is started with.
struct CaptureStartContext {
  RecordingOperationDirectory directory;  // the tracks and checkpoints are written through it
  std::shared_ptr<const RecordingManifestStore> store;
  CaptureOwner owner;  // selects the schema of every manifest operation
  std::string recording_id;
};

// The two final checkpoints of a capture: microphone, then system audio.
using FinalCheckpoints = TrackCheckpoints;

class ActiveCapture {
 public:
  virtual ~ActiveCapture() = default;  // implementations stop the capture and discard its result
  // Both block until the capture has answered.
  virtual std::expected<void, RecordingError> pause() = 0;
  virtual std::expected<void, RecordingError> resume() = 0;
  // Ends the capture and waits for it; called once. A second call is CaptureUnavailable.
  virtual std::expected<FinalCheckpoints, RecordingError> stop() = 0;
  // True once the capture has ended (by itself or stopped). Never blocks.
  virtual bool is_finished() const = 0;
};

class PreparedCapture {
 public:
  virtual ~PreparedCapture() = default;
  // Returns as soon as the capture runs; consumes the prepared capture.
  virtual std::expected<std::unique_ptr<ActiveCapture>, RecordingError> start(
      CaptureStartContext context) && = 0;
};

class CaptureFactory {
 public:
  virtual ~CaptureFactory() = default;
  // Opens no device.
  virtual std::expected<std::unique_ptr<PreparedCapture>, RecordingError> prepare() = 0;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Runs on a thread of its own: delivers buffers stamped against `time_base` without ever
  // waiting on `events`, and returns soon after `stop` becomes true.
  virtual std::expected<void, CaptureError> run(SteadyTime time_base, CaptureEventSender events,
                                                StopFlag stop) = 0;
};

enum class PermissionState : std::uint8_t {
  NotDetermined = 0,
  Granted = 1,
  Denied = 2,
  Restricted = 3
};

struct CapturePermissions {
  PermissionState microphone = PermissionState::NotDetermined;
  PermissionState screen_and_system_audio = PermissionState::NotDetermined;
  bool operator==(const CapturePermissions&) const = default;
};

class RecordingPermissionGate {
 public:
  virtual ~RecordingPermissionGate() = default;
  // May wait for the user's answer to a prompt; never fails. Callers hold no lock.
  virtual CapturePermissions request() = 0;
};

// A source's error as the runtime reports it: Unavailable is CaptureUnavailable, everything
// else CaptureFailed with the source's message.
RecordingError capture_error(const CaptureError& error);

}  // namespace quarn::recording
