#include <gtest/gtest.h>

#include <algorithm>

#include "recording/store/recording_store.h"
#include "recording_store_fixture.h"

namespace quarn::recording {
namespace {

using namespace testing;

constexpr char kStartedAt[] = "2024-05-01T10:00:00Z";

class WorkspaceStore : public ::testing::Test {
 protected:
  fs::path owner_dir() const { return tmp / "app" / "recordings" / kOwner; }
  fs::path dir(const std::string& id = kRecording) const { return owner_dir() / id; }

  Manifest create(const std::string& id = kRecording) {
    auto made = store.create(binding, id, std::nullopt, "Weekly sync", kStartedAt);
    EXPECT_TRUE(made.has_value());
    return made.value_or(Manifest{});
  }

  // The manifest on disk is exactly `expected`'s bytes, loads back equal and validates against
  // the track files.
  void expect_on_disk(const Manifest& expected) {
    EXPECT_EQ(read_text(dir(expected.recording_id) / "manifest.json"),
              encode_manifest(expected).value());
    auto loaded = store.load(binding, expected.recording_id);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, expected);
    EXPECT_TRUE(validate_manifest(expected, test_identity(), expected.recording_id,
                                  open_directory(dir(expected.recording_id)))
                    .has_value());
  }

  // Appends to a track and returns its checkpoint at the new length.
  TrackCheckpoint append(TrackKind kind, std::size_t size, std::uint64_t samples) {
    auto tracks = store.operation_directory(binding, kRecording).value();
    const std::uint64_t before = fs::file_size(dir() / std::string(track_file_name(kind)));
    const auto bytes = pages(size, static_cast<std::uint8_t>(before));
    written[kind == TrackKind::Mic ? 0 : 1].insert(written[kind == TrackKind::Mic ? 0 : 1].end(),
                                                   bytes.begin(), bytes.end());
    auto length = tracks.append_track_and_sync(kind, before, bytes).value();
    return checkpoint(kind, samples, length);
  }

