#include "recording/store/recording_validation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "recording_store_fixture.h"

namespace quarn::recording {
namespace {

using namespace testing;

// A recording directory holding the two track files.
class TrackFileSet {
 public:
  TrackFileSet() {
    set(TrackKind::Mic, 0);
    set(TrackKind::System, 0);
    handle_ = open_directory(tmp_.path());
  }
  void set(TrackKind kind, std::uint64_t size) { set_file_size(path(kind), size); }
  fs::path path(TrackKind kind) const { return tmp_ / std::string(track_file_name(kind)); }
  const DirectoryHandle& handle() const { return handle_; }

 private:
  TempDir tmp_;
  DirectoryHandle handle_;
};

Manifest recording_manifest() {
  Manifest m;
  m.recording_id = kRecording;
  m.identity = test_identity();
  m.title = "Weekly sync";
  m.started_at = "2024-05-01T10:00:00Z";
  const auto tracks = initial_tracks();
  m.tracks.assign(tracks.begin(), tracks.end());
  return m;
}

void set_live(Manifest& m, TrackFileSet& files, std::uint64_t samples, std::uint64_t ogg) {
  for (auto& track : m.tracks) {
    track.committed_samples_16k = samples;
    track.committed_ogg_bytes = ogg;
    files.set(track.kind, ogg);
  }
}

// Final values on both tracks (the files sized to match) and the stop record they imply.
void freeze(Manifest& m, TrackFileSet& files, std::uint64_t samples, std::uint64_t bytes,
            RecordingState state = RecordingState::Stopped) {
  m.state = state;
  FrozenStoppedManifest frozen{m.recording_id, m.identity.workspace_id, m.parent_id, m.title, {}};
  for (auto& track : m.tracks) {
    track.duration_ms = samples * 1000 / 16000;
    track.bytes = bytes;
    track.committed_samples_16k = samples;
    track.committed_ogg_bytes = bytes;
    files.set(track.kind, bytes);
    frozen.tracks.push_back({track.kind, track.duration_ms, track.bytes});
  }
  m.frozen_stopped = frozen;
}

void sign(Manifest& m) {
  m.state = RecordingState::Uploading;
  StableFinalizeManifest stable{m.recording_id, m.identity.workspace_id, m.parent_id, m.title, {}};
  for (auto& track : m.tracks) {
    track.server_path = canonical_server_path(kOwner, m.recording_id, track.kind);
    stable.tracks.push_back({track.kind, *track.server_path, track.duration_ms, track.bytes});
  }
  m.stable_finalize = stable;
}

struct ManifestCase {
  const char* name;
  std::function<void(Manifest&, TrackFileSet&)> setup;
  bool accepted;
};

TEST(ManifestValidation, BoundaryTable) {
  const std::vector<ManifestCase> cases = {
      {"fresh recording", [](Manifest&, TrackFileSet&) {}, true},
      {"recording, mic file longer than committed",
       [](Manifest& m, TrackFileSet& f) {
         set_live(m, f, 16, 100);
         f.set(TrackKind::Mic, 150);
       },
       true},
      {"recording, mic file shorter than committed",
       [](Manifest& m, TrackFileSet& f) {
         set_live(m, f, 16, 100);
         f.set(TrackKind::Mic, 99);
       },
       false},
      {"recording, samples without Ogg bytes",
       [](Manifest& m, TrackFileSet& f) { set_live(m, f, 16, 0); }, false},
      {"recording, Ogg bytes without samples",
       [](Manifest& m, TrackFileSet& f) { set_live(m, f, 0, 10); }, false},
      {"recording, tracks differ in samples",
       [](Manifest& m, TrackFileSet& f) {
         set_live(m, f, 16, 100);
         m.tracks[1].committed_samples_16k = 32;
       },
       false},
      {"recording, five hours of samples",
       [](Manifest& m, TrackFileSet& f) { set_live(m, f, 288'000'000, 100); }, true},
      {"recording, beyond five hours of samples",
       [](Manifest& m, TrackFileSet& f) { set_live(m, f, 288'000'001, 100); }, false},
      {"recording, committed Ogg bytes beyond 64 MiB",
       [](Manifest& m, TrackFileSet& f) { set_live(m, f, 16, 67'108'865); }, false},
      {"recording, a duration before the final values",
       [](Manifest& m, TrackFileSet& f) {
         set_live(m, f, 16'000, 100);
         m.tracks[0].duration_ms = 1000;
       },
       false},
      {"frozen, track of exactly 64 MiB",
       [](Manifest& m, TrackFileSet& f) { freeze(m, f, 16'000, 67'108'864); }, true},
      {"frozen, track one byte over 64 MiB",
       [](Manifest& m, TrackFileSet& f) { freeze(m, f, 16'000, 67'108'865); }, false},
      {"frozen, 16015 samples last 1000 ms",
       [](Manifest& m, TrackFileSet& f) { freeze(m, f, 16'015, 500); }, true},
      {"frozen, 16015 samples claimed as 1001 ms",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'015, 500);
         for (auto& t : m.tracks) t.duration_ms = 1001;
         for (auto& t : m.frozen_stopped->tracks) t.duration_ms = 1001;
       },
       false},
      {"frozen, file longer than its final size",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         f.set(TrackKind::System, 501);
       },
       false},
      {"frozen, sample count whose duration overflows",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         m.tracks[0].committed_samples_16k = std::numeric_limits<std::uint64_t>::max();
       },
       false},
      {"frozen, longer than five hours",
       [](Manifest& m, TrackFileSet& f) { freeze(m, f, 288'000'016, 500); }, false},
      {"frozen, stop record with another title",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         m.frozen_stopped->title = "Other";
       },
       false},
      {"stopped with a canonical server path",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         m.tracks[0].server_path = canonical_server_path(kOwner, kRecording, TrackKind::Mic);
       },
       false},
      {"uploading with a canonical server path",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500, RecordingState::Uploading);
         m.tracks[0].server_path = canonical_server_path(kOwner, kRecording, TrackKind::Mic);
       },
       true},
      {"uploading with the system path on the mic track",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500, RecordingState::Uploading);
         m.tracks[0].server_path = canonical_server_path(kOwner, kRecording, TrackKind::System);
       },
       false},
      {"uploading, signed",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         sign(m);
       },
       true},
      {"uploading, finalize record with another path",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         sign(m);
         m.stable_finalize->tracks[1].path = "recordings/x/y/system.ogg";
       },
       false},
      {"uploading, finalize record while a track has no path",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         sign(m);
         m.tracks[1].server_path.reset();
       },
       false},
      {"stopped with a finalize record",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         sign(m);
         m.state = RecordingState::Stopped;
         for (auto& t : m.tracks) t.server_path.reset();
       },
       false},
      {"uploaded",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         sign(m);
         m.state = RecordingState::Uploaded;
         m.finalize_response = finalize_response_for(kOwner, kRecording);
       },
       true},
      {"uploaded, reply naming the system track",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         sign(m);
         m.state = RecordingState::Uploaded;
         m.finalize_response = finalize_response_for(kOwner, kRecording);
         m.finalize_response->path = canonical_server_path(kOwner, kRecording, TrackKind::System);
       },
       false},
      {"uploaded without a finalize record",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500, RecordingState::Uploaded);
         m.finalize_response = finalize_response_for(kOwner, kRecording);
       },
       false},
      {"error while recording", [](Manifest& m, TrackFileSet&) { m.state = RecordingState::Error; },
       true},
      {"error with a finalize reply",
       [](Manifest& m, TrackFileSet& f) {
         freeze(m, f, 16'000, 500);
         sign(m);
         m.state = RecordingState::Error;
         m.finalize_response = finalize_response_for(kOwner, kRecording);
       },
       false},
      {"stopped without a stop record",
       [](Manifest& m, TrackFileSet&) { m.state = RecordingState::Stopped; }, false},
      {"recording with a stop record",
       [](Manifest& m, TrackFileSet& f) { freeze(m, f, 16'000, 500, RecordingState::Recording); },
       false},
      {"another device of the same principal",
       [](Manifest& m, TrackFileSet&) { m.identity.device_id = kParent; }, true},
      {"staging origin",
       [](Manifest& m, TrackFileSet&) {
         m.identity.backend_origin = std::string(service_origin(Channel::Staging));
       },
       false},
      {"another workspace",
       [](Manifest& m, TrackFileSet&) { m.identity.workspace_id = kOtherWorkspace; }, false},
      {"schema 2", [](Manifest& m, TrackFileSet&) { m.schema_version = 2; }, false},
      {"another recording id", [](Manifest& m, TrackFileSet&) { m.recording_id = kParent; }, false},
      {"empty title", [](Manifest& m, TrackFileSet&) { m.title.clear(); }, false},
      {"empty start time", [](Manifest& m, TrackFileSet&) { m.started_at.clear(); }, false},
      {"parent in upper case",
       [](Manifest& m, TrackFileSet&) { m.parent_id = "A8098C1A-F86E-41DA-B1B3-C1C6A4B4B4B4"; },
       false},
      {"parent", [](Manifest& m, TrackFileSet&) { m.parent_id = kParent; }, true},
      {"tracks in the other order",
       [](Manifest& m, TrackFileSet&) { std::swap(m.tracks[0], m.tracks[1]); }, false},
      {"a third track", [](Manifest& m, TrackFileSet&) { m.tracks.push_back(m.tracks[1]); }, false},
      {"mic file missing", [](Manifest&, TrackFileSet& f) { fs::remove(f.path(TrackKind::Mic)); },
       false},
      {"mic file a symbolic link",
       [](Manifest&, TrackFileSet& f) {
         fs::rename(f.path(TrackKind::Mic), f.path(TrackKind::Mic).string() + ".real");
         fs::create_symlink(f.path(TrackKind::Mic).string() + ".real", f.path(TrackKind::Mic));
       },
       false},
      {"system file a named pipe",
       [](Manifest&, TrackFileSet& f) {
         fs::remove(f.path(TrackKind::System));
         ASSERT_EQ(::mkfifo(f.path(TrackKind::System).c_str(), 0600), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackFileSet files;
    Manifest m = recording_manifest();
    c.setup(m, files);
    auto result = validate_manifest(m, test_identity(), kRecording, files.handle());
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), ManifestError::Invalid);
    }
  }
}

TEST(ManifestValidation, TransitionTable) {
  using S = RecordingState;
  const S states[] = {S::Recording, S::Stopped, S::Uploading, S::Uploaded, S::Error};
  // Rows: from; columns: to, in the order above. Error to error is covered below.
  const bool allowed[5][5] = {
      {false, true, false, false, true},    // recording
      {false, false, true, false, false},   // stopped
      {false, false, true, true, true},     // uploading
      {false, false, false, false, false},  // uploaded
      {false, false, true, false, false},   // error (no freeze involved)
  };
  FrozenStoppedManifest frozen{kRecording, kWorkspace, std::nullopt, "t", {}};
  for (int from = 0; from < 5; ++from) {
    for (int to = 0; to < 5; ++to) {
      Manifest a;
      Manifest b;
      a.state = states[from];
      b.state = states[to];
      a.frozen_stopped = b.frozen_stopped = frozen;
      SCOPED_TRACE(std::string(recording_state_name(a.state)) + " -> " +
                   std::string(recording_state_name(b.state)));
      EXPECT_EQ(valid_transition(a, b), allowed[from][to]);
    }
  }

  // Error to error only as the freeze of a failed recording that keeps its error text.
  Manifest stored;
  stored.state = S::Error;
  stored.last_error = "device lost";
  Manifest next = stored;
  next.frozen_stopped = frozen;
  EXPECT_TRUE(valid_transition(stored, next));
  next.last_error = "other";
  EXPECT_FALSE(valid_transition(stored, next));
  next.last_error.reset();
  EXPECT_FALSE(valid_transition(stored, next));
  next = stored;
  EXPECT_FALSE(valid_transition(stored, next));  // no freeze
  stored.last_error.reset();
  next = stored;
  next.frozen_stopped = frozen;
  EXPECT_TRUE(valid_transition(stored, next));  // both without text
}

TEST(ManifestValidation, OrderedCheckpoints) {
  const auto mic = checkpoint(TrackKind::Mic, 16'000, 300);
  const auto system = checkpoint(TrackKind::System, 16'000, 400);

  auto ordered = ordered_checkpoints({system, mic});
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ((*ordered)[0], mic);
  EXPECT_EQ((*ordered)[1], system);
  EXPECT_TRUE(ordered_checkpoints({mic, system}).has_value());

  struct Refused {
    const char* name;
    TrackCheckpoint first;
  };
  auto with = [&](auto change) {
    TrackCheckpoint c = mic;
    change(c);
    return c;
  };
  const Refused refused[] = {
      {"two system checkpoints", system},
      {"zero samples", with([](auto& c) { c.committed_samples_16k = 0, c.duration_ms = 0; })},
      {"bytes differ from Ogg bytes", with([](auto& c) { c.bytes = 301; })},
      {"duration not from samples", with([](auto& c) { c.duration_ms = 1001; })},
      {"no bytes", with([](auto& c) { c.bytes = c.committed_ogg_bytes = 0; })},
      {"over 64 MiB", with([](auto& c) { c.bytes = c.committed_ogg_bytes = 67'108'865; })},
      {"over five hours", with([](auto& c) {
         c.committed_samples_16k = 288'000'016;
         c.duration_ms = 18'000'001;
       })},
      {"samples whose product overflows", with([](auto& c) {
         c.committed_samples_16k = std::numeric_limits<std::uint64_t>::max() / 1000 + 1;
       })},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(ordered_checkpoints({r.first, system}).has_value());
  }
}

TEST(ManifestValidation, OrderedStatuses) {
  const SignedTrackStatus mic{"m", TrackKind::Mic, true};
  const SignedTrackStatus system{"s", TrackKind::System, false};
  auto ordered = ordered_statuses({system, mic});
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ((*ordered)[0], mic);
  EXPECT_EQ((*ordered)[1], system);
  EXPECT_EQ(ordered_statuses({mic, mic}).error(), ManifestError::Invalid);
}

TEST(ManifestValidation, FinalizeResponse) {
  const auto good = finalize_response_for(kOwner, kRecording);
  EXPECT_TRUE(validate_finalize_response(good, kOwner, kRecording).has_value());
  EXPECT_EQ(canonical_server_path(kOwner, kRecording, TrackKind::System),
            std::string("recordings/") + kOwner + "/" + kRecording + "/system.ogg");

  auto system_path = good;
  system_path.path = canonical_server_path(kOwner, kRecording, TrackKind::System);
  auto other_recording = good;
  other_recording.recording_id = kParent;
  auto upper_file = good;
  upper_file.file_id = "9A7B3C1D-2E4F-4A5B-8C6D-7E8F9A0B1C2D";
  for (const auto& refused : {system_path, other_recording, upper_file})
    EXPECT_FALSE(validate_finalize_response(refused, kOwner, kRecording).has_value());
}

TEST(ManifestValidation, UploadTargetTable) {
  std::string emoji_150;
  for (int i = 0; i < 150; ++i) emoji_150 += "\xF0\x9F\x8E\xA4";  // U+1F3A4, two UTF-16 units
  struct Case {
    const char* name;
    UploadTarget target;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", {kWorkspace, "Design review", std::nullopt}, true},
      {"with parent", {kWorkspace, "Design review", kParent}, true},
      {"300 units", {kWorkspace, std::string(300, 'a'), std::nullopt}, true},
      {"301 units", {kWorkspace, std::string(301, 'a'), std::nullopt}, false},
      {"150 astral characters", {kWorkspace, emoji_150, std::nullopt}, true},
      {"150 astral characters and one more unit",
       {kWorkspace, emoji_150 + "a", std::nullopt},
       false},
      {"only spaces", {kWorkspace, "   ", std::nullopt}, false},
      {"empty", {kWorkspace, "", std::nullopt}, false},
      {"leading space", {kWorkspace, " Review", std::nullopt}, false},
      {"trailing no-break space", {kWorkspace, "Review\xC2\xA0", std::nullopt}, false},
      {"trailing ideographic space", {kWorkspace, "Review\xE3\x80\x80", std::nullopt}, false},
      {"inner spaces", {kWorkspace, "Design  review", std::nullopt}, true},
      {"NUL inside", {kWorkspace, std::string("Re\0view", 7), std::nullopt}, false},
      {"not UTF-8", {kWorkspace, "Re\xFFview", std::nullopt}, false},
      {"workspace in upper case",
       {"1B4E28BA-2FA1-4D3B-A3F5-EF19B5A7633B", "Review", std::nullopt},
       false},
      {"parent not a UUID", {kWorkspace, "Review", "parent"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_upload_target(c.target).has_value(), c.accepted);
  }
}

TEST(ManifestValidation, InitialTracks) {
  const auto tracks = initial_tracks();
  EXPECT_EQ(tracks[0].kind, TrackKind::Mic);
  EXPECT_EQ(tracks[0].file, "mic.ogg");
  EXPECT_EQ(tracks[1].kind, TrackKind::System);
  EXPECT_EQ(tracks[1].file, "system.ogg");
  for (const auto& t : tracks) {
    EXPECT_EQ(t.duration_ms + t.bytes + t.committed_samples_16k + t.committed_ogg_bytes, 0u);
    EXPECT_FALSE(t.server_path.has_value());
    EXPECT_FALSE(t.server_present);
  }
}

TEST(ManifestValidation, SaveRulesTable) {
  TrackFileSet files;
  Manifest live = recording_manifest();
  Manifest stopped = live;
  freeze(stopped, files, 16'000, 500);
  Manifest signed_ = stopped;
  sign(signed_);

  struct Case {
    const char* name;
    Manifest stored;
    std::function<void(Manifest&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"recording to error with a new title", live,
       [](Manifest& m) {
         m.state = RecordingState::Error;
         m.title = "Renamed";
         m.parent_id = kParent;
       },
       true},
      {"recording to recording", live, [](Manifest&) {}, false},
      {"started_at changed", live,
       [](Manifest& m) {
         m.state = RecordingState::Error;
         m.started_at = "2024-05-01T10:00:01Z";
       },
       false},
      {"device changed", live,
       [](Manifest& m) {
         m.state = RecordingState::Error;
         m.identity.device_id.reset();
       },
       false},
      {"recording id changed", live,
       [](Manifest& m) {
         m.state = RecordingState::Error;
         m.recording_id = kParent;
       },
       false},
      {"stopped to uploading", stopped, [](Manifest& m) { m.state = RecordingState::Uploading; },
       true},
      {"title changed once frozen", stopped,
       [](Manifest& m) {
         m.state = RecordingState::Uploading;
         m.title = "Renamed";
       },
       false},
      {"stop record dropped", stopped,
       [](Manifest& m) {
         m.state = RecordingState::Uploading;
         m.frozen_stopped.reset();
       },
       false},
      {"track bytes changed once frozen", stopped,
       [](Manifest& m) {
         m.state = RecordingState::Uploading;
         m.tracks[1].committed_ogg_bytes = 1;
       },
       false},
      {"presence flag changed while uploading", signed_,
       [](Manifest& m) { m.tracks[0].server_present = true; }, true},
      {"server path changed", signed_,
       [](Manifest& m) { m.tracks[0].server_path = "recordings/x"; }, false},
      {"finalize record dropped", signed_, [](Manifest& m) { m.stable_finalize.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest next = c.stored;
    c.change(next);
    EXPECT_EQ(check_save_rules(c.stored, next, test_identity()).has_value(), c.accepted);
  }

  // The caller must be the recording's principal.
  auto other = *local_identity(test_binding(kOtherWorkspace));
  Manifest next = stopped;
  next.state = RecordingState::Uploading;
  EXPECT_FALSE(check_save_rules(stopped, next, other).has_value());
}

// Account recordings: a live or final capture, and a final one chosen for upload.
class AccountValidation : public ::testing::Test {
 protected:
  AccountValidation() {
    m.recording_id = kRecording;
    m.identity = {kOwner, production_origin()};
    m.started_at = "2024-05-01T10:00:00Z";
    m.generated_title = "Meeting on 1 May";
    const auto tracks = initial_tracks();
    m.tracks.assign(tracks.begin(), tracks.end());
  }

  void make_final(std::uint64_t samples = 16'000, std::uint64_t bytes = 500) {
    m.capture_state = RecordingState::Stopped;
    for (auto& t : m.tracks) {
      t.duration_ms = samples * 1000 / 16000;
      t.bytes = t.committed_ogg_bytes = bytes;
      t.committed_samples_16k = samples;
      files.set(t.kind, bytes);
    }
  }

  void choose_target() {
    m.upload_intent = UploadIntent{kWorkspace, std::nullopt, "Design review", true};
    FrozenStoppedManifest frozen{kRecording, kWorkspace, std::nullopt, "Design review", {}};
    for (const auto& t : m.tracks) frozen.tracks.push_back({t.kind, t.duration_ms, t.bytes});
    m.frozen_stopped = frozen;
  }

  bool accepted() const {
    return validate_account_manifest(m, {kOwner, production_origin()}, kRecording, files.handle())
        .has_value();
  }

  TrackFileSet files;
  ManifestV2 m;
};

TEST_F(AccountValidation, LiveShape) {
  EXPECT_TRUE(accepted());
  m.capture_state = RecordingState::Stopped;  // stopped with bytes still 0
  EXPECT_FALSE(accepted());
  m.capture_state = RecordingState::Error;
  EXPECT_FALSE(accepted());  // error needs its text
  m.last_error = "device lost";
  EXPECT_TRUE(accepted());
  m.capture_state = RecordingState::Uploading;
  EXPECT_FALSE(accepted());
}

TEST_F(AccountValidation, LiveShapeWithIntentIsRefused) {
  choose_target();
  EXPECT_FALSE(accepted());
}

TEST_F(AccountValidation, FinalShape) {
  make_final();
  EXPECT_TRUE(accepted());
  m.capture_state = RecordingState::Recording;
  EXPECT_FALSE(accepted());
  m.capture_state = RecordingState::Stopped;
  m.tracks[0].bytes = 0;  // mic empty while system has bytes
  EXPECT_FALSE(accepted());
  make_final();
  m.tracks[1].server_present = true;  // nothing is at the service without a target
  EXPECT_FALSE(accepted());
}

TEST_F(AccountValidation, UploadIntentBringsInTheWorkspaceRules) {
  make_final();
  choose_target();
  EXPECT_TRUE(accepted());

  m.upload_intent->locked = false;
  EXPECT_FALSE(accepted());
  m.upload_intent->locked = true;

  m.upload_intent->title = " Design review";  // the stop record follows, the target check fails
  m.frozen_stopped->title = m.upload_intent->title;
  EXPECT_FALSE(accepted());
  m.upload_intent->title = m.frozen_stopped->title = "Design review";

  m.frozen_stopped->workspace_id = kOtherWorkspace;
  EXPECT_FALSE(accepted());
  m.frozen_stopped->workspace_id = kWorkspace;

  // The upload view is held to the workspace rules: a canonical path is fine, a foreign one not.
  m.tracks[0].server_path = canonical_server_path(kOwner, kRecording, TrackKind::Mic);
  EXPECT_TRUE(accepted());
  m.tracks[0].server_path = canonical_server_path(kOwner, kParent, TrackKind::Mic);
  EXPECT_FALSE(accepted());
  m.tracks[0].server_path.reset();

  // Only the production service takes uploads.
  m.identity.backend_origin = std::string(service_origin(Channel::Staging));
  EXPECT_FALSE(validate_account_manifest(m, m.identity, kRecording, files.handle()).has_value());
}

TEST_F(AccountValidation, CallerAndFiles) {
  EXPECT_FALSE(
      validate_account_manifest(m, {kTenant, production_origin()}, kRecording, files.handle())
          .has_value());
  fs::remove(files.path(TrackKind::System));
  auto result =
      validate_account_manifest(m, {kOwner, production_origin()}, kRecording, files.handle());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ManifestError::Invalid);
}

}  // namespace
}  // namespace quarn::recording
