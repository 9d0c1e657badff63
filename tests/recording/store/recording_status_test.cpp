#include "recording/store/recording_status.h"

#include <gtest/gtest.h>

#include "recording_store_fixture.h"
#include "virtual_time.h"

namespace quarn::recording {
namespace recording_status_test {

using namespace testing;
using namespace std::chrono_literals;
using S = RecordingStatusState;

constexpr char kStartedAt[] = "2024-05-01T10:00:00Z";

std::vector<TrackManifest> tracks_with(std::uint64_t mic_ms, std::uint64_t system_ms) {
  auto tracks = initial_tracks();
  tracks[0].duration_ms = mic_ms;
  tracks[1].duration_ms = system_ms;
  return {tracks.begin(), tracks.end()};
}

Manifest workspace_manifest(RecordingState state) {
  Manifest m;
  m.recording_id = kRecording;
  m.identity = test_identity();
  m.parent_id = kParent;
  m.title = "Weekly sync";
  m.started_at = kStartedAt;
  m.state = state;
  m.tracks = tracks_with(60'000, 61'000);
  if (state == RecordingState::Error) m.last_error = "device lost";
  return m;
}

ManifestV2 account_manifest(RecordingState state, bool with_intent) {
  ManifestV2 m;
  m.recording_id = kRecording;
  m.identity = {kOwner, production_origin()};
  m.started_at = kStartedAt;
  m.generated_title = "Meeting May 1, 18:00";
  m.capture_state = state;
  m.tracks = tracks_with(5'000, 4'000);
  if (with_intent) m.upload_intent = UploadIntent{kWorkspace, std::nullopt, "Retro", false};
  return m;
}

TEST(RecordingStatusText, IdleAndManifestStatuses) {
  EXPECT_EQ(to_json_text(idle_status(3)),
            R"({"state":"idle","recordingId":null,"remainingMs":18000000,"error":null,)"
            R"("uploadPhase":null,"pendingCount":3})");
  EXPECT_EQ(to_json_text(status_for_manifest(workspace_manifest(RecordingState::Uploading), 2)),
            R"({"state":"uploading","recordingId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("remainingMs":17939000,"error":null,"uploadPhase":"uploading","pendingCount":2})");
  EXPECT_EQ(status_for_manifest(workspace_manifest(RecordingState::Error), 1).error, "device lost");
  EXPECT_EQ(status_for_manifest(workspace_manifest(RecordingState::Stopped), 1).upload_phase,
            std::nullopt);
  for (RecordingState state :
       {RecordingState::Recording, RecordingState::Stopped, RecordingState::Error}) {
    const auto status = status_for_manifest(account_manifest(state, true), 5);
    EXPECT_EQ(status.upload_phase, std::nullopt);
    EXPECT_EQ(status.state, status_state_of(state));
    EXPECT_EQ(status.remaining_ms, 17'995'000u);
    EXPECT_EQ(status.pending_count, 5u);
  }
}

TEST(RecordingStatusText, RemainingTimeFromTracks) {
  EXPECT_EQ(remaining_ms_from_tracks({}), 18'000'000u);
  EXPECT_EQ(remaining_ms_from_tracks(tracks_with(18'000'001, 0)), 0u);
  EXPECT_EQ(remaining_ms_from_tracks(tracks_with(0, 18'000'000)), 0u);
  EXPECT_EQ(remaining_ms_from_tracks(tracks_with(1, 17'999'999)), 1u);
}

TEST(RecordingStatusText, RunningCaptureKeepsItsRemainingTimeWhilePaused) {
  quarn::testing::VirtualTime time;
  RunningCaptureSnapshot capture;
  capture.recording_id = kRecording;
  capture.timing.started = time.steady_now();
  capture.pending_at_start = 4;

  time.advance(10s);
  auto status = status_for_capture(capture, time.steady_now());
  EXPECT_EQ(status.state, S::Recording);
  EXPECT_EQ(status.remaining_ms, 17'990'000u);
  EXPECT_EQ(status.pending_count, 4u);
  EXPECT_EQ(status.error, std::nullopt);

  capture.timing.pause_started = time.steady_now();
  time.advance(1h);
  status = status_for_capture(capture, time.steady_now());
  EXPECT_EQ(status.state, S::Paused);
  EXPECT_EQ(status.remaining_ms, 17'990'000u);

  capture.timing.completed_pauses = 1h;
  capture.timing.pause_started.reset();
  time.advance(1500ms + 999us);
  EXPECT_EQ(status_for_capture(capture, time.steady_now()).remaining_ms, 17'988'500u);

  // Pauses beyond the elapsed time give nothing captured, never a wrap.
  capture.timing.completed_pauses = 3h;
  EXPECT_EQ(captured_ms(capture.timing, time.steady_now()), 0u);
  EXPECT_EQ(status_for_capture(capture, time.steady_now()).remaining_ms, 18'000'000u);
  capture.timing.completed_pauses = 0s;
  time.advance(6h);
  EXPECT_EQ(status_for_capture(capture, time.steady_now()).remaining_ms, 0u);
}

TEST(PendingRecordingEntries, EveryFieldOfEverySource) {
  quarn::testing::VirtualTime time;
  RunningCaptureSnapshot workspace_capture;
  workspace_capture.recording_id = kRecording;
  workspace_capture.timing.started = time.steady_now();
  workspace_capture.workspace_owned = true;
  workspace_capture.workspace_id = kWorkspace;
  workspace_capture.parent_id = kParent;
  workspace_capture.title = "Weekly sync";
  workspace_capture.started_at = kStartedAt;
  RunningCaptureSnapshot account_capture = workspace_capture;
  account_capture.workspace_owned = false;
  account_capture.title = "Meeting May 1, 18:00";
  account_capture.timing.pause_started = time.steady_now();
  time.advance(2500ms);

  const std::string id = kRecording;
  const std::string ws = kWorkspace;
  struct Case {
    const char* name;
    PendingRecording entry;
    PendingRecording expected;
  };
  const Case cases[] = {
      {"schema 1",
       pending_from_manifest(workspace_manifest(RecordingState::Error)),
       {id, ws, kParent, "Weekly sync", kStartedAt, S::Error, 61'000, "device lost", true, true}},
      {"schema 2 with an intent",
       pending_from_manifest(StoredManifest(account_manifest(RecordingState::Stopped, true))),
       {id, ws, std::nullopt, "Retro", kStartedAt, S::Stopped, 5'000, std::nullopt, false, true}},
      {"schema 2 without an intent",
       pending_from_manifest(account_manifest(RecordingState::Recording, false)),
       {id, std::nullopt, std::nullopt, "Meeting May 1, 18:00", kStartedAt, S::Recording, 5'000,
        std::nullopt, false, false}},
      {"unreadable, workspace binding",
       pending_unreadable_for_binding(id, ws, ManifestError::Quarantined),
       {id, ws, std::nullopt, "", std::nullopt, S::Error, 0,
        "recording manifest storage is quarantined", true, true}},
      {"unreadable, account",
       pending_unreadable_for_account(id, ManifestError::Invalid),
       {id, std::nullopt, std::nullopt, "", std::nullopt, S::Error, 0,
        "recording manifest input is invalid", false, false}},
      {"running workspace capture",
       pending_from_capture(workspace_capture, time.steady_now()),
       {id, ws, kParent, "Weekly sync", kStartedAt, S::Recording, 2'500, std::nullopt, true, true}},
      {"running account capture, paused",
       pending_from_capture(account_capture, time.steady_now()),
       {id, std::nullopt, std::nullopt, "Meeting May 1, 18:00", kStartedAt, S::Paused, 0,
        std::nullopt, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry, c.expected) << c.name;

  EXPECT_EQ(to_json_text(cases[4].entry),
            R"({"durationMs":0,"error":"recording manifest input is invalid","legacyFixed":false,)"
            R"("parentId":null,"recordingId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("startedAt":null,"state":"error","title":"","uploadLocked":false,)"
            R"("workspaceId":null})");
  const std::string list = to_json_text(std::vector<PendingRecording>{cases[0].entry});
  EXPECT_TRUE(list.starts_with(R"([{"durationMs":61000,)")) << list;
  EXPECT_TRUE(list.ends_with(R"("workspaceId":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"}])")) << list;
}

}  // namespace recording_status_test
}  // namespace quarn::recording
