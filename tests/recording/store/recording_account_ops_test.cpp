#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "recording/store/recording_store.h"
#include "recording_store_fixture.h"

namespace quarn::recording {
namespace recording_account_ops_test {

using namespace testing;

constexpr char kStartedAt[] = "2026-03-05T01:07:00Z";
const RecordingTitleContext kContext{RecordingTitleLanguage::En, 480};

struct FileStamp {
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

class AccountStore : public ::testing::Test {
 protected:
  fs::path owner_dir() const { return tmp / "app" / "recordings" / kOwner; }
  fs::path dir(const std::string& id = kRecording) const { return owner_dir() / id; }
  fs::path manifest_path(const std::string& id = kRecording) const {
    return dir(id) / "manifest.json";
  }

  ManifestV2 create(const std::string& id = kRecording) {
    auto made = store.create_account_with_title_context(identity, id, kStartedAt, kContext);
    EXPECT_TRUE(made.has_value());
    return made.value_or(ManifestV2{});
  }

  // The manifest on disk is exactly `expected`'s bytes, loads back equal and validates.
  void expect_on_disk(const ManifestV2& expected) {
    EXPECT_EQ(read_text(manifest_path(expected.recording_id)), encode_manifest(expected).value());
    EXPECT_EQ(store.load_v2(identity, expected.recording_id), expected);
    EXPECT_TRUE(validate_account_manifest(expected, identity, expected.recording_id,
                                          open_directory(dir(expected.recording_id)))
                    .has_value());
  }

  TrackCheckpoint append(TrackKind kind, std::size_t size, std::uint64_t samples,
                         const std::string& id = kRecording) {
    auto tracks = store.operation_directory_for_account(identity, id).value();
    const std::uint64_t before = fs::file_size(dir(id) / std::string(track_file_name(kind)));
    auto length = tracks.append_track_and_sync(kind, before, pages(size, 7)).value();
    return checkpoint(kind, samples, length);
  }

