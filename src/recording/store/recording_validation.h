// The rules a manifest must satisfy before it is trusted or written, and the checks of the
// values the capture worker and the uploader hand to the store.
//
// Every refusal is ManifestError::Invalid unless a function says otherwise. The validators open
// and examine the track files (never their content) on every call, so a manifest is accepted only
// while its track files agree with it; they change nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recording/store/recording_identity.h"
#include "recording/store/recording_manifest.h"
#include "recording/store/recording_manifest_error.h"
#include "recording/store/recording_manifest_records.h"
#include "runtime/durable_file.h"

namespace quarn::recording {

inline constexpr std::uint64_t kSamplesPerSecond16k = 16'000;
inline constexpr std::uint64_t kMaxRecordingDurationMs = 18'000'000;   // five hours
inline constexpr std::uint64_t kMaxCommittedSamples16k = 288'000'000;  // five hours at 16 kHz
inline constexpr std::uint64_t kMaxTrackBytes = 67'108'864;
inline constexpr std::size_t kMaxUploadTitleUtf16 = 300;

// The durable progress of one track, as the encoder or crash repair reports it.
struct TrackCheckpoint {
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;  // the track file's length
  std::uint64_t committed_samples_16k = 0;
  std::uint64_t committed_ogg_bytes = 0;  // the length up to the last durable Ogg page
  TrackKind kind = TrackKind::Mic;

  bool operator==(const TrackCheckpoint&) const = default;
};

// What the service holds of one track, as the uploader learned it.
struct SignedTrackStatus {
  std::string path;  // the track's storage path at the service
  TrackKind kind = TrackKind::Mic;
  bool present = false;  // the service already holds the track's object

  bool operator==(const SignedTrackStatus&) const = default;
};

// Where an account recording is to be uploaded.
struct UploadTarget {
  std::string workspace_id;
  std::string title;
  std::optional<std::string> parent_id;

  bool operator==(const UploadTarget&) const = default;
};

// One value per track. Callers may pass them in either order; the ordering functions below
// return them as (mic, system).
using TrackCheckpoints = std::array<TrackCheckpoint, 2>;
using SignedTrackStatuses = std::array<SignedTrackStatus, 2>;

// Full check of a workspace recording against its caller and its track files. A track whose
// status cannot be read is Invalid here.
std::expected<void, ManifestError> validate_manifest(
    const Manifest& manifest, const LocalRecordingIdentity& identity, std::string_view recording_id,
    const std::shared_ptr<const OpenDirectory>& directory);

// Full check of an account recording. A track whose status cannot be read is Unavailable; once an
// upload intent is set, the recording's upload view must also pass `validate_manifest`.
std::expected<void, ManifestError> validate_account_manifest(
    const ManifestV2& manifest, const AccountRecordingIdentity& identity,
    std::string_view recording_id, const std::shared_ptr<const OpenDirectory>& directory);

// Whether a workspace recording may move from `stored`'s state to `next`'s.
bool valid_transition(const Manifest& stored, const Manifest& next);

// The pair as (mic, system) once each checkpoint holds final, consistent values; nullopt when
// refused. Agreement between the two tracks is left to the callers.
std::optional<TrackCheckpoints> ordered_checkpoints(const TrackCheckpoints& checkpoints);

// The pair as (mic, system), each final, with one sample count and one duration for both;
// Invalid otherwise.
std::expected<TrackCheckpoints, ManifestError> agreeing_checkpoints(
    const TrackCheckpoints& checkpoints);

// Progress never goes back: neither committed count of `checkpoint` is below the track's.
bool checkpoint_not_behind(const TrackManifest& track, const TrackCheckpoint& checkpoint);

// The stop record of a frozen recording: its target and each track's final duration and size.
FrozenStoppedManifest derive_frozen(const std::string& recording_id,
                                    const std::string& workspace_id,
                                    const std::optional<std::string>& parent_id,
                                    const std::string& title,
                                    const std::vector<TrackManifest>& tracks);

// The pair as (mic, system); Invalid unless there is one of each kind.
std::expected<SignedTrackStatuses, ManifestError> ordered_statuses(
    const SignedTrackStatuses& statuses);

// "recordings/<owner>/<recording>/<track file>"; the parts are not checked.
std::string canonical_server_path(std::string_view owner_user_id, std::string_view recording_id,
                                  TrackKind kind);

std::expected<void, ManifestError> validate_finalize_response(const FinalizeResponse& response,
                                                              std::string_view owner_user_id,
                                                              std::string_view recording_id);

std::expected<void, ManifestError> validate_upload_target(const UploadTarget& target);

// The two tracks a new recording starts with: mic then system, all counts 0.
std::array<TrackManifest, 2> initial_tracks();

// The rules between a stored workspace manifest and the one about to replace it: what is fixed
// at creation, what is fixed once the recording is frozen, what is kept once set, and the state
// change. `identity` is the caller's.
std::expected<void, ManifestError> check_save_rules(const Manifest& stored, const Manifest& next,
                                                    const LocalRecordingIdentity& identity);

}  // namespace quarn::recording
