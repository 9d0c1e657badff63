// Five hours of audio: the capture ends by itself at the cap.
#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "recording/capture/recording_encoder.h"
#include "recording/capture/recording_fault_points.h"

namespace quarn::recording::testing {
namespace {

TEST(CaptureWorkerCapTest, FiveHoursEndTheCaptureWithTheManifestFrozenByTheWorker) {
  // The capture begins 40 s before the cap, as if everything before had been captured and
  // encoded: one ordinary checkpoint falls before the cap, the last one on it.
  constexpr std::uint64_t kHeadStart = MAX_TRACK_SAMPLES - 40 * 16'000;
  static_assert((kHeadStart / kCheckpointSamples + 1) * kCheckpointSamples < MAX_TRACK_SAMPLES);
  ScopedCaptureHeadStart head_start(kHeadStart);
  CaptureFixture fixture(true);
  fixture.create();
  // Silence at 16 kHz mono in 100 ms buffers, from the head start to a little beyond the cap.
  auto lockstep = std::make_shared<FakeLockstep>();
  FakeAudioScript source;
  source.rate = 16'000;
  source.channels = 1;
  source.frames_per_buffer = 1'600;
  source.first_frame = kHeadStart;
  source.total_frames = MAX_TRACK_SAMPLES + 5 * 16'000;
  source.frequency = 0.0;
  source.lockstep = lockstep;
  auto capture = fixture.start(source, source);
  ASSERT_TRUE(capture);

  ASSERT_TRUE(CaptureFixture::eventually([&] { return capture->is_finished(); },
                                         std::chrono::seconds(120)));
  const auto view = fixture.view();
  EXPECT_EQ(view.state, RecordingState::Stopped);
  ASSERT_EQ(view.tracks.size(), 2u);
  for (const TrackManifest& track : view.tracks) {
    EXPECT_EQ(track.committed_samples_16k, MAX_TRACK_SAMPLES);
    EXPECT_EQ(track.duration_ms, 18'000'000u);
  }
  auto stopped = capture->stop();
  ASSERT_TRUE(stopped) << message(stopped.error());
  EXPECT_EQ((*stopped)[0].committed_samples_16k, MAX_TRACK_SAMPLES);
  EXPECT_EQ((*stopped)[1].committed_samples_16k, MAX_TRACK_SAMPLES);
}

}  // namespace
}  // namespace quarn::recording::testing
