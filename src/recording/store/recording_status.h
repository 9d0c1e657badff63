// The records through which the page, the tray and the widget see recordings: the status of an
// owner's current recording and the entries of the list of recordings still on disk, with the
// rules that fill them from a running capture, a manifest of either schema, an unreadable
// recording or nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/time.h"
#include "recording/store/recording_manifest.h"
#include "recording/store/recording_manifest_error.h"
#include "recording/store/recording_validation.h"

namespace quarn::recording {

enum class RecordingStatusState : std::uint8_t {
  Idle,
  Recording,
  Paused,
  Stopped,
  Uploading,
  Uploaded,
  Error
};

// A capture is under way, running or paused.
inline bool recording_or_paused(RecordingStatusState state) {
  return state == RecordingStatusState::Recording || state == RecordingStatusState::Paused;
}

std::string_view status_state_name(RecordingStatusState state);  // the lower-case word
RecordingStatusState status_state_of(RecordingState state);

struct RecordingStatus {
  RecordingStatusState state = RecordingStatusState::Idle;
  std::optional<std::string> recording_id;
  std::uint64_t remaining_ms = kMaxRecordingDurationMs;
  std::optional<std::string> error;
  std::optional<std::string> upload_phase;
  std::uint64_t pending_count = 0;

  bool operator==(const RecordingStatus&) const = default;
};

// Keys in the order state, recordingId, remainingMs, error, uploadPhase, pendingCount; absent
// values as null.
json::Value to_json(const RecordingStatus& status);
std::string to_json_text(const RecordingStatus& status);

struct PendingRecording {
  std::string recording_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> parent_id;
  std::string title;
  std::optional<std::string> started_at;
  RecordingStatusState state = RecordingStatusState::Error;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  bool legacy_fixed = false;
  bool upload_locked = false;

  bool operator==(const PendingRecording&) const = default;
};

// An object value whose keys are written in byte order ("durationMs" first, "workspaceId" last).
json::Value to_json(const PendingRecording& entry);
std::string to_json_text(const PendingRecording& entry);
std::string to_json_text(const std::vector<PendingRecording>& entries);

// The timing of a running capture on the monotonic clock.
struct CaptureTiming {
  SteadyTime started{};
  std::chrono::nanoseconds completed_pauses{0};
  std::optional<SteadyTime> pause_started;  // while a pause lasts
};

// What the status and the pending list need of a running capture.
struct RunningCaptureSnapshot {
  std::string recording_id;
  CaptureTiming timing;
  std::uint64_t pending_at_start = 0;
  bool workspace_owned = false;
  std::optional<std::string> workspace_id;  // the owning binding's workspace
  std::optional<std::string> parent_id;
  std::string title;
  std::string started_at;
};

// Time since the start minus every pause (the current one up to `now`), in whole milliseconds;
// 0 when the pauses add up to more than the elapsed time.
std::uint64_t captured_ms(const CaptureTiming& timing, SteadyTime now);

// 18,000,000 minus the longest track's duration, not below 0; 18,000,000 without tracks.
std::uint64_t remaining_ms_from_tracks(const std::vector<TrackManifest>& tracks);

RecordingStatus status_for_capture(const RunningCaptureSnapshot& capture, SteadyTime now);
RecordingStatus status_for_manifest(const Manifest& manifest, std::uint64_t pending_count);
RecordingStatus status_for_manifest(const ManifestV2& manifest, std::uint64_t pending_count);
RecordingStatus idle_status(std::uint64_t pending_count);

PendingRecording pending_from_manifest(const Manifest& manifest);
PendingRecording pending_from_manifest(const ManifestV2& manifest);
PendingRecording pending_from_manifest(const StoredManifest& manifest);
// A recording directory that did not load, listed for a workspace binding or for an account.
PendingRecording pending_unreadable_for_binding(std::string_view recording_id,
                                                std::string_view workspace_id, ManifestError error);
PendingRecording pending_unreadable_for_account(std::string_view recording_id, ManifestError error);
PendingRecording pending_from_capture(const RunningCaptureSnapshot& capture, SteadyTime now);

}  // namespace quarn::recording
