// A recording made in a private store, ready to be captured into with fake sources, for either
// schema.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../store/recording_store_fixture.h"
#include "fake_audio_source.h"
#include "poll_until.h"
#include "recording/capture/recording_capture_worker.h"

namespace quarn::recording::testing {

using ::quarn::testing::FakeAudioScript;
using ::quarn::testing::FakeLockstep;

inline constexpr char kStartedAt[] = "2024-05-01T10:00:00Z";

inline RecordingPrincipal test_principal() { return {kOwner, production_origin()}; }

// A schema-1 recording (workspace binding) or a schema-2 one (account).
class CaptureFixture {
 public:
  explicit CaptureFixture(bool account) : account_(account) {
    store_ = std::make_shared<const RecordingManifestStore>(
        *RecordingManifestStore::from_app_data(dir_.path().string()));
    owner_ =
        account ? CaptureOwner::account(test_principal()) : CaptureOwner::binding(test_binding());
  }

  // Makes the recording directory with its empty tracks and first manifest.
  void create() {
    if (account_) {
      ASSERT_TRUE(store_->create_account_with_title_context(
          account_identity(test_principal()), kRecording, kStartedAt,
          RecordingTitleContext{RecordingTitleLanguage::En, 0}));
    } else {
      ASSERT_TRUE(store_->create(test_binding(), kRecording, std::nullopt, "Standup", kStartedAt));
    }
  }

  CaptureStartContext context() const {
    auto directory = account_ ? store_->operation_directory_for_account(
                                    account_identity(test_principal()), kRecording)
                              : store_->operation_directory(test_binding(), kRecording);
    EXPECT_TRUE(directory);
    return CaptureStartContext{*directory, store_, owner_, kRecording};
  }

  std::unique_ptr<ActiveCapture> start(
      FakeAudioScript mic, FakeAudioScript system,
      SteadyNow now = [] { return std::chrono::steady_clock::now(); }) {
    mic.source = TrackKind::Mic;
    system.source = TrackKind::System;
    mic_counters_ = std::make_shared<::quarn::testing::FakeAudioSource::Counters>();
    system_counters_ = std::make_shared<::quarn::testing::FakeAudioSource::Counters>();
    CaptureSources sources{
        std::make_unique<::quarn::testing::FakeAudioSource>(std::move(mic), mic_counters_),
        std::make_unique<::quarn::testing::FakeAudioSource>(std::move(system), system_counters_)};
    auto active = PreparedSourceCapture(std::move(sources), std::move(now)).start(context());
    EXPECT_TRUE(active);
    return active ? std::move(*active) : nullptr;
  }

  // The stored manifest seen through the fields both schemas share.
  struct View {
    RecordingState state = RecordingState::Recording;
    std::vector<TrackManifest> tracks;
    std::optional<std::string> last_error;
    bool frozen = false;  // a workspace recording's stop record
  };
  View view() const {
    if (account_) {
      auto m = store_->load_v2(account_identity(test_principal()), kRecording);
      EXPECT_TRUE(m) << message(m.error());
      if (!m) return {};
      return {m->capture_state, m->tracks, m->last_error, m->frozen_stopped.has_value()};
    }
    auto m = store_->load(test_binding(), kRecording);
    EXPECT_TRUE(m && *m) << (m ? "no manifest" : message(m.error()));
    if (!m || !*m) return {};
    return {(*m)->state, (*m)->tracks, (*m)->last_error, (*m)->frozen_stopped.has_value()};
  }

  // Polls (at most `limit` of real time) until `done` holds.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
    return ::quarn::testing::poll_until(done, limit, std::chrono::milliseconds(5));
  }

  const fs::path& path() const { return dir_.path(); }
  fs::path recording_path() const { return dir_.path() / "recordings" / kOwner / kRecording; }
  std::shared_ptr<const RecordingManifestStore> store() const { return store_; }
  const CaptureOwner& owner() const { return owner_; }
  const ::quarn::testing::FakeAudioSource::Counters& mic_counters() const { return *mic_counters_; }
  const ::quarn::testing::FakeAudioSource::Counters& system_counters() const {
    return *system_counters_;
  }

 private:
  TempDir dir_;
  bool account_;
  std::shared_ptr<const RecordingManifestStore> store_;
  CaptureOwner owner_;
  std::shared_ptr<::quarn::testing::FakeAudioSource::Counters> mic_counters_;
  std::shared_ptr<::quarn::testing::FakeAudioSource::Counters> system_counters_;
};

// Two sources of a 48 kHz stereo tone kept in step, `seconds` long each.
inline std::pair<FakeAudioScript, FakeAudioScript> tones(std::uint64_t seconds) {
  auto lockstep = std::make_shared<FakeLockstep>();
  FakeAudioScript mic;
  mic.total_frames = seconds * 48'000;
  mic.frequency = 1'000.0;
  mic.lockstep = lockstep;
  FakeAudioScript system = mic;
  system.frequency = 440.0;
  return {mic, system};
}

}  // namespace quarn::recording::testing
