#include "recording/capture/recording_recovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "killed_child.h"
#include "ogg_verify.h"
#include "recording/capture/recording_encoder.h"
#include "recording/capture/recording_fault_points.h"
#include "recording_store_fixture.h"

namespace quarn::recording {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

constexpr char kStartedAt[] = "2024-05-01T10:00:00Z";
constexpr std::uint32_t kMicSerial = 0x0A0B0C0D;
constexpr std::uint32_t kSystemSerial = 0x01020304;
constexpr std::size_t kReferenceSamples = 1'000'000;  // checkpoints at 480,000 and 960,000
constexpr std::size_t kRun = 16'000;

Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

void write_bytes(const fs::path& path, const Bytes& bytes) {
  write_text(path, std::string(bytes.begin(), bytes.end()));
}

// Two different signals so that the tracks' pages end at different offsets.
const std::vector<float>& mic_samples() {
  static const auto samples = tone(kReferenceSamples, 1000.0f);
  return samples;
}
const std::vector<float>& system_samples() {
  static const auto samples = tone(kReferenceSamples, 330.0f);
  return samples;
}

// Pushes `[from, to)` of both signals in runs of one second, committing every checkpoint pair to
// the manifest as the capture worker does.
void push_range(AlignedTrackEncoders& encoders,
                const std::function<void(const TrackCheckpoints&)>& commit, std::size_t from,
                std::size_t to) {
  for (std::size_t at = from; at < to; at += kRun) {
    const std::size_t n = std::min(kRun, to - at);
    auto reached = encoders.push_aligned(std::span(mic_samples()).subspan(at, n),
                                         std::span(system_samples()).subspan(at, n));
    ASSERT_TRUE(reached.has_value()) << message(reached.error());
    for (const auto& [mic, system] : *reached) commit({mic, system});
  }
}

// Both tracks fully encoded, with the checkpoint file text of each of their three checkpoints
// (480,000, 960,000 and the end of stream).
struct ReferenceTrack {
  Bytes bytes;
  std::vector<std::string> checkpoints;

  EncoderCheckpoint checkpoint(std::size_t i) const {
    return read_encoder_checkpoint(checkpoints.at(i)).value();
  }
  Bytes prefix(std::uint64_t length) const {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  }
};

struct Reference {
  ReferenceTrack mic;
  ReferenceTrack system;
};

const Reference& reference() {
  static const Reference made = [] {
    TempDir dir;
    for (const char* name : {"mic.ogg", "system.ogg"}) write_text(dir / name, "");
    RecordingOperationDirectory directory{open_directory(dir.path())};
    auto encoders = AlignedTrackEncoders::create(directory, kMicSerial, kSystemSerial).value();
    Reference r;
    auto keep = [&](const TrackCheckpoints&) {
      r.mic.checkpoints.push_back(read_text(dir / "mic.checkpoint.json"));
      r.system.checkpoints.push_back(read_text(dir / "system.checkpoint.json"));
    };
    push_range(encoders, keep, 0, kReferenceSamples);
    keep(TrackCheckpoints{encoders.finish().value().first, {}});
    r.mic.bytes = as_bytes(read_text(dir / "mic.ogg"));
    r.system.bytes = as_bytes(read_text(dir / "system.ogg"));
    return r;
  }();
  return made;
}

// A workspace recording still in the recording state, on a store of its own.
class CrashedRecording {
 public:
  CrashedRecording()
      : store_(RecordingManifestStore::from_app_data((dir_.path() / "app").string()).value()) {
    store_.create(test_binding(), kRecording, std::nullopt, "Weekly sync", kStartedAt).value();
    path_ = dir_.path() / "app" / "recordings" / kOwner / kRecording;
  }