  // A stopped recording with both tracks frozen at 16,000 samples.
  ManifestV2 stopped(const std::string& id = kRecording) {
    create(id);
    auto mic = append(TrackKind::Mic, 100, 16'000, id);
    auto system = append(TrackKind::System, 90, 16'000, id);
    return store.freeze_account(identity, id, {mic, system}, std::nullopt).value();
  }

  SignedTrackStatuses statuses(bool present) const {
    return {SignedTrackStatus{canonical_server_path(kOwner, kRecording, TrackKind::Mic),
                              TrackKind::Mic, present},
            SignedTrackStatus{canonical_server_path(kOwner, kRecording, TrackKind::System),
                              TrackKind::System, present}};
  }

  const UploadTarget target{kWorkspace, "Weekly sync", kParent};
  TempDir tmp;
  RecordingManifestStore store =
      RecordingManifestStore::from_app_data((tmp / "app").string()).value();
  AccountRecordingIdentity identity{kOwner, production_origin()};
};

TEST_F(AccountStore, LifecycleFromCreateToCleanupProof) {
  ManifestV2 m = create();
  EXPECT_EQ(m.generated_title, "Meeting Mar 5, 09:07");
  EXPECT_EQ(m.capture_state, RecordingState::Recording);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(fs::file_size(dir() / "mic.ogg"), 0u);
  expect_on_disk(m);

  auto mic = append(TrackKind::Mic, 4'000, 480'000);
  auto system = append(TrackKind::System, 3'000, 480'000);
  m = store.commit_recording_progress_account(identity, kRecording, {system, mic}).value();
  EXPECT_EQ(m.tracks[0].committed_ogg_bytes, 4'000u);
  EXPECT_EQ(m.tracks[1].committed_samples_16k, 480'000u);
  EXPECT_EQ(m.tracks[0].bytes, 0u);
  expect_on_disk(m);

  mic = append(TrackKind::Mic, 700, 500'000);
  system = append(TrackKind::System, 600, 500'000);
  m = store.freeze_account(identity, kRecording, {mic, system}, std::nullopt).value();
  EXPECT_EQ(m.capture_state, RecordingState::Stopped);
  EXPECT_EQ(m.tracks[0].bytes, 4'700u);
  EXPECT_EQ(m.tracks[1].duration_ms, 31'250u);
  EXPECT_EQ(m.frozen_stopped, std::nullopt);  // made with the upload intent
  expect_on_disk(m);

  m = store.prepare_upload_intent(identity, kRecording, target).value();
  EXPECT_EQ(m.upload_intent, (UploadIntent{kWorkspace, kParent, "Weekly sync", true}));
  const FrozenStoppedManifest frozen{
      kRecording,
      kWorkspace,
      kParent,
      "Weekly sync",
      {{TrackKind::Mic, 31'250, 4'700}, {TrackKind::System, 31'250, 3'600}}};
  EXPECT_EQ(m.frozen_stopped, frozen);
  expect_on_disk(m);

  // The same target again reads and returns without touching the file.
  const FileStamp before = stamp_of(manifest_path());
  EXPECT_EQ(store.prepare_upload_intent(identity, kRecording, target), m);
  EXPECT_EQ(stamp_of(manifest_path()), before);

  m = store.record_signed_tracks_account(identity, kRecording, statuses(false)).value();
  const std::string mic_path = canonical_server_path(kOwner, kRecording, TrackKind::Mic);
  const std::string system_path = canonical_server_path(kOwner, kRecording, TrackKind::System);
  const StableFinalizeManifest stable{
      kRecording,
      kWorkspace,
      kParent,
      "Weekly sync",
      {{TrackKind::Mic, mic_path, 31'250, 4'700}, {TrackKind::System, system_path, 31'250, 3'600}}};
  EXPECT_EQ(m.stable_finalize, stable);
  EXPECT_FALSE(m.tracks[0].server_present);
  expect_on_disk(m);
  auto reversed = statuses(true);
  std::swap(reversed[0], reversed[1]);
  m = store.record_signed_tracks_account(identity, kRecording, reversed).value();
  EXPECT_TRUE(m.tracks[0].server_present && m.tracks[1].server_present);
  EXPECT_EQ(m.stable_finalize, stable);
  expect_on_disk(m);
  EXPECT_EQ(store.has_cleanup_proof_account(identity, kRecording), false);

  const auto response = finalize_response_for(kOwner, kRecording);
  m = store.record_finalize_response_account(identity, kRecording, response).value();
  EXPECT_EQ(m.finalize_response, response);
  EXPECT_EQ(m.capture_state, RecordingState::Stopped);
  expect_on_disk(m);
  EXPECT_EQ(read_text(dir() / "uploaded"), to_json_text(response).value());
  EXPECT_EQ(store.has_cleanup_proof_account(identity, kRecording), true);

  // The proof reads the marker each time.
  fs::remove(dir() / "uploaded");
  EXPECT_EQ(store.has_cleanup_proof_account(identity, kRecording), false);
  auto other = response;
  other.resource_id = "00000000-0000-4000-8000-000000000099";
  write_text(dir() / "uploaded", to_json_text(other).value());
  EXPECT_EQ(store.has_cleanup_proof_account(identity, kRecording), false);
  write_text(dir() / "uploaded", R"({"recording_id":"x"})");
  EXPECT_EQ(store.has_cleanup_proof_account(identity, kRecording),
            std::unexpected(ManifestError::Invalid));
}

TEST_F(AccountStore, MarkerFailureAfterTheManifestIsMendedByTheSameReply) {
  stopped();
  ASSERT_TRUE(store.prepare_upload_intent(identity, kRecording, target));
  ASSERT_TRUE(store.record_signed_tracks_account(identity, kRecording, statuses(true)));
  const auto response = finalize_response_for(kOwner, kRecording);

  // A directory in place of the marker's fence makes its replacement fail after the manifest
  // write.
  const fs::path fence = dir() / ".uploaded-marker.fence";
  fs::create_directory(fence);
  auto failed = store.record_finalize_response_account(identity, kRecording, response);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ManifestError::Unavailable);
  EXPECT_EQ(store.load_v2(identity, kRecording)->finalize_response, response);
  EXPECT_FALSE(fs::exists(dir() / "uploaded"));
  fs::remove(fence);
  EXPECT_EQ(store.has_cleanup_proof_account(identity, kRecording), false);

  auto differing = response;
  differing.file_id = "00000000-0000-4000-8000-000000000077";
  EXPECT_EQ(store.record_finalize_response_account(identity, kRecording, differing),
            std::unexpected(ManifestError::Invalid));
  auto mended = store.record_finalize_response_account(identity, kRecording, response);
  ASSERT_TRUE(mended.has_value()) << message(mended.error());
  EXPECT_EQ(store.has_cleanup_proof_account(identity, kRecording), true);
}

TEST_F(AccountStore, ProgressRefusals) {
  create();
  auto mic = append(TrackKind::Mic, 300, 32'000);
  auto system = append(TrackKind::System, 200, 32'000);
  ASSERT_TRUE(store.commit_recording_progress_account(identity, kRecording, {mic, system}));
  const FileStamp committed = stamp_of(manifest_path());
  EXPECT_TRUE(store.commit_recording_progress_account(identity, kRecording, {system, mic}));
  EXPECT_EQ(stamp_of(manifest_path()), committed);  // a repeat writes nothing

  append(TrackKind::Mic, 50, 48'000);  // the mic file is now 350 bytes long
  const std::string before = read_text(manifest_path());
  const auto system_later = checkpoint(TrackKind::System, 48'000, 200);
  struct Case {
    const char* name;
    TrackCheckpoints pair;
  };
  const Case cases[] = {
      {"fewer samples than stored",
       {checkpoint(TrackKind::Mic, 16'000, 350), checkpoint(TrackKind::System, 16'000, 200)}},
      {"fewer Ogg bytes than stored", {checkpoint(TrackKind::Mic, 48'000, 299), system_later}},
      {"mic and system differ", {checkpoint(TrackKind::Mic, 48'010, 350), system_later}},
      {"file longer than the checkpoint", {checkpoint(TrackKind::Mic, 48'000, 320), system_later}},
      {"file shorter than the checkpoint", {checkpoint(TrackKind::Mic, 48'000, 360), system_later}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.commit_recording_progress_account(identity, kRecording, c.pair),
              std::unexpected(ManifestError::Invalid));
  }
  EXPECT_EQ(read_text(manifest_path()), before);
}

TEST_F(AccountStore, CaptureOperationsPerState) {
  const std::string in_error = "00000000-0000-4000-8000-00000000000e";
  const std::string frozen_error = "00000000-0000-4000-8000-0000000000fe";
  const std::string recording = "00000000-0000-4000-8000-00000000000a";
  stopped();
  create(in_error);
  ASSERT_TRUE(store.record_error_account(identity, in_error, "device lost"));
  create(frozen_error);
  auto fm = append(TrackKind::Mic, 10, 16'000, frozen_error);
  auto fs_ = append(TrackKind::System, 10, 16'000, frozen_error);
  ASSERT_TRUE(store.record_error_account(identity, frozen_error, "device lost"));
  const ManifestV2 frozen_in_error =
      store.freeze_account(identity, frozen_error, {fm, fs_}, "device lost").value();
  EXPECT_EQ(frozen_in_error.capture_state, RecordingState::Error);
  EXPECT_EQ(frozen_in_error.tracks[0].bytes, 10u);
  create(recording);

  const TrackCheckpoints pair{checkpoint(TrackKind::Mic, 16'000, 10),
                              checkpoint(TrackKind::System, 16'000, 10)};
  struct Case {
    const char* name;
    std::function<bool()> refused;
  };
  auto refused = [](const auto& result) {
    return !result.has_value() && result.error() == ManifestError::Invalid;
  };
  const Case cases[] = {
      {"progress when stopped",
       [&] {
         return refused(store.commit_recording_progress_account(identity, kRecording, pair));
       }},
      {"progress in error",
       [&] { return refused(store.commit_recording_progress_account(identity, in_error, pair)); }},
      {"freeze when stopped",
       [&] { return refused(store.freeze_account(identity, kRecording, pair, "x")); }},
      {"freeze in error without text",
       [&] { return refused(store.freeze_account(identity, in_error, pair, std::nullopt)); }},
      {"second freeze in error",
       [&] { return refused(store.freeze_account(identity, frozen_error, pair, "again")); }},
      {"error when stopped",
       [&] { return refused(store.record_error_account(identity, kRecording, "x")); }},
      {"error in error",
       [&] { return refused(store.record_error_account(identity, in_error, "x")); }},
      {"error text of 0 bytes",
       [&] { return refused(store.record_error_account(identity, recording, "")); }},
      {"error text of 4,097 bytes",
       [&] {
         return refused(store.record_error_account(identity, recording, std::string(4'097, 'e')));
       }},
      {"save of a stopped recording",
       [&] {
         return refused(store.save_account(identity, store.load_v2(identity, kRecording).value()));
       }},
      {"track change once frozen in error",
       [&] {
         ManifestV2 next = frozen_in_error;
         next.tracks[1].server_present = true;
         return refused(store.save_account(identity, next));
       }},
      {"title change while recording",
       [&] {
         ManifestV2 next = store.load_v2(identity, recording).value();
         next.generated_title = "Other";
         return refused(store.save_account(identity, next));
       }},
      {"intent before upload",
       [&] { return refused(store.prepare_upload_intent(identity, recording, target)); }},
      {"intent in error",
       [&] { return refused(store.prepare_upload_intent(identity, frozen_error, target)); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.refused()) << c.name;

  // What stays allowed: a new error text in error, and a 4,096-byte text.
  ManifestV2 next = frozen_in_error;
  next.last_error = "later";
  EXPECT_TRUE(store.save_account(identity, next));
  auto longest = store.record_error_account(identity, recording, std::string(4'096, 'e'));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->last_error->size(), 4'096u);
}

TEST_F(AccountStore, UploadIntentRefusals) {
  stopped();
  ASSERT_TRUE(store.prepare_upload_intent(identity, kRecording, target));
  const UploadTarget no_parent{kWorkspace, "Weekly sync", std::nullopt};
  const UploadTarget other_title{kWorkspace, "Retro", kParent};
  const UploadTarget other_workspace{kOtherWorkspace, "Weekly sync", kParent};
  for (const auto& t : {no_parent, other_title, other_workspace})
    EXPECT_EQ(store.prepare_upload_intent(identity, kRecording, t),
              std::unexpected(ManifestError::Invalid));

  // Before anything went to the service the target may change.
  auto replaced = store.replace_upload_intent_after_not_found(identity, kRecording, other_title);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->upload_intent->title, "Retro");
  EXPECT_EQ(replaced->frozen_stopped->title, "Retro");
  expect_on_disk(*replaced);

  // Not after a server path, a presence flag or a finalize record.
  auto signed_ = store.record_signed_tracks_account(identity, kRecording, statuses(false));
  ASSERT_TRUE(signed_.has_value());
  EXPECT_EQ(store.replace_upload_intent_after_not_found(identity, kRecording, target),
            std::unexpected(ManifestError::Invalid));
  ManifestV2 present_only = *signed_;
  for (auto& track : present_only.tracks) track.server_path.reset();
  present_only.tracks[1].server_present = true;
  present_only.stable_finalize.reset();
  ASSERT_TRUE(store.write_account_upload(identity, present_only));
  EXPECT_EQ(store.replace_upload_intent_after_not_found(identity, kRecording, target),
            std::unexpected(ManifestError::Invalid));

  // Without an intent there is nothing to replace.
  const std::string fresh = "00000000-0000-4000-8000-00000000000f";
  stopped(fresh);
  EXPECT_EQ(store.replace_upload_intent_after_not_found(identity, fresh, target),
            std::unexpected(ManifestError::Invalid));
}

TEST_F(AccountStore, SignedTracksAndFinalizeRefusals) {
  stopped();
  EXPECT_EQ(store.record_signed_tracks_account(identity, kRecording, statuses(false)),
            std::unexpected(ManifestError::Invalid));  // no intent yet
  ASSERT_TRUE(store.prepare_upload_intent(identity, kRecording, target));
  const auto response = finalize_response_for(kOwner, kRecording);
  EXPECT_EQ(store.record_finalize_response_account(identity, kRecording, response),
            std::unexpected(ManifestError::Invalid));  // nothing signed

  auto with_mic_path = [&](std::string path) {
    auto s = statuses(false);
    s[0].path = std::move(path);
    return s;
  };
  auto system_named_mic = statuses(false);
  system_named_mic[1].path = canonical_server_path(kOwner, kRecording, TrackKind::Mic);
  const SignedTrackStatuses bad[] = {
      with_mic_path(canonical_server_path(kTenant, kRecording, TrackKind::Mic)),
      with_mic_path(canonical_server_path(kOwner, kParent, TrackKind::Mic)),
      system_named_mic,
      {statuses(false)[0], statuses(false)[0]},
  };
  const std::string before = read_text(manifest_path());
  for (const auto& s : bad)
    EXPECT_EQ(store.record_signed_tracks_account(identity, kRecording, s),
              std::unexpected(ManifestError::Invalid));
  EXPECT_EQ(read_text(manifest_path()), before);

  ASSERT_TRUE(store.record_signed_tracks_account(identity, kRecording, statuses(true)));
  ASSERT_TRUE(store.record_finalize_response_account(identity, kRecording, response));
  EXPECT_EQ(store.record_signed_tracks_account(identity, kRecording, statuses(true)),
            std::unexpected(ManifestError::Invalid));  // already finalized
  EXPECT_EQ(store.replace_upload_intent_after_not_found(identity, kRecording, target),
            std::unexpected(ManifestError::Invalid));
}

TEST_F(AccountStore, StagingOriginAndBadNamesAreRefusedEverywhere) {
  stopped();
  const AccountRecordingIdentity staging{kOwner, std::string(service_origin(Channel::Staging))};
  const AccountRecordingIdentity upper{"0F8FAD5B-D9CB-469F-A165-70867728950E", production_origin()};
  const ManifestV2 stored = store.load_v2(identity, kRecording).value();
  const auto response = finalize_response_for(kOwner, kRecording);
  const TrackCheckpoints pair{checkpoint(TrackKind::Mic, 16'000, 100),
                              checkpoint(TrackKind::System, 16'000, 90)};
  for (const auto& who : {staging, upper}) {
    SCOPED_TRACE(who.backend_origin + " " + who.owner_user_id);
    auto is_invalid = [](const auto& result) {
      return !result.has_value() && result.error() == ManifestError::Invalid;
    };
    const std::string other = "00000000-0000-4000-8000-0000000000aa";
    EXPECT_TRUE(
        is_invalid(store.create_account_with_title_context(who, other, kStartedAt, kContext)));
    EXPECT_TRUE(is_invalid(store.load_for_account(who, kRecording)));
    EXPECT_TRUE(is_invalid(store.load_v2(who, kRecording)));
    EXPECT_TRUE(is_invalid(store.operation_directory_for_account(who, kRecording)));
    EXPECT_TRUE(is_invalid(store.list_pending_for_account_excluding(who, std::nullopt)));
    EXPECT_TRUE(is_invalid(store.save_account(who, stored)));
    EXPECT_TRUE(is_invalid(store.commit_recording_progress_account(who, kRecording, pair)));
    EXPECT_TRUE(is_invalid(store.freeze_account(who, kRecording, pair, "x")));
    EXPECT_TRUE(is_invalid(store.record_error_account(who, kRecording, "x")));
    EXPECT_TRUE(is_invalid(store.write_account_upload(who, stored)));
    EXPECT_TRUE(is_invalid(store.prepare_upload_intent(who, kRecording, target)));
    EXPECT_TRUE(is_invalid(store.replace_upload_intent_after_not_found(who, kRecording, target)));
    EXPECT_TRUE(is_invalid(store.record_signed_tracks_account(who, kRecording, statuses(true))));
    EXPECT_TRUE(is_invalid(store.record_finalize_response_account(who, kRecording, response)));
    EXPECT_TRUE(is_invalid(store.has_cleanup_proof_account(who, kRecording)));
  }
  EXPECT_EQ(read_text(manifest_path()), encode_manifest(stored).value());
  EXPECT_FALSE(fs::exists(tmp / "app" / "recordings" / upper.owner_user_id));

  // A manifest handed in must name a recording directory, not a path.
  ManifestV2 escaping = stored;
  escaping.recording_id = "../" + std::string(kRecording);
  EXPECT_EQ(store.write_account_upload(identity, escaping),
            std::unexpected(ManifestError::Invalid));
}

TEST_F(AccountStore, CreateRefusesBeforeMakingAnything) {
  const std::pair<std::string, RecordingTitleContext> cases[] = {
      {"2026-03-05 01:07", kContext},
      {kStartedAt, {RecordingTitleLanguage::En, 1'560}},
      {kStartedAt, {RecordingTitleLanguage::ZhCn, -1'560}},
      {"9999-12-31T23:30:00Z", {RecordingTitleLanguage::En, 60}},
  };
  for (const auto& [started_at, context] : cases) {
    EXPECT_EQ(store.create_account_with_title_context(identity, kRecording, started_at, context),
              std::unexpected(ManifestError::Invalid))
        << started_at;
    EXPECT_FALSE(fs::exists(owner_dir()));
  }
  auto made = store.create_account_with_title_context(identity, kRecording, kStartedAt,
                                                      {RecordingTitleLanguage::En, 1'559});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->generated_title, "Meeting Mar 6, 03:06");

  const std::string before = read_text(manifest_path());
  EXPECT_EQ(store.create_account_with_title_context(identity, kRecording, kStartedAt, kContext),
            std::unexpected(ManifestError::AlreadyExists));
  EXPECT_EQ(read_text(manifest_path()), before);
}

TEST_F(AccountStore, LoadBoundaries) {
  EXPECT_EQ(store.load_for_account(identity, kRecording).value(), std::nullopt);
  EXPECT_EQ(store.load_v2(identity, kRecording), std::unexpected(ManifestError::Invalid));

  fs::create_directories(dir());
  EXPECT_EQ(store.load_for_account(identity, kRecording).value(), std::nullopt);  // no manifest
  EXPECT_EQ(store.load_v2(identity, kRecording), std::unexpected(ManifestError::Invalid));
  fs::remove(dir());

  // A workspace recording of the same owner is the account's too, but not a schema-2 one.
  ASSERT_TRUE(store.create(test_binding(), kRecording, std::nullopt, "Weekly", kStartedAt));
  auto loaded = store.load_for_account(identity, kRecording);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_TRUE(std::holds_alternative<Manifest>(**loaded));
  EXPECT_EQ(store.load_v2(identity, kRecording), std::unexpected(ManifestError::Invalid));
}

TEST_F(AccountStore, PendingListing) {
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  const std::string ab = "00000000-0000-4000-8000-0000000000ab";
  const std::string excluded = "00000000-0000-4000-8000-00000000000e";
  const std::string broken_ours = "00000000-0000-4000-8000-000000000001";
  const std::string broken_theirs = "00000000-0000-4000-8000-000000000002";
  const std::string staging = "00000000-0000-4000-8000-000000000003";
  const std::string empty = "00000000-0000-4000-8000-000000000004";
  const std::string link = "00000000-0000-4000-8000-000000000005";

  auto none = store.list_pending_for_account_excluding(identity, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->manifests.empty() && none->issues.empty());
  EXPECT_FALSE(fs::exists(owner_dir()));

  for (const auto& id : {b, excluded, a}) create(id);
  ASSERT_TRUE(store.create(test_binding(), ab, std::nullopt, "Weekly", kStartedAt));
  auto names = [&](const std::string& owner, const std::string& origin) {
    return R"({"schema_version":2,"identity":{"owner_user_id":")" + owner +
           R"(","backend_origin":")" + origin + R"("},"tracks":[]})";
  };
  for (const auto& [id, text] :
       {std::pair{broken_ours, names(kOwner, production_origin())},
        std::pair{broken_theirs, names(kTenant, production_origin())},
        std::pair{staging, names(kOwner, std::string(service_origin(Channel::Staging)))}}) {
    fs::create_directory(dir(id));
    write_text(dir(id) / "manifest.json", text);
  }
  fs::create_directory(dir(empty));
  fs::create_directory_symlink(dir(a), dir(link));
  fs::rename(dir(b), dir(".deleted-" + b + "-" + std::string(kParent)));
  create(b);

  auto pending = store.list_pending_for_account_excluding(identity, excluded);
  ASSERT_TRUE(pending.has_value());
  std::vector<std::string> ids;
  for (const auto& m : pending->manifests) ids.push_back(recording_id_of(m));
  EXPECT_EQ(ids, (std::vector<std::string>{a, b, ab}));
  EXPECT_TRUE(std::holds_alternative<Manifest>(pending->manifests[2]));
  // A directory without a manifest is listed too: it is in the owner's directory.
  EXPECT_EQ(pending->issues,
            (std::vector<PendingRecordingIssue>{{broken_ours, ManifestError::Invalid},
                                                {empty, ManifestError::Invalid}}));

  EXPECT_EQ(
      store.list_pending_for_account_excluding(identity, "7C9E6679-7425-40DE-944B-E07FC1F90AE7"),
      std::unexpected(ManifestError::Invalid));
}

}  // namespace recording_account_ops_test
}  // namespace quarn::recording
