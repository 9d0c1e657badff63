#include "recording/capture/recording_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../store/recording_store_fixture.h"
#include "recording/capture/recording_capture_interfaces.h"

namespace quarn::recording::testing {
namespace {

TEST(RecordingOperationLocksTest, OneOperationPerRecordingAndALeaseReleasesOnlyItsOwnKind) {
  RecordingOperationLocks locks;
  const RecordingOperationKind kinds[] = {
      RecordingOperationKind::Capture, RecordingOperationKind::Recovery,
      RecordingOperationKind::Upload, RecordingOperationKind::Discard};
  for (auto held : kinds) {
    auto lease = locks.acquire(kRecording, held);
    ASSERT_TRUE(lease);
    for (auto second : kinds) {
      auto busy = locks.acquire(kRecording, second);
      ASSERT_FALSE(busy);
      EXPECT_EQ(message(busy.error()), "recording operation is already active");
    }
    EXPECT_TRUE(locks.acquire(kParent, held)) << "other recordings are free";
  }
  EXPECT_TRUE(locks.acquire(kRecording, RecordingOperationKind::Capture)) << "released on drop";

  // A lease emptied by a move gives nothing back when it goes, so it cannot free the id for
  // whoever holds it next; copies of the map share it.
  RecordingOperationLocks same = locks;
  std::optional<RecordingOperationLease> upload;
  {
    auto first = locks.acquire(kRecording, RecordingOperationKind::Capture);
    ASSERT_TRUE(first);
    { RecordingOperationLease moved = std::move(*first); }
    auto taken = same.acquire(kRecording, RecordingOperationKind::Upload);
    ASSERT_TRUE(taken);
    upload.emplace(std::move(*taken));
  }
  EXPECT_FALSE(locks.acquire(kRecording, RecordingOperationKind::Discard));
  upload.reset();
  EXPECT_TRUE(locks.acquire(kRecording, RecordingOperationKind::Discard));
}

TEST(CaptureOwnerTest, MatchingRules) {
  const auto binding = test_binding();
  auto later = binding;
  later.verified_at = "2025-01-01T00:00:00Z";
  later.device_id = std::nullopt;
  const RecordingPrincipal principal{kOwner, production_origin()};
  auto other_workspace = binding;
  other_workspace.workspace_id = kOtherWorkspace;
  auto other_tenant = binding;
  other_tenant.tenant_kind = RecordingTenantKind::Personal;

  struct Case {
    CaptureOwner a, b;
    bool match;
  };
  const Case cases[] = {
      {CaptureOwner::binding(binding), CaptureOwner::binding(later), true},
      {CaptureOwner::binding(binding), CaptureOwner::binding(other_workspace), false},
      {CaptureOwner::binding(binding), CaptureOwner::binding(other_tenant), false},
      {CaptureOwner::binding(binding), CaptureOwner::account(principal), false},
      {CaptureOwner::account(principal), CaptureOwner::account(principal), true},
      {CaptureOwner::account(principal),
       CaptureOwner::account({kOwner, "https://staging.quarn.one"}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.matches(c.b), c.match);
    EXPECT_EQ(c.b.matches(c.a), c.match);
  }
  EXPECT_TRUE(ensure_same_binding(binding, later));
  EXPECT_EQ(message(ensure_same_binding(binding, other_workspace).error()),
            "recording binding does not own the active recording");
  EXPECT_TRUE(CaptureOwner::account(principal).matches_account(principal));
  EXPECT_FALSE(CaptureOwner::binding(binding).matches_account(principal));
}

TEST(CaptureOwnerTest, BindingFromAManifestTakesItsStartAsTheVerificationTime) {
  Manifest manifest;
  manifest.identity = test_identity();
  manifest.started_at = "2024-06-01T08:00:00Z";
  auto binding = binding_from_manifest(manifest);
  EXPECT_EQ(binding.verified_at, "2024-06-01T08:00:00Z");
  EXPECT_EQ(binding.device_id, std::optional<std::string>(kDevice));
  EXPECT_TRUE(same_binding_identity(binding, test_binding()));
  manifest.identity.device_id.reset();
  EXPECT_EQ(binding_from_manifest(manifest).device_id, std::nullopt);
}

TEST(RecordingErrorTest, MessagesAndCaptureErrors) {
  EXPECT_EQ(message(RecordingError(RecordingErrorKind::MicrophonePermissionDenied)),
            "recording_microphone_permission_denied");
  EXPECT_EQ(message(RecordingError(ManifestError::Quarantined)),
            "recording manifest failed: recording manifest storage is quarantined");
  EXPECT_EQ(message(RecordingError(
                recording_upload::UploadError(recording_upload::UploadErrorKind::Unauthorized))),
            "recording network operation failed: recording authorization is unavailable");
  EXPECT_EQ(capture_error(CaptureError{CaptureErrorKind::Unavailable}),
            RecordingError(RecordingErrorKind::CaptureUnavailable));
  EXPECT_EQ(message(capture_error(CaptureError{CaptureErrorKind::GapExceeded})),
            "recording capture failed: audio capture gap exceeded its safety bound");
}

TEST(OpenRecordingDirectoryTest, RefusesOddIdsAndRootsAndLinksAnywhere) {
  TempDir dir;
  fs::create_directories(dir / "root" / kOwner / kRecording);
  const std::string root = (dir / "root").string();
  auto opened = open_recording_directory(root, kOwner, kRecording);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->owner.valid());
  EXPECT_EQ(::faccessat(opened->recording->fd(), ".", F_OK, 0), 0);

  fs::create_symlink(dir / "root", dir / "linked-root");
  fs::create_directories(dir / "elsewhere" / kRecording);
  fs::create_symlink(dir / "elsewhere", dir / "root" / kParent);
  fs::create_directories(dir / "root" / kTenant);
  fs::create_symlink(dir / "root" / kOwner / kRecording, dir / "root" / kTenant / kRecording);

  std::string upper = kRecording;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string braced = std::string("{") + kRecording + "}";
  struct Case {
    std::string root, owner, recording;
  };
  const Case refused[] = {
      {root, kOwner, upper},
      {root, kOwner, braced},
      {root, upper, kRecording},
      {"relative/root", kOwner, kRecording},
      {root + "/../root", kOwner, kRecording},
      {root + "/./", kOwner, kRecording},
      {(dir / "linked-root").string(), kOwner, kRecording},  // a link above the owner
      {root, kParent, kRecording},                           // the owner directory is a link
      {root, kTenant, kRecording},                           // the recording directory is a link
      {root, kOwner, kParent},                               // missing
  };
  for (const Case& c : refused) {
    auto result = open_recording_directory(c.root, c.owner, c.recording);
    ASSERT_FALSE(result) << c.root << " " << c.owner << " " << c.recording;
    EXPECT_EQ(message(result.error()), "recording cleanup is unavailable");
  }
}

}  // namespace
}  // namespace quarn::recording::testing
