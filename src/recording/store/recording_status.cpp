#include "recording/store/recording_status.h"

#include <algorithm>
#include <array>

namespace quarn::recording {
namespace {

constexpr std::array<std::string_view, 7> kStatusStateNames = {
    "idle", "recording", "paused", "stopped", "uploading", "uploaded", "error"};

std::uint64_t longest_duration(const std::vector<TrackManifest>& tracks) {
  std::uint64_t longest = 0;
  for (const auto& track : tracks) longest = std::max(longest, track.duration_ms);
  return longest;
}

RecordingStatusState capture_state(const RunningCaptureSnapshot& capture) {
  return capture.timing.pause_started ? RecordingStatusState::Paused
                                      : RecordingStatusState::Recording;
}

}  // namespace

std::string_view status_state_name(RecordingStatusState state) {
  return kStatusStateNames[static_cast<std::size_t>(state)];
}

RecordingStatusState status_state_of(RecordingState state) {
  switch (state) {
    case RecordingState::Recording:
      return RecordingStatusState::Recording;
    case RecordingState::Stopped:
      return RecordingStatusState::Stopped;
    case RecordingState::Uploading:
      return RecordingStatusState::Uploading;
    case RecordingState::Uploaded:
      return RecordingStatusState::Uploaded;
    case RecordingState::Error:
      return RecordingStatusState::Error;
  }
  return RecordingStatusState::Error;
}

json::Value to_json(const RecordingStatus& status) {
  json::Value v = json::Value::object();
  v["state"] = std::string(status_state_name(status.state));
  v["recordingId"] = nullable_text(status.recording_id);
  v["remainingMs"] = status.remaining_ms;
  v["error"] = nullable_text(status.error);
  v["uploadPhase"] = nullable_text(status.upload_phase);
  v["pendingCount"] = status.pending_count;
  return v;
}

std::string to_json_text(const RecordingStatus& status) {
  // Every text here was read from a validated manifest or made by the runtime: UTF-8.
  return json::write_compact(to_json(status)).value_or(std::string());
}

json::Value to_json(const PendingRecording& entry) {
  json::Value v = json::Value::object();
  v["recordingId"] = entry.recording_id;
  v["workspaceId"] = nullable_text(entry.workspace_id);
  v["parentId"] = nullable_text(entry.parent_id);
  v["title"] = entry.title;
  v["startedAt"] = nullable_text(entry.started_at);
  v["state"] = std::string(status_state_name(entry.state));
  v["durationMs"] = entry.duration_ms;
  v["error"] = nullable_text(entry.error);
  v["legacyFixed"] = entry.legacy_fixed;
  v["uploadLocked"] = entry.upload_locked;
  return v;
}

std::string to_json_text(const PendingRecording& entry) {
  return json::write_sorted(to_json(entry)).value_or(std::string());
}

std::string to_json_text(const std::vector<PendingRecording>& entries) {
  json::Value list = json::Value::array();
  for (const auto& entry : entries) list.push_back(to_json(entry));
  return json::write_sorted(list).value_or(std::string());
}

std::uint64_t captured_ms(const CaptureTiming& timing, SteadyTime now) {
  using std::chrono::nanoseconds;
  nanoseconds captured = now - timing.started - timing.completed_pauses;
  if (timing.pause_started) captured -= now - *timing.pause_started;
  if (captured <= nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(captured.count() / 1'000'000);
}

std::uint64_t remaining_ms_from_tracks(const std::vector<TrackManifest>& tracks) {
  const std::uint64_t longest = longest_duration(tracks);
  return longest >= kMaxRecordingDurationMs ? 0 : kMaxRecordingDurationMs - longest;
}

RecordingStatus status_for_capture(const RunningCaptureSnapshot& capture, SteadyTime now) {
  RecordingStatus status;
  status.state = capture_state(capture);
  status.recording_id = capture.recording_id;
  const std::uint64_t captured = captured_ms(capture.timing, now);
  status.remaining_ms =
      captured >= kMaxRecordingDurationMs ? 0 : kMaxRecordingDurationMs - captured;
  status.pending_count = capture.pending_at_start;
  return status;
}

RecordingStatus status_for_manifest(const Manifest& manifest, std::uint64_t pending_count) {
  RecordingStatus status;
  status.state = status_state_of(manifest.state);
  status.recording_id = manifest.recording_id;
  status.remaining_ms = remaining_ms_from_tracks(manifest.tracks);
  status.error = manifest.last_error;
  if (manifest.state == RecordingState::Uploading) status.upload_phase = "uploading";
  status.pending_count = pending_count;
  return status;
}

RecordingStatus status_for_manifest(const ManifestV2& manifest, std::uint64_t pending_count) {
  RecordingStatus status;
  status.state = status_state_of(manifest.capture_state);
  status.recording_id = manifest.recording_id;
  status.remaining_ms = remaining_ms_from_tracks(manifest.tracks);
  status.error = manifest.last_error;
  status.pending_count = pending_count;
  return status;
}

RecordingStatus idle_status(std::uint64_t pending_count) {
  RecordingStatus status;
  status.pending_count = pending_count;
  return status;
}

PendingRecording pending_from_manifest(const Manifest& manifest) {
  PendingRecording entry;
  entry.recording_id = manifest.recording_id;
  entry.workspace_id = manifest.identity.workspace_id;
  entry.parent_id = manifest.parent_id;
  entry.title = manifest.title;
  entry.started_at = manifest.started_at;
  entry.state = status_state_of(manifest.state);
  entry.duration_ms = longest_duration(manifest.tracks);
  entry.error = manifest.last_error;
  entry.legacy_fixed = true;
  entry.upload_locked = true;
  return entry;
}

PendingRecording pending_from_manifest(const ManifestV2& manifest) {
  PendingRecording entry;
  entry.recording_id = manifest.recording_id;
  if (manifest.upload_intent) {
    entry.workspace_id = manifest.upload_intent->workspace_id;
    entry.parent_id = manifest.upload_intent->parent_id;
    entry.title = manifest.upload_intent->title;
  } else {
    entry.title = manifest.generated_title;
  }
  entry.started_at = manifest.started_at;
  entry.state = status_state_of(manifest.capture_state);
  entry.duration_ms = longest_duration(manifest.tracks);
  entry.error = manifest.last_error;
  entry.legacy_fixed = false;
  entry.upload_locked = manifest.upload_intent.has_value();
  return entry;
}

PendingRecording pending_from_manifest(const StoredManifest& manifest) {
  return std::visit([](const auto& m) { return pending_from_manifest(m); }, manifest);
}

PendingRecording pending_unreadable_for_binding(std::string_view recording_id,
                                                std::string_view workspace_id,
                                                ManifestError error) {
  PendingRecording entry;
  entry.recording_id = std::string(recording_id);
  entry.workspace_id = std::string(workspace_id);
  entry.state = RecordingStatusState::Error;
  entry.error = std::string(message(error));
  entry.legacy_fixed = true;
  entry.upload_locked = true;
  return entry;
}

PendingRecording pending_unreadable_for_account(std::string_view recording_id,
                                                ManifestError error) {
  PendingRecording entry;
  entry.recording_id = std::string(recording_id);
  entry.state = RecordingStatusState::Error;
  entry.error = std::string(message(error));
  return entry;
}

PendingRecording pending_from_capture(const RunningCaptureSnapshot& capture, SteadyTime now) {
  PendingRecording entry;
  entry.recording_id = capture.recording_id;
  if (capture.workspace_owned) {
    entry.workspace_id = capture.workspace_id;
    entry.parent_id = capture.parent_id;
  }
  entry.title = capture.title;
  entry.started_at = capture.started_at;
  entry.state = capture_state(capture);
  entry.duration_ms = captured_ms(capture.timing, now);
  entry.legacy_fixed = capture.workspace_owned;
  entry.upload_locked = capture.workspace_owned;
  return entry;
}

}  // namespace quarn::recording
