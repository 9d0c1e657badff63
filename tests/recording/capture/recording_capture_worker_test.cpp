#include "recording/capture/recording_capture_worker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "capture_fixture.h"
#include "ogg_verify.h"

namespace quarn::recording::testing {
namespace {

using Ending = FakeAudioScript::Ending;

class CaptureWorkerSchemaTest : public ::testing::TestWithParam<bool> {};

TEST_P(CaptureWorkerSchemaTest, CommitsProgressAtTheCheckpointAndFinishesBothTracksAligned) {
  CaptureFixture fixture(GetParam());
  fixture.create();
  auto [mic, system] = tones(40);
  auto capture = fixture.start(mic, system);
  ASSERT_TRUE(capture);

  // The manifest is read only once the worker has let go of it: its replacement is not meant
  // to be watched from outside while it runs.
  ASSERT_TRUE(CaptureFixture::eventually([&] {
    return fixture.mic_counters().delivered_frames == 40u * 48'000 &&
           fixture.system_counters().delivered_frames == 40u * 48'000;
  }));
  EXPECT_FALSE(capture->is_finished());
  auto final_checkpoints = capture->stop();
  ASSERT_TRUE(final_checkpoints) << message(final_checkpoints.error());
  const auto& [mic_end, system_end] = *final_checkpoints;
  EXPECT_EQ(mic_end.kind, TrackKind::Mic);
  EXPECT_EQ(system_end.kind, TrackKind::System);
  EXPECT_EQ(mic_end.committed_samples_16k, 640'000u);
  EXPECT_EQ(system_end.committed_samples_16k, 640'000u);
  for (const char* name : {"mic.ogg", "system.ogg"}) {
    const std::string bytes = read_text(fixture.recording_path() / name);
    EXPECT_EQ(decoded_samples({bytes.begin(), bytes.end()}), 3 * 640'000) << name;
  }
  // 40 s are 640,000 samples: one checkpoint, whose progress the worker committed. Freezing
  // with the final checkpoints is the runtime's part.
  const auto view = fixture.view();
  EXPECT_EQ(view.state, RecordingState::Recording);
  ASSERT_EQ(view.tracks.size(), 2u);
  EXPECT_EQ(view.tracks[0].committed_samples_16k, 480'000u);
  EXPECT_EQ(view.tracks[1].committed_samples_16k, 480'000u);
  EXPECT_FALSE(capture->stop()) << "a second stop";
}

INSTANTIATE_TEST_SUITE_P(BothSchemas, CaptureWorkerSchemaTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Account" : "Workspace"; });

TEST(CaptureWorkerTest, PauseAndResumeAreCheckedAgainstThePausesSoFar) {
  CaptureFixture fixture(false);
  fixture.create();
  std::atomic<std::int64_t> now_ms{0};
  const SteadyTime origin{};
  auto capture = fixture.start(FakeAudioScript{}, FakeAudioScript{},
                               [&] { return origin + std::chrono::milliseconds(now_ms.load()); });
  ASSERT_TRUE(capture);

  const std::string invalid = "recording capture failed: audio capture input is invalid";
  struct Step {
    bool pause;
    std::int64_t at_ms;
    bool accepted;
  };
  const Step steps[] = {
      {true, 1'000, true},    // silent sources: the worker answers all the same
      {true, 1'500, false},   // a pause is already open
      {false, 2'000, true},   // resume
      {false, 2'500, false},  // nothing to resume
      {true, 1'800, false},   // before the last pause's end
      {true, 3'000, true},
      {false, 2'900, false},  // before the open pause's start (which closes it)
      {true, 4'000, true},
      {false, 5'000, true},
  };
  for (const Step& step : steps) {
    now_ms = step.at_ms;
    auto answer = step.pause ? capture->pause() : capture->resume();
    EXPECT_EQ(answer.has_value(), step.accepted) << step.at_ms;
    if (!answer) {
      EXPECT_EQ(message(answer.error()), invalid);
    }
  }
  EXPECT_FALSE(capture->is_finished()) << "a refused command leaves the capture running";
  auto stopped = capture->stop();
  ASSERT_TRUE(stopped) << message(stopped.error());
  EXPECT_EQ((*stopped)[0].committed_samples_16k, 0u);
}

TEST(CaptureWorkerTest, DrawnSerialsAreLittleEndianAndNeverEqual) {
  const auto same = [] { return std::string("01020304-0000-4000-8000-000000000000"); };
  EXPECT_EQ(draw_track_serials(same), std::make_pair(0x04030201u, 0x04030200u));
  int n = 0;
  const auto two = [&] {
    return std::string(++n == 1 ? "ffffffff-0000-4000-8000-000000000000"
                                : "00000080-0000-4000-8000-000000000000");
  };
  EXPECT_EQ(draw_track_serials(two), std::make_pair(0xffffffffu, 0x80000000u));
}

struct FailureCase {
  const char* name;
  FakeAudioScript mic;
  FakeAudioScript system;
  std::string error;
  bool frozen;  // the manifest keeps the audio with its stop record, or is only marked
};

std::vector<FailureCase> failure_cases() {
  std::vector<FailureCase> cases;
  {
    auto [mic, system] = tones(40);
    mic.ending = Ending::Fail;
    mic.failure = "microphone stream failed: X";
    cases.push_back({"MicrophoneFailsAfterAudio", mic, system,
                     "recording capture failed: audio capture device failed: microphone stream "
                     "failed: X",
                     true});
  }
  {
    FakeAudioScript mic;
    mic.ending = Ending::Fail;
    mic.failure = "microphone stream failed: gone";
    cases.push_back({"FailureBeforeAnySample", mic, FakeAudioScript{},
                     "recording capture failed: audio capture device failed: microphone stream "
                     "failed: gone",
                     false});
  }
  {
    FakeAudioScript mic;
    mic.ending = Ending::EndCleanly;
    cases.push_back({"SourceEndsBeforeStop", mic, FakeAudioScript{},
                     "recording capture is unavailable", false});
  }
  return cases;
}

TEST(CaptureWorkerTest, FailuresEndTheCaptureAndReachTheManifest) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    CaptureFixture fixture(false);
    fixture.create();
    auto capture = fixture.start(c.mic, c.system);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(CaptureFixture::eventually([&] { return capture->is_finished(); }));
    // The worker kept its result: stop hands it over without waiting for anything.
    auto stopped = capture->stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(message(stopped.error()), c.error);
    const auto view = fixture.view();
    EXPECT_EQ(view.state, RecordingState::Error);
    EXPECT_EQ(view.last_error, c.error);
    EXPECT_EQ(view.frozen, c.frozen);
    if (c.frozen) {
      EXPECT_GE(view.tracks[0].committed_samples_16k, 480'000u);
    }
  }
}

TEST(CaptureWorkerTest, AnEncoderThatCannotStartStartsNoSourceAndWritesNothing) {
  CaptureFixture fixture(false);
  fixture.create();
  auto context = fixture.context();  // opened while the manifest still validates
  write_text(fixture.recording_path() / "mic.ogg", "x");
  const std::string manifest = read_text(fixture.recording_path() / "manifest.json");
  auto counters = std::make_shared<::quarn::testing::FakeAudioSource::Counters>();
  CaptureSources sources{
      std::make_unique<::quarn::testing::FakeAudioSource>(FakeAudioScript{}, counters),
      std::make_unique<::quarn::testing::FakeAudioSource>(FakeAudioScript{}, counters)};
  auto capture = PreparedSourceCapture(std::move(sources), [] {
                   return std::chrono::steady_clock::now();
                 }).start(std::move(context));
  ASSERT_TRUE(capture);
  auto stopped = (*capture)->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(message(stopped.error()),
            "recording capture failed: audio checkpoint storage failed: recording manifest input "
            "is invalid");
  EXPECT_EQ(counters->runs, 0);
  EXPECT_EQ(read_text(fixture.recording_path() / "manifest.json"), manifest);
}

TEST(CaptureWorkerTest, ASourceThatThrowsCountsAsEndedWithoutAResult) {
  CaptureFixture fixture(true);
  fixture.create();
  FakeAudioScript mic;
  mic.ending = Ending::Throw;
  auto capture = fixture.start(mic, FakeAudioScript{});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(CaptureFixture::eventually([&] { return fixture.mic_counters().runs == 1; }));
  auto stopped = capture->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(message(stopped.error()), "recording capture is unavailable");
  EXPECT_EQ(fixture.view().last_error, "recording capture is unavailable");
}

TEST(CaptureWorkerTest, AFloodingSourceNeverWaitsAndDestroyingTheCaptureStopsIt) {
  CaptureFixture fixture(true);
  fixture.create();
  auto [flood, other] = tones(600);
  flood.frames_per_buffer = other.frames_per_buffer = 480;
  flood.flood = other.flood = true;
  auto capture = fixture.start(flood, other);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(CaptureFixture::eventually([&] {
    return fixture.mic_counters().refused_buffers + fixture.system_counters().refused_buffers > 0;
  }));
  capture.reset();  // stops and joins; the flood's refusals cost it nothing but lost buffers
  EXPECT_TRUE(fixture.mic_counters().returned);
  EXPECT_TRUE(fixture.system_counters().returned);
}

}  // namespace
}  // namespace quarn::recording::testing