  // Takes a recording to uploading, its tracks frozen at 16,000 samples.
  Manifest uploading() {
    create();
    auto mic = append(TrackKind::Mic, 100, 16'000);
    auto system = append(TrackKind::System, 90, 16'000);
    EXPECT_TRUE(store.freeze_recording(binding, kRecording, {mic, system}, std::nullopt));
    return store.begin_or_resume_upload(binding, kRecording).value();
  }

  SignedTrackStatuses statuses(bool present) const {
    return {SignedTrackStatus{canonical_server_path(kOwner, kRecording, TrackKind::Mic),
                              TrackKind::Mic, present},
            SignedTrackStatus{canonical_server_path(kOwner, kRecording, TrackKind::System),
                              TrackKind::System, present}};
  }

  TempDir tmp;
  RecordingManifestStore store =
      RecordingManifestStore::from_app_data((tmp / "app").string()).value();
  VerifiedRecordingBinding binding = test_binding();
  std::vector<std::uint8_t> written[2];
};

TEST_F(WorkspaceStore, LifecycleFromCreateToCleanupProof) {
  // Create: a private directory, two empty tracks, the first manifest.
  Manifest m = store.create(binding, kRecording, kParent, "Weekly sync", kStartedAt).value();
  EXPECT_EQ(m.state, RecordingState::Recording);
  EXPECT_EQ(m.identity, test_identity());
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (const char* track : {"mic.ogg", "system.ogg"}) {
    EXPECT_EQ(mode_of(dir() / track), 0600u);
    EXPECT_EQ(fs::file_size(dir() / track), 0u);
  }
  expect_on_disk(m);

  // Progress after each durable append; bytes beyond the last checkpoint are allowed.
  auto mic = append(TrackKind::Mic, 4'000, 480'000);
  auto system = append(TrackKind::System, 3'000, 480'000);
  m = store.commit_recording_progress(binding, kRecording, {system, mic}).value();
  EXPECT_EQ(m.tracks[0].committed_ogg_bytes, 4'000u);
  EXPECT_EQ(m.tracks[1].committed_ogg_bytes, 3'000u);
  EXPECT_EQ(m.tracks[0].committed_samples_16k, 480'000u);
  EXPECT_EQ(m.tracks[0].bytes, 0u);
  expect_on_disk(m);

  mic = append(TrackKind::Mic, 5'000, 960'000);
  system = append(TrackKind::System, 2'500, 960'000);
  m = store.commit_recording_progress(binding, kRecording, {mic, system}).value();
  expect_on_disk(m);

  // Freeze at the end of capture: final values and the stop record.
  mic = append(TrackKind::Mic, 700, 1'000'000);
  system = append(TrackKind::System, 600, 1'000'000);
  m = store.freeze_recording(binding, kRecording, {mic, system}, std::nullopt).value();
  EXPECT_EQ(m.state, RecordingState::Stopped);
  EXPECT_EQ(m.tracks[0].duration_ms, 62'500u);
  EXPECT_EQ(m.tracks[0].bytes, 9'700u);
  EXPECT_EQ(m.tracks[1].bytes, 6'100u);
  const FrozenStoppedManifest frozen{
      kRecording,
      kWorkspace,
      kParent,
      "Weekly sync",
      {{TrackKind::Mic, 62'500, 9'700}, {TrackKind::System, 62'500, 6'100}}};
  EXPECT_EQ(m.frozen_stopped, frozen);
  expect_on_disk(m);

  // Upload: begin, signed paths (twice, the second learning the objects arrived), finalize.
  m = store.begin_or_resume_upload(binding, kRecording).value();
  EXPECT_EQ(m.state, RecordingState::Uploading);
  expect_on_disk(m);

  m = store.record_signed_tracks(binding, kRecording, statuses(false)).value();
  const std::string mic_path = canonical_server_path(kOwner, kRecording, TrackKind::Mic);
  const std::string system_path = canonical_server_path(kOwner, kRecording, TrackKind::System);
  const StableFinalizeManifest stable{
      kRecording,
      kWorkspace,
      kParent,
      "Weekly sync",
      {{TrackKind::Mic, mic_path, 62'500, 9'700}, {TrackKind::System, system_path, 62'500, 6'100}}};
  EXPECT_EQ(m.stable_finalize, stable);
  EXPECT_EQ(m.tracks[1].server_path, system_path);
  EXPECT_FALSE(m.tracks[0].server_present);
  expect_on_disk(m);

  auto reversed = statuses(true);
  std::swap(reversed[0], reversed[1]);
  m = store.record_signed_tracks(binding, kRecording, reversed).value();
  EXPECT_TRUE(m.tracks[0].server_present && m.tracks[1].server_present);
  EXPECT_EQ(m.stable_finalize, stable);
  expect_on_disk(m);
  EXPECT_EQ(store.has_cleanup_proof(binding, kRecording), false);

  const auto response = finalize_response_for(kOwner, kRecording);
  m = store.record_finalize_response(binding, kRecording, response).value();
  EXPECT_EQ(m.state, RecordingState::Uploaded);
  EXPECT_EQ(m.finalize_response, response);
  expect_on_disk(m);
  EXPECT_EQ(read_text(dir() / "uploaded"), to_json_text(response).value());
  EXPECT_EQ(store.has_cleanup_proof(binding, kRecording), true);

  // The audio is untouched by all of this.
  auto tracks = store.operation_directory(binding, kRecording).value();
  EXPECT_EQ(tracks.read_track(TrackKind::Mic, kTrackReadLimit).value(), written[0]);
  EXPECT_EQ(tracks.read_track(TrackKind::System, kTrackReadLimit).value(), written[1]);
}

TEST_F(WorkspaceStore, SameProgressTwiceWritesOnce) {
  create();
  auto mic = append(TrackKind::Mic, 300, 16'000);
  auto system = append(TrackKind::System, 200, 16'000);
  const fs::path manifest = dir() / "manifest.json";
  const auto created = inode_of(manifest);
  auto first = store.commit_recording_progress(binding, kRecording, {mic, system});
  ASSERT_TRUE(first.has_value());
  const auto written_once = inode_of(manifest);
  EXPECT_NE(written_once, created);
  auto second = store.commit_recording_progress(binding, kRecording, {system, mic});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(inode_of(manifest), written_once);
}

TEST_F(WorkspaceStore, ProgressRefusals) {
  create();
  auto mic = append(TrackKind::Mic, 300, 32'000);
  auto system = append(TrackKind::System, 200, 32'000);
  ASSERT_TRUE(store.commit_recording_progress(binding, kRecording, {mic, system}));
  append(TrackKind::Mic, 50, 48'000);  // the mic file is now 350 bytes long
  const std::string before = read_text(dir() / "manifest.json");

  const auto system_later = checkpoint(TrackKind::System, 48'000, 200);
  struct Case {
    const char* name;
    TrackCheckpoints pair;
  };
  const Case cases[] = {
      {"fewer samples than stored",
       {checkpoint(TrackKind::Mic, 16'000, 350), checkpoint(TrackKind::System, 16'000, 200)}},
      {"mic length differs from the file", {checkpoint(TrackKind::Mic, 48'000, 320), system_later}},
      {"fewer Ogg bytes than stored", {checkpoint(TrackKind::Mic, 48'000, 299), system_later}},
      // Same duration, another sample count.
      {"tracks disagree", {checkpoint(TrackKind::Mic, 48'010, 350), system_later}},
      {"two mic checkpoints", {mic, mic}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = store.commit_recording_progress(binding, kRecording, c.pair);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ManifestError::Invalid);
  }
  EXPECT_EQ(read_text(dir() / "manifest.json"), before);
  // The same values at the file's length are taken.
  auto taken = store.commit_recording_progress(
      binding, kRecording, {checkpoint(TrackKind::Mic, 48'000, 350), system_later});
  ASSERT_TRUE(taken.has_value());
  expect_on_disk(*taken);
}

TEST_F(WorkspaceStore, SecondCreateFailsAndLeavesTheFirst) {
  Manifest first = create();
  auto mic = append(TrackKind::Mic, 64, 16'000);
  auto system = append(TrackKind::System, 32, 16'000);
  first = store.commit_recording_progress(binding, kRecording, {mic, system}).value();

  auto again = store.create(binding, kRecording, std::nullopt, "Other", kStartedAt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ManifestError::AlreadyExists);
  expect_on_disk(first);
  EXPECT_EQ(fs::file_size(dir() / "mic.ogg"), 64u);
}

TEST_F(WorkspaceStore, CreateRefusesBadInputWithoutMakingDirectories) {
  auto personal_foreign = test_binding();
  personal_foreign.tenant_kind = RecordingTenantKind::Personal;  // tenant is not the owner
  struct Case {
    const char* name;
    VerifiedRecordingBinding binding;
    std::string id;
    std::optional<std::string> parent;
    std::string title;
    std::string started;
  };
  const Case cases[] = {
      {"empty title", test_binding(), kRecording, std::nullopt, "", kStartedAt},
      {"empty start", test_binding(), kRecording, std::nullopt, "T", ""},
      {"upper-case id", test_binding(), "7C9E6679-7425-40DE-944B-E07FC1F90AE7", std::nullopt, "T",
       kStartedAt},
      {"braced parent", test_binding(), kRecording, "{a8098c1a-f86e-41da-b1b3-c1c6a4b4b4b4}", "T",
       kStartedAt},
      {"personal tenant of another user", personal_foreign, kRecording, std::nullopt, "T",
       kStartedAt},
      {"title not UTF-8", test_binding(), kRecording, std::nullopt, "\xC3(", kStartedAt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = store.create(c.binding, c.id, c.parent, c.title, c.started);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), ManifestError::Invalid);
    EXPECT_FALSE(fs::exists(owner_dir()));
  }
}

TEST_F(WorkspaceStore, LoadBoundaries) {
  EXPECT_EQ(store.load(binding, kRecording).value(), std::nullopt);  // no directory

  create();
  auto other = store.load(test_binding(kOtherWorkspace), kRecording);  // another binding
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ManifestError::Invalid);

  const fs::path manifest = dir() / "manifest.json";
  write_text(manifest, std::string(kManifestReadLimit + 1, ' '));
  EXPECT_EQ(store.load(binding, kRecording).error(), ManifestError::Unavailable);

  ManifestV2 account;
  account.recording_id = kRecording;
  account.identity = {kOwner, production_origin()};
  account.started_at = kStartedAt;
  account.generated_title = "Meeting";
  const auto tracks = initial_tracks();
  account.tracks.assign(tracks.begin(), tracks.end());
  write_text(manifest, encode_manifest(account).value());
  EXPECT_EQ(store.load(binding, kRecording).error(), ManifestError::Invalid);

  fs::remove(manifest);
  EXPECT_EQ(store.load(binding, kRecording).value(), std::nullopt);  // no manifest
  EXPECT_EQ(store.operation_directory(binding, kRecording).error(), ManifestError::Invalid);
}

TEST_F(WorkspaceStore, ErrorTextBounds) {
  const std::string longest(4'096, 'e');
  const std::string too_long(4'097, 'e');
  create();
  EXPECT_EQ(store.record_error(binding, kRecording, "").error(), ManifestError::Invalid);
  EXPECT_EQ(store.record_error(binding, kRecording, too_long).error(), ManifestError::Invalid);
  auto recorded = store.record_error(binding, kRecording, longest);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->state, RecordingState::Error);
  EXPECT_EQ(recorded->last_error, longest);
  expect_on_disk(*recorded);
  // Already in error.
  EXPECT_EQ(store.record_error(binding, kRecording, "again").error(), ManifestError::Invalid);
}

TEST_F(WorkspaceStore, ErrorFromStoppedIsRefusedAndFromUploadingResumable) {
  create();
  auto mic = append(TrackKind::Mic, 100, 16'000);
  auto system = append(TrackKind::System, 90, 16'000);
  ASSERT_TRUE(store.freeze_recording(binding, kRecording, {mic, system}, std::nullopt));
  EXPECT_EQ(store.record_error(binding, kRecording, std::string(4'096, 'e')).error(),
            ManifestError::Invalid);
  // A second freeze fails: the stop record is set.
  EXPECT_EQ(store.freeze_recording(binding, kRecording, {mic, system}, std::nullopt).error(),
            ManifestError::Invalid);

  ASSERT_TRUE(store.begin_or_resume_upload(binding, kRecording));
  auto failed = store.record_error(binding, kRecording, std::string(4'096, 'e'));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->state, RecordingState::Error);
  auto resumed = store.begin_or_resume_upload(binding, kRecording);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->state, RecordingState::Uploading);
  EXPECT_EQ(resumed->last_error, std::nullopt);
  expect_on_disk(*resumed);
}

TEST_F(WorkspaceStore, FreezeAfterCaptureFailureKeepsTheStoredText) {
  create();
  auto mic = append(TrackKind::Mic, 100, 16'000);
  auto system = append(TrackKind::System, 90, 16'000);
  ASSERT_TRUE(store.commit_recording_progress(binding, kRecording, {mic, system}));
  ASSERT_TRUE(store.record_error(binding, kRecording, "microphone lost"));
  // Not yet frozen: no upload can begin.
  EXPECT_EQ(store.begin_or_resume_upload(binding, kRecording).error(), ManifestError::Invalid);
  // Only the stored text may come with the freeze; without one, error cannot be frozen at all.
  EXPECT_FALSE(store.freeze_recording(binding, kRecording, {mic, system}, "other text"));
  EXPECT_FALSE(store.freeze_recording(binding, kRecording, {mic, system}, std::nullopt));
  auto frozen = store.freeze_recording(binding, kRecording, {mic, system}, "microphone lost");
  ASSERT_TRUE(frozen.has_value());
  EXPECT_EQ(frozen->state, RecordingState::Error);
  EXPECT_TRUE(frozen->frozen_stopped.has_value());
  expect_on_disk(*frozen);
  EXPECT_EQ(store.begin_or_resume_upload(binding, kRecording)->state, RecordingState::Uploading);
}

TEST_F(WorkspaceStore, FreezeNeedsTheFilesAtTheirCheckpointLengths) {
  create();
  auto mic = append(TrackKind::Mic, 100, 16'000);
  auto system = append(TrackKind::System, 90, 16'000);
  append(TrackKind::Mic, 10, 16'000);  // bytes past the checkpoint, not cut back
  auto result = store.freeze_recording(binding, kRecording, {mic, system}, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ManifestError::Invalid);
  EXPECT_EQ(store.load(binding, kRecording).value()->state, RecordingState::Recording);
}

TEST_F(WorkspaceStore, SignedTracks) {
  uploading();
  auto foreign = statuses(false);
  foreign[1].path = canonical_server_path(kOwner, kParent, TrackKind::System);
  EXPECT_EQ(store.record_signed_tracks(binding, kRecording, foreign).error(),
            ManifestError::Invalid);
  auto same_kind = statuses(false);
  same_kind[1] = same_kind[0];
  EXPECT_EQ(store.record_signed_tracks(binding, kRecording, same_kind).error(),
            ManifestError::Invalid);
  EXPECT_EQ(store.load(binding, kRecording).value()->stable_finalize, std::nullopt);

  ASSERT_TRUE(store.record_signed_tracks(binding, kRecording, statuses(false)));
  auto updated = store.record_signed_tracks(binding, kRecording, statuses(true));
  ASSERT_TRUE(updated.has_value());
  EXPECT_TRUE(updated->tracks[0].server_present);
  expect_on_disk(*updated);
}

TEST_F(WorkspaceStore, FinalizeResponseAndMarker) {
  uploading();
  const auto response = finalize_response_for(kOwner, kRecording);
  // No finalize record yet.
  EXPECT_EQ(store.record_finalize_response(binding, kRecording, response).error(),
            ManifestError::Invalid);
  // A reply for another track or recording is refused before anything is read.
  auto system_reply = response;
  system_reply.path = canonical_server_path(kOwner, kRecording, TrackKind::System);
  EXPECT_EQ(store.record_finalize_response(binding, kRecording, system_reply).error(),
            ManifestError::Invalid);

  Manifest signed_ = store.record_signed_tracks(binding, kRecording, statuses(true)).value();
  // The marker is written only for an uploaded manifest holding the same reply.
  EXPECT_EQ(store.write_uploaded_marker(signed_, response).error(), ManifestError::Invalid);
  EXPECT_FALSE(fs::exists(dir() / "uploaded"));

  Manifest uploaded = store.record_finalize_response(binding, kRecording, response).value();
  fs::remove(dir() / "uploaded");  // as if the marker write had been lost
  EXPECT_EQ(store.has_cleanup_proof(binding, kRecording), false);
  auto repeated = store.record_finalize_response(binding, kRecording, response);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, uploaded);
  EXPECT_EQ(store.has_cleanup_proof(binding, kRecording), true);

  auto different = response;
  different.resource_id = "5d41402a-bc4b-4a76-b971-9d911017c592";
  EXPECT_EQ(store.record_finalize_response(binding, kRecording, different).error(),
            ManifestError::Invalid);
  expect_on_disk(uploaded);
}

TEST_F(WorkspaceStore, CleanupProofReadsTheMarker) {
  uploading();
  ASSERT_TRUE(store.record_signed_tracks(binding, kRecording, statuses(true)));
  EXPECT_EQ(store.has_cleanup_proof(binding, kRecording), false);  // uploading
  const auto response = finalize_response_for(kOwner, kRecording);
  ASSERT_TRUE(store.record_finalize_response(binding, kRecording, response));

  auto other = response;
  other.file_id = "5d41402a-bc4b-4a76-b971-9d911017c592";
  write_text(dir() / "uploaded", to_json_text(other).value());
  EXPECT_EQ(store.has_cleanup_proof(binding, kRecording), false);
  write_text(dir() / "uploaded", "{not json");
  EXPECT_EQ(store.has_cleanup_proof(binding, kRecording).error(), ManifestError::Invalid);
  write_text(dir() / "uploaded", to_json_text(response).value());
  EXPECT_EQ(store.has_cleanup_proof(binding, kRecording), true);
  EXPECT_EQ(store.has_cleanup_proof(binding, kParent), false);  // no such recording
}

TEST_F(WorkspaceStore, PendingListFilters) {
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  const std::string c = "00000000-0000-4000-8000-00000000000c";
  const std::string excluded = "00000000-0000-4000-8000-00000000000e";
  const std::string other_binding = "00000000-0000-4000-8000-0000000000f1";
  const std::string account = "00000000-0000-4000-8000-0000000000f2";
  const std::string empty = "00000000-0000-4000-8000-000000000001";
  const std::string broken = "00000000-0000-4000-8000-000000000002";
  const std::string link = "00000000-0000-4000-8000-000000000003";

  EXPECT_TRUE(store.list_pending_excluding(binding, std::nullopt)->manifests.empty());

  for (const auto& id : {c, a, excluded, b}) create(id);
  ASSERT_TRUE(store.create(test_binding(kOtherWorkspace), other_binding, std::nullopt, "Other",
                           kStartedAt));
  // An account recording of the same user.
  fs::create_directory(dir(account));
  ManifestV2 v2;
  v2.recording_id = account;
  v2.identity = {kOwner, production_origin()};
  v2.started_at = kStartedAt;
  v2.generated_title = "Meeting";
  const auto tracks = initial_tracks();
  v2.tracks.assign(tracks.begin(), tracks.end());
  write_text(dir(account) / "manifest.json", encode_manifest(v2).value());
  // A directory without a manifest, a manifest that does not decode, a link to a recording,
  // a deletion in progress and a file that is not a recording name.
  fs::create_directory(dir(empty));
  fs::create_directory(dir(broken));
  write_text(dir(broken) / "manifest.json", "{}");
  fs::create_directory_symlink(dir(a), dir(link));
  fs::rename(dir(c), dir(".deleted-" + c + "-" + std::string(kParent)));
  create(c);
  write_text(owner_dir() / "notes.txt", "x");

  auto pending = store.list_pending_excluding(binding, excluded);
  ASSERT_TRUE(pending.has_value());
  std::vector<std::string> ids;
  for (const auto& m : pending->manifests) ids.push_back(m.recording_id);
  EXPECT_EQ(ids, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(pending->issues, (std::vector<PendingRecordingIssue>{
                                 {empty, ManifestError::Invalid},
                                 {broken, ManifestError::Invalid},
                             }));

  // The other workspace sees its own recording and nothing of this one's.
  auto theirs = store.list_pending_excluding(test_binding(kOtherWorkspace), std::nullopt);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_EQ(theirs->manifests.size(), 1u);
  EXPECT_EQ(theirs->manifests[0].recording_id, other_binding);
  EXPECT_EQ(theirs->issues.size(), 2u);

  EXPECT_EQ(store.list_pending_excluding(binding, "not-a-uuid").error(), ManifestError::Invalid);
}

TEST_F(WorkspaceStore, OtherBindingJudgesStoredIdentities) {
  const auto identity = test_identity();
  fs::create_directories(owner_dir());
  auto owner_handle = open_directory(owner_dir());
  auto with_manifest = [&](const std::string& name, const std::string& text) {
    fs::create_directory(dir(name));
    write_text(dir(name) / "manifest.json", text);
  };
  const std::string origin = production_origin();
  const std::string staging(service_origin(Channel::Staging));
  auto schema1 = [&](const std::string& workspace, const std::string& from) {
    return std::string(R"({"schema_version":1,"identity":{"owner_user_id":")") + kOwner +
           R"(","backend_origin":")" + from + R"(","workspace_id":")" + workspace +
           R"(","tenant_kind":"organization","tenant_id":")" + kTenant + R"("}})";
  };
  auto schema2 = [&](const std::string& owner_id, const std::string& from) {
    return R"({"schema_version":2,"identity":{"owner_user_id":")" + owner_id +
           R"(","backend_origin":")" + from + R"("}})";
  };
  struct Case {
    const char* name;
    std::string text;
    bool other;
  };
  const Case cases[] = {
      {"schema 1, other workspace", schema1(kOtherWorkspace, origin), true},
      {"schema 1, other workspace on staging", schema1(kOtherWorkspace, staging), true},
      {"schema 1, same principal", schema1(kWorkspace, origin), false},
      {"schema 1, unknown origin", schema1(kOtherWorkspace, "https://example.com"), false},
      {"schema 2, same owner", schema2(kOwner, origin), true},
      {"schema 2, other owner", schema2(kTenant, origin), false},
      {"schema 2, unknown origin", schema2(kOwner, "https://example.com"), false},
      {"schema 3", R"({"schema_version":3})", false},
      {"negative version", R"({"schema_version":-1})", false},
      {"not JSON", "{", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "00000000-0000-4000-8000-0000000001" + std::to_string(10 + n++);
    with_manifest(name, c.text);
    EXPECT_EQ(RecordingManifestStore::entry_has_other_binding(owner_handle, name, identity),
              c.other);
  }
  EXPECT_FALSE(RecordingManifestStore::entry_has_other_binding(owner_handle, kParent, identity));
}

}  // namespace
}  // namespace quarn::recording
