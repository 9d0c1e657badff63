// Capture through a real PulseAudio daemon (tests/support/pulse_session.sh starts it).
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>

#include "../recording/capture/capture_fixture.h"
#include "../recording/capture/ogg_verify.h"
#include "platform/audio/pulse_audio.h"
#include "recording/runtime/recording_runtime.h"
#include "tone_player.h"

namespace quarn::platform {
namespace {

using quarn::testing::make_tone;
using quarn::testing::run_command;
using quarn::testing::tone_power;
using quarn::testing::TonePlayer;
using recording::testing::CaptureFixture;
namespace fs = std::filesystem;

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUARN_TEST_PULSE_PID") == nullptr)
      GTEST_SKIP() << "needs the PulseAudio daemon of tests/support/pulse_session.sh";
  }
  static fs::path scratch() { return fs::path(std::getenv("QUARN_TEST_PULSE_DIR")); }
  static fs::path tone(int hz) {
    const fs::path file = scratch() / ("tone" + std::to_string(hz) + ".wav");
    if (!fs::exists(file)) {
      EXPECT_TRUE(make_tone(file, hz, 14));
    }
    return file;
  }
  static std::unique_ptr<recording::ActiveCapture> start(CaptureFixture& fixture) {
    auto prepared = recording::PlatformCaptureFactory(make_pulse_capture_sources).prepare();
    EXPECT_TRUE(prepared);
    auto active = std::move(**prepared).start(fixture.context());
    EXPECT_TRUE(active);
    return active ? std::move(*active) : nullptr;
  }
};

TEST_F(PulseAudioTest, MicrophonesAreTheSourcesThatAreNotMonitors) {
  PulseMicrophoneEnumeration enumeration;
  const auto list = recording::list_microphones(enumeration);
  EXPECT_EQ(list.devices, std::vector<std::string>{"Test-Microphone"});
  EXPECT_EQ(list.default_device, "Test-Microphone");
  PulsePermissionGate gate;
  EXPECT_EQ(gate.request(), (recording::CapturePermissions{recording::PermissionState::Granted,
                                                           recording::PermissionState::Granted}));
}

TEST_F(PulseAudioTest, TenSecondsOfBothTonesGiveTwoAlignedTracks) {
  CaptureFixture fixture(true);
  fixture.create();
  const auto system_tone = tone(440);
  const auto mic_tone = tone(1000);
  auto capture = start(fixture);
  ASSERT_TRUE(capture);
  {
    TonePlayer system("quarn_system", system_tone);
    TonePlayer mic("quarn_mic", mic_tone);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_FALSE(capture->is_finished());
  }
  auto stopped = capture->stop();
  ASSERT_TRUE(stopped) << message(stopped.error());
  EXPECT_EQ((*stopped)[0].committed_samples_16k, (*stopped)[1].committed_samples_16k);
  EXPECT_GE((*stopped)[0].committed_samples_16k, 9u * 16'000);

  std::vector<float> tracks[2];
  for (int i = 0; i < 2; ++i) {
    const std::string bytes = recording::testing::read_text(fixture.recording_path() /
                                                            (i == 0 ? "mic.ogg" : "system.ogg"));
    auto decoded = recording::testing::decode_opus_track({bytes.begin(), bytes.end()});
    ASSERT_TRUE(decoded);
    tracks[i] = std::move(*decoded);
  }
  ASSERT_EQ(tracks[0].size(), tracks[1].size());
  // The middle of the capture, well inside both tones.
  auto middle = [](const std::vector<float>& t) {
    return std::vector<float>(t.begin() + 3 * 48'000, t.begin() + 8 * 48'000);
  };
  const auto mic = middle(tracks[0]);
  const auto system = middle(tracks[1]);
  EXPECT_GT(tone_power(mic, 1000), 100 * tone_power(mic, 440));
  EXPECT_GT(tone_power(system, 440), 100 * tone_power(system, 1000));
}

TEST_F(PulseAudioTest, AnEightKilohertzDefaultMicrophoneIsRefused) {
  ASSERT_EQ(run_command({"pactl", "load-module", "module-null-sink", "sink_name=quarn_low",
                         "rate=8000", "channels=1"}),
            0);
  ASSERT_EQ(run_command({"pactl", "load-module", "module-remap-source", "source_name=quarn_low_mic",
                         "master=quarn_low.monitor"}),
            0);
  ASSERT_EQ(run_command({"pactl", "set-default-source", "quarn_low_mic"}), 0);
  CaptureFixture fixture(false);
  fixture.create();
  auto capture = start(fixture);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(CaptureFixture::eventually([&] { return capture->is_finished(); }));
  auto stopped = capture->stop();
  EXPECT_EQ(run_command({"pactl", "set-default-source", "quarn_microphone"}), 0);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(message(stopped.error()),
            "recording capture failed: audio capture device failed: microphone format is "
            "unsupported: 8000 Hz, 1 channels");
}

TEST_F(PulseAudioTest, WithoutAServerTheMicrophoneIsDenied) {
  const std::string server = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  ::setenv("PULSE_SERVER", ("unix:" + (scratch() / "no-such-socket").string()).c_str(), 1);
  PulsePermissionGate gate;
  const auto answer = gate.request();
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  EXPECT_EQ(answer.microphone, recording::PermissionState::Denied);
  EXPECT_NE(answer.screen_and_system_audio, recording::PermissionState::Granted);
}

TEST_F(PulseAudioTest, TheRuntimeRecordsWithTheLinuxGateAndFactory) {
  recording::testing::TempDir dir;
  auto runtime =
      recording::RecordingRuntime::create(
          dir.path().string(),
          {std::make_shared<PulsePermissionGate>(),
           std::make_shared<recording::PlatformCaptureFactory>(make_pulse_capture_sources)})
          .value();
  const auto principal = recording::testing::test_principal();
  auto started = runtime->start_account(principal, recording::testing::kRecording);
  ASSERT_TRUE(started) << message(started.error());
  EXPECT_EQ(started->state, recording::RecordingStatusState::Recording);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto stopped = runtime->stop_account(principal);
  ASSERT_TRUE(stopped) << message(stopped.error());
  EXPECT_EQ(stopped->state, recording::RecordingStatusState::Stopped);
  EXPECT_EQ(stopped->error, std::nullopt);
  EXPECT_LE(stopped->remaining_ms, 18'000'000u - 1'500);
}

// Run alone (it ends the daemon).
TEST_F(PulseAudioTest, KillingTheDaemonEndsTheCaptureWithAnError) {
  CaptureFixture fixture(false);
  fixture.create();
  auto capture = start(fixture);
  ASSERT_TRUE(capture);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_FALSE(capture->is_finished());
  ASSERT_EQ(::kill(std::atoi(std::getenv("QUARN_TEST_PULSE_PID")), SIGKILL), 0);
  ASSERT_TRUE(CaptureFixture::eventually([&] { return capture->is_finished(); }));
  auto stopped = capture->stop();
  ASSERT_FALSE(stopped);
  const std::string text = message(stopped.error());
  const std::string prefix = "recording capture failed: audio capture device failed: ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const std::string source_text = text.substr(prefix.size());
  EXPECT_TRUE(source_text.rfind("microphone stream failed: ", 0) == 0 ||
              source_text.rfind("system audio stream stopped: ", 0) == 0)
      << source_text;
  const auto view = fixture.view();
  EXPECT_EQ(view.state, recording::RecordingState::Error);
  EXPECT_EQ(view.last_error, text);
}

}  // namespace
}  // namespace quarn::platform
