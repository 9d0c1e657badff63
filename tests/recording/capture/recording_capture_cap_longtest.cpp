// Five hours of audio: the capture ends by itself at the cap.
#include <gtest/gtest.h>

#include "capture_fixture.h"

namespace quarn::recording::testing {
namespace {

TEST(CaptureWorkerCapTest, FiveHoursEndTheCaptureWithTheManifestFrozenByTheWorker) {
  CaptureFixture fixture(true);
  fixture.create();
  // Silence at 16 kHz mono in 100 ms buffers keeps the run short; a little beyond the cap.
  auto lockstep = std::make_shared<FakeLockstep>();
  FakeAudioScript source;
  source.rate = 16'000;
  source.channels = 1;
  source.frames_per_buffer = 1'600;
  source.total_frames = (5 * 3'600 + 5) * 16'000ull;
  source.frequency = 0.0;
  source.lockstep = lockstep;
  auto capture = fixture.start(source, source);
  ASSERT_TRUE(capture);

  ASSERT_TRUE(CaptureFixture::eventually([&] { return capture->is_finished(); },
                                         std::chrono::seconds(550)));
  const auto view = fixture.view();
  EXPECT_EQ(view.state, RecordingState::Stopped);
  ASSERT_EQ(view.tracks.size(), 2u);
  for (const TrackManifest& track : view.tracks) {
    EXPECT_EQ(track.committed_samples_16k, MAX_TRACK_SAMPLES);
    EXPECT_EQ(track.duration_ms, 18'000'000u);
    EXPECT_LE(track.bytes, kTrackReadLimit);
  }
  auto stopped = capture->stop();
  ASSERT_TRUE(stopped) << message(stopped.error());
  EXPECT_EQ((*stopped)[0].committed_samples_16k, MAX_TRACK_SAMPLES);
  EXPECT_EQ((*stopped)[1].committed_samples_16k, MAX_TRACK_SAMPLES);
}

}  // namespace
}  // namespace quarn::recording::testing