  const RecordingManifestStore& store() const { return store_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  RecordingOperationDirectory directory() const { return {open_directory(path_)}; }
  Bytes bytes(const std::string& name) const { return as_bytes(read_text(path_ / name)); }

  // The track files and checkpoint files as a crash left them; no checkpoint file for nullopt.
  void set_track(TrackKind kind, const Bytes& bytes, const std::optional<std::string>& checkpoint) {
    write_bytes(path_ / std::string(track_file_name(kind)), bytes);
    const fs::path file = path_ / std::string(checkpoint_file_name(kind));
    if (checkpoint) {
      write_text(file, *checkpoint);
    } else {
      fs::remove(file);
    }
  }

  std::expected<Manifest, RecoveryError> recover() const {
    return recover_pending_recording(store_, test_binding(), kRecording);
  }
  Manifest manifest() const { return store_.load(test_binding(), kRecording).value().value(); }

  // Both tracks repaired to `samples`: they decode to exactly that, their checkpoints name it,
  // and the manifest is frozen with the same values and loads (so it validates).
  void expect_repaired(std::uint64_t samples, const Manifest& frozen) const {
    for (TrackKind kind : {TrackKind::Mic, TrackKind::System}) {
      SCOPED_TRACE(track_kind_name(kind));
      const Bytes track = bytes(std::string(track_file_name(kind)));
      EXPECT_EQ(decoded_samples(track), 3 * static_cast<std::int64_t>(samples));
      const auto pages = ogg_pages(track);
      ASSERT_FALSE(pages.empty());
      EXPECT_EQ(pages.back().flags & 4, 4);
      EXPECT_EQ(pages.back().granule, static_cast<std::int64_t>(3 * samples + 312));
      auto checkpoint =
          read_encoder_checkpoint(read_text(path_ / std::string(checkpoint_file_name(kind))));
      ASSERT_TRUE(checkpoint.has_value());
      EXPECT_EQ(checkpoint->committed_samples_16k, samples);
      EXPECT_EQ(checkpoint->file_length, track.size());
      EXPECT_EQ(checkpoint->granule_position, 3 * samples + 312);
      const TrackManifest& entry = frozen.tracks.at(kind == TrackKind::Mic ? 0 : 1);
      EXPECT_EQ(entry.committed_samples_16k, samples);
      EXPECT_EQ(entry.bytes, track.size());
      EXPECT_EQ(entry.duration_ms, samples / 16);
    }
    EXPECT_TRUE(frozen.frozen_stopped.has_value());
    EXPECT_EQ(manifest(), frozen);
    EXPECT_FALSE(fs::exists(path_ / ".mic-recovery.tmp"));
    EXPECT_FALSE(fs::exists(path_ / ".system-recovery.tmp"));
  }

 private:
  TempDir dir_;
  RecordingManifestStore store_;
  fs::path path_;
};

std::string with_granule(std::string checkpoint_text, std::uint64_t granule) {
  auto c = read_encoder_checkpoint(checkpoint_text).value();
  c.granule_position = granule;
  return to_json_text(c);
}

TEST(TrackRecoveryTest, CrashTable) {
  const Reference& ref = reference();
  const auto mic1 = ref.mic.checkpoint(0), mic2 = ref.mic.checkpoint(1);
  const auto sys1 = ref.system.checkpoint(0), sys2 = ref.system.checkpoint(1);
  ASSERT_NE(mic1.file_length, sys1.file_length);  // the tracks' pages differ

  struct Track {
    Bytes bytes;
    std::optional<std::string> checkpoint;
  };
  struct Case {
    const char* name;
    Track mic;
    Track system;
    std::uint64_t samples;
  };
  const Case cases[] = {
      {"pages after a matching checkpoint are cut back",
       {ref.mic.prefix(mic2.file_length), ref.mic.checkpoints[0]},
       {ref.system.prefix(sys2.file_length), ref.system.checkpoints[0]},
       480'000},
      {"the mic one checkpoint ahead",
       {ref.mic.prefix(mic2.file_length), ref.mic.checkpoints[1]},
       {ref.system.prefix(sys1.file_length), ref.system.checkpoints[0]},
       480'000},
      {"a torn final page without checkpoint",
       {ref.mic.prefix(ref.mic.bytes.size() - 10), std::nullopt},
       {ref.system.prefix(sys2.file_length + 40), std::nullopt},
       960'000},
      {"a checkpoint beyond the end of the file",
       {ref.mic.prefix(mic1.file_length), ref.mic.checkpoints[1]},
       {ref.system.prefix(sys1.file_length), ref.system.checkpoints[0]},
       480'000},
      {"a checkpoint with a wrong granule position",
       {ref.mic.prefix(mic2.file_length), with_granule(ref.mic.checkpoints[1], 2'881'000)},
       {ref.system.prefix(sys2.file_length), ref.system.checkpoints[1]},
       960'000},
      {"a checkpoint that is not a checkpoint",
       {ref.mic.bytes, std::string("{}")},
       {ref.system.bytes, ref.system.checkpoints[2]},
       1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashedRecording recording;
    recording.set_track(TrackKind::Mic, c.mic.bytes, c.mic.checkpoint);
    recording.set_track(TrackKind::System, c.system.bytes, c.system.checkpoint);
    auto frozen = recording.recover();
    ASSERT_TRUE(frozen.has_value()) << message(frozen.error());
    EXPECT_EQ(frozen->state, RecordingState::Stopped);
    recording.expect_repaired(c.samples, *frozen);
  }
}

TEST(TrackRecoveryTest, FailuresAreRecordedInTheManifest) {
  const Reference& ref = reference();
  struct Case {
    const char* name;
    std::function<void(CrashedRecording&)> damage;
    RecoveryError error;
  };
  const Case cases[] = {
      {"empty tracks", [](CrashedRecording&) {}, RecoveryError::invalid()},
      {"a checkpoint file of 4,097 bytes",
       [&](CrashedRecording& r) {
         r.set_track(TrackKind::Mic, ref.mic.bytes, std::string(4'097, ' '));
         r.set_track(TrackKind::System, ref.system.bytes, std::nullopt);
       },
       RecoveryError::store(ManifestError::Unavailable)},
      {"no common sample count",
       [&](CrashedRecording& r) {
         r.set_track(TrackKind::Mic, ref.mic.prefix(ref.mic.checkpoint(0).file_length),
                     std::nullopt);
         r.set_track(TrackKind::System, ref.system.prefix(96), std::nullopt);
       },
       RecoveryError::invalid()},
      {"a plan behind the manifest",
       [&](CrashedRecording& r) {
         r.set_track(TrackKind::Mic, ref.mic.prefix(ref.mic.checkpoint(1).file_length),
                     std::nullopt);
         r.set_track(TrackKind::System, ref.system.prefix(ref.system.checkpoint(1).file_length),
                     std::nullopt);
         r.store()
             .commit_recording_progress(
                 test_binding(), kRecording,
                 {track_checkpoint(ref.mic.checkpoint(1), TrackKind::Mic),
                  track_checkpoint(ref.system.checkpoint(1), TrackKind::System)})
             .value();
         // The checkpoints that both files still match name the earlier point.
         r.set_track(TrackKind::Mic, ref.mic.prefix(ref.mic.checkpoint(1).file_length),
                     ref.mic.checkpoints[0]);
         r.set_track(TrackKind::System, ref.system.prefix(ref.system.checkpoint(1).file_length),
                     ref.system.checkpoints[0]);
       },
       RecoveryError::invalid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashedRecording recording;
    c.damage(recording);
    const Bytes mic_before = recording.bytes("mic.ogg");
    auto result = recording.recover();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    const Manifest after = recording.manifest();
    EXPECT_EQ(after.state, RecordingState::Error);
    EXPECT_EQ(after.last_error, message(c.error));
    EXPECT_FALSE(after.frozen_stopped.has_value());
    EXPECT_EQ(recording.bytes("mic.ogg"), mic_before);
  }
  EXPECT_EQ(message(RecoveryError::invalid()), "recording recovery input is invalid");
  EXPECT_EQ(
      message(RecoveryError::store(ManifestError::Unavailable)),
      "recording recovery storage failed: " + std::string(message(ManifestError::Unavailable)));
}

TEST(TrackRecoveryTest, SealsAPeriodicCheckpointPage) {
  const Reference& ref = reference();
  CrashedRecording recording;
  recording.set_track(TrackKind::Mic, ref.mic.bytes, std::nullopt);
  const auto pages = eligible_pages(recording.directory(), TrackKind::Mic, ref.mic.bytes).value();
  auto page = std::find_if(pages.begin(), pages.end(),
                           [](const OggPageInfo& p) { return p.samples == 480'000; });
  ASSERT_NE(page, pages.end());
  EXPECT_TRUE(page->eligible);
  EXPECT_EQ(page->granule_position, 1'440'960u);
  EXPECT_EQ(page->end, ref.mic.checkpoint(0).file_length);

  auto sealed = seal_page(ref.mic.bytes, *page, 480'000).value();
  EXPECT_EQ(sealed.granule_position, 1'440'312u);
  const Bytes original(ref.mic.bytes.begin() + static_cast<std::ptrdiff_t>(page->start),
                       ref.mic.bytes.begin() + static_cast<std::ptrdiff_t>(page->end));
  ASSERT_EQ(sealed.bytes.size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    const bool may_change = i == 5 || (i >= 6 && i < 14) || (i >= 22 && i < 26);
    if (!may_change) {
      EXPECT_EQ(sealed.bytes[i], original[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(sealed.bytes[5], original[5] | 0x04);
  Bytes cut = ref.mic.prefix(page->start);
  cut.insert(cut.end(), sealed.bytes.begin(), sealed.bytes.end());
  const auto verified = ogg_pages(cut);  // checks every CRC
  ASSERT_FALSE(verified.empty());
  EXPECT_EQ(verified.back().granule, 1'440'312);
  EXPECT_EQ(decoded_samples(cut), 3 * 480'000);

  // A cut never makes playback longer, and the page must lie in the track.
  EXPECT_EQ(seal_page(ref.mic.bytes, *page, 480'217).error(), RecoveryError::invalid());
  OggPageInfo outside = *page;
  outside.end = ref.mic.bytes.size() + 1;
  EXPECT_EQ(seal_page(ref.mic.bytes, outside, 1).error(), RecoveryError::invalid());
}

TEST(TrackRecoveryTest, RunsOnceKeepsTheErrorTextAndClearsLeftovers) {
  const Reference& ref = reference();
  CrashedRecording recording;
  recording.set_track(TrackKind::Mic, ref.mic.bytes, ref.mic.checkpoints[2]);
  recording.set_track(TrackKind::System, ref.system.prefix(ref.system.bytes.size() - 3),
                      ref.system.checkpoints[1]);
  recording.store().record_error(test_binding(), kRecording, "microphone disappeared").value();
  write_text(recording / ".mic-recovery.tmp", "left by an interrupted repair");

  auto frozen = recording.recover();
  ASSERT_TRUE(frozen.has_value()) << message(frozen.error());
  EXPECT_EQ(frozen->state, RecordingState::Error);
  EXPECT_EQ(frozen->last_error, "microphone disappeared");
  recording.expect_repaired(960'000, *frozen);

  const Bytes mic = recording.bytes("mic.ogg"), system = recording.bytes("system.ogg");
  const std::string mic_checkpoint = read_text(recording / "mic.checkpoint.json");
  EXPECT_EQ(recording.recover().error(), RecoveryError::invalid());
  EXPECT_EQ(recording.bytes("mic.ogg"), mic);
  EXPECT_EQ(recording.bytes("system.ogg"), system);
  EXPECT_EQ(read_text(recording / "mic.checkpoint.json"), mic_checkpoint);
}

TEST(TrackRecoveryTest, AccountRecording) {
  const Reference& ref = reference();
  TempDir dir;
  auto store = RecordingManifestStore::from_app_data((dir.path() / "app").string()).value();
  const AccountRecordingIdentity identity{kOwner, production_origin()};
  store.create_account_with_title_context(identity, kRecording, kStartedAt, RecordingTitleContext{})
      .value();
  const fs::path path = dir.path() / "app" / "recordings" / kOwner / kRecording;
  write_bytes(path / "mic.ogg", ref.mic.prefix(ref.mic.checkpoint(1).file_length));
  write_text(path / "mic.checkpoint.json", ref.mic.checkpoints[1]);
  write_bytes(path / "system.ogg", ref.system.prefix(ref.system.checkpoint(0).file_length));
  write_text(path / "system.checkpoint.json", ref.system.checkpoints[0]);

  auto frozen = recover_pending_account_recording(store, identity, kRecording);
  ASSERT_TRUE(frozen.has_value()) << message(frozen.error());
  EXPECT_EQ(frozen->capture_state, RecordingState::Stopped);
  for (const TrackManifest& track : frozen->tracks) {
    EXPECT_EQ(track.committed_samples_16k, 480'000u);
    EXPECT_EQ(track.bytes, fs::file_size(path / track.file));
  }
  EXPECT_EQ(decoded_samples(as_bytes(read_text(path / "system.ogg"))), 3 * 480'000);
  // Frozen tracks no longer qualify; a workspace recording is not an account recording.
  EXPECT_EQ(recover_pending_account_recording(store, identity, kRecording).error(),
            RecoveryError::invalid());
  CrashedRecording workspace;
  EXPECT_EQ(recover_pending_account_recording(workspace.store(), identity, kRecording).error(),
            RecoveryError::invalid());
}

// Every regular file of a directory by name.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = read_text(entry.path());
  return files;
}

void restore(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
  for (const auto& [name, text] : files) write_text(dir / name, text);
}

TEST(TrackRecoveryTest, EncoderKilledAtEveryPersistStep) {
  // The first checkpoint pair is in place before the child may die: from then on every step of
  // every later persist (the second checkpoint and the end) is a place to die. Each child starts
  // from the same files and the same encoder state.
  CrashedRecording recording;
  auto directory = recording.directory();
  const auto commit = [&](const TrackCheckpoints& pair) {
    ASSERT_TRUE(recording.store().commit_recording_progress(test_binding(), kRecording, pair));
  };
  auto encoders = AlignedTrackEncoders::create(directory, kMicSerial, kSystemSerial).value();
  push_range(encoders, commit, 0, 950'000);
  const fs::path path = recording / "";
  const auto started = snapshot(path);

  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE(kill_at);
    restore(path, started);
    const bool killed = run_killed_at(kill_at, [&] {
      push_range(encoders, commit, 950'000, kReferenceSamples);
      (void)encoders.finish();
    });
    if (!killed) {
      EXPECT_EQ(kill_at, 17);  // four steps per persist, two tracks, two persists
      break;
    }
    const Manifest before = recording.manifest();
    auto frozen = recording.recover();
    ASSERT_TRUE(frozen.has_value()) << message(frozen.error());
    const std::uint64_t samples = frozen->tracks[0].committed_samples_16k;
    EXPECT_GE(samples, before.tracks[0].committed_samples_16k);
    EXPECT_TRUE(samples == 480'000 || samples == 960'000 || samples == kReferenceSamples)
        << samples;
    recording.expect_repaired(samples, *frozen);
  }
}

TEST(TrackRecoveryTest, RecoveryKilledAtEveryStep) {
  const Reference& ref = reference();
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE(kill_at);
    CrashedRecording recording;
    recording.set_track(TrackKind::Mic, ref.mic.prefix(ref.mic.bytes.size() - 5),
                        ref.mic.checkpoints[1]);
    recording.set_track(TrackKind::System, ref.system.prefix(ref.system.checkpoint(1).file_length),
                        ref.system.checkpoints[0]);
    const bool killed = run_killed_at(kill_at, [&] { (void)recording.recover(); });
    if (!killed) {
      EXPECT_EQ(kill_at, 9);  // four steps per track
      break;
    }
    auto frozen = recording.recover();
    ASSERT_TRUE(frozen.has_value()) << message(frozen.error());
    recording.expect_repaired(480'000, *frozen);
  }
}

}  // namespace
}  // namespace quarn::recording
