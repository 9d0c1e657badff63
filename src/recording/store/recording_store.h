// The on-disk layout of the recording store: recordings/<owner_user_id>/<recording_id>/.
//
// Every level is opened relative to the directory above it, never by path (only the walk to the
// application data directory starts at "/"), and no open follows a symbolic link. Directories are
// made with mode 0700 and track files with 0600; a new entry is made durable by syncing its
// parent. Names handed to these functions must be single components; the recording and owner
// names are canonical UUIDs checked by the callers with `validate_uuid`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "recording/store/recording_binding.h"
#include "recording/store/recording_manifest.h"
#include "recording/store/recording_manifest_error.h"
#include "recording/store/recording_manifest_records.h"
#include "recording/store/recording_title.h"
#include "recording/store/recording_validation.h"
#include "runtime/durable_file.h"

namespace quarn::recording {

// An open directory shared by reference count between the store and operations in flight.
using DirectoryHandle = std::shared_ptr<const OpenDirectory>;

inline constexpr std::string_view kRecordingsDirectoryName = "recordings";
// Callers read a whole track with this bound.
inline constexpr std::size_t kTrackReadLimit = 67'108'864;

// An open file descriptor, closed when dropped.
class OpenFile : public UniqueFd {
 public:
  using UniqueFd::UniqueFd;

  int fd() const noexcept { return get(); }
};

enum class TrackAccess : std::uint8_t { ReadOnly, ReadWrite };

// Makes `name` (mode 0700) in `parent` if it is missing, syncing `parent` when it was made, and
// opens it. A failed make or sync is Unavailable; the open fails as `open_child_directory` does,
// and a directory that vanished in between is Unavailable.
std::expected<DirectoryHandle, ManifestError> ensure_child_directory(const DirectoryHandle& parent,
                                                                     std::string_view name);

// Opens the directory `name` in `parent`; nullopt when there is no such entry. Anything else that
// stops the open (a file, a symbolic link, no permission) is Invalid.
std::expected<std::optional<DirectoryHandle>, ManifestError> open_child_directory(
    const DirectoryHandle& parent, std::string_view name);

// Creates an empty track file (mode 0600) and syncs it. Any failure, an existing file included,
// is Unavailable and leaves an existing file untouched.
std::expected<void, ManifestError> create_empty_track(const DirectoryHandle& directory,
                                                      std::string_view name);

// The size of the regular file `name`; missing, not regular or unreadable is Invalid.
std::expected<std::uint64_t, ManifestError> recording_track_file_len(
    const DirectoryHandle& directory, std::string_view name);

// The size of an open file: Unavailable when its status cannot be read, Invalid when it is not a
// regular file.
std::expected<std::uint64_t, ManifestError> regular_file_length(const OpenFile& file);

// One open recording directory, handed to the encoder, crash repair, cleanup and the uploader.
// The store takes no lock: one writer per recording is the callers' guarantee.
struct RecordingOperationDirectory {
  DirectoryHandle directory;

  // Opens the kind's track without creating it, without following a link and without blocking
  // (so a named pipe in its place cannot hang the caller). Invalid when it cannot be opened or is
  // not a regular file.
  std::expected<OpenFile, ManifestError> open_track(TrackKind kind, TrackAccess access) const;

  // The whole track; Invalid when it is longer than `limit` (also when it grows while read).
  std::expected<std::vector<std::uint8_t>, ManifestError> read_track(TrackKind kind,
                                                                     std::uint64_t limit) const;

  // Appends `bytes` and syncs the file, returning the new length. The file must be exactly
  // `expected` bytes long, otherwise Invalid and nothing is written. The directory is not synced:
  // callers sync it once the checkpoint that commits these bytes is in place.
  std::expected<std::uint64_t, ManifestError> append_track_and_sync(
      TrackKind kind, std::uint64_t expected, std::span<const std::uint8_t> bytes) const;

  // Syncs the recording directory.
  std::expected<void, ManifestError> sync() const;
};

// A recording directory of the owner that could not be loaded.
struct PendingRecordingIssue {
  std::string recording_id;  // the directory's name
  ManifestError error;

  bool operator==(const PendingRecordingIssue&) const = default;
};

// Every recording of one owner found on disk, each list in ascending byte order of its id.
struct PendingRecordings {
  std::vector<Manifest> manifests;
  std::vector<PendingRecordingIssue> issues;
};

// Every recording of an account found on disk (either schema), each list in ascending byte order
// of its id.
struct PendingAccountRecordings {
  std::vector<StoredManifest> manifests;
  std::vector<PendingRecordingIssue> issues;
};

const std::string& recording_id_of(const StoredManifest& manifest);

inline constexpr std::string_view kUploadedMarkerName = "uploaded";
inline constexpr std::string_view kUploadedMarkerLabel = "uploaded-marker";
inline constexpr std::size_t kUploadedMarkerReadLimit = 65'536;

// The store's errors for a durable file's failures: a quarantine is Quarantined, the rest
// Unavailable.
ManifestError manifest_error_from_durable(DurableFileError error);

// Reads a durable file in `directory` with `limit`; nullopt when it does not exist. Removes
// nothing, so it may run beside the recording's writer. A replacement left unfinished (by a
// crash, or running now) does not stop the read: the content in place is the old or the new one.
std::expected<std::optional<std::string>, ManifestError> read_durable_file(
    const DirectoryHandle& directory, std::string_view name, std::string_view label,
    std::size_t limit);

// Replaces a durable file in `directory` crash-safely with `bytes`. The store's writes are
// authoritative: a quarantine left by an unfinished replacement is settled with `bytes`.
std::expected<void, ManifestError> replace_durable_file(const DirectoryHandle& directory,
                                                        std::string_view name,
                                                        std::string_view label,
                                                        std::string_view bytes);

// Replaces "uploaded" with the compact text of `response`.
std::expected<void, ManifestError> write_uploaded_marker_at(const DirectoryHandle& directory,
                                                            const FinalizeResponse& response);

// Whether "uploaded" holds `response`: false when the marker is missing, Invalid when it is not
// a finalize reply.
std::expected<bool, ManifestError> uploaded_marker_matches(const DirectoryHandle& directory,
                                                           const FinalizeResponse& response);

// The name a recording directory takes in its owner directory while it is deleted:
// ".deleted-<recording id>-<fresh random UUID>". Start-up recovery removes what has such a name.
std::string deletion_name(std::string_view recording_id);
bool is_deletion_name(std::string_view name);

// Whether the recording directory holds nothing but what a create makes before its first
// manifest is in place: the two tracks while still empty, and the manifest's fence and
// temporary files. An empty directory qualifies; anything else, or a failure to look, does not.
bool holds_only_creation_leftovers(const DirectoryHandle& directory);

// One entry of a directory, with whether it is a symbolic link.
struct DirectoryEntry {
  std::string name;
  bool symbolic_link = false;
};

// The entries of `directory` but "." and ".."; nullopt when it cannot be read. An entry that
// vanishes while being examined is left out.
std::optional<std::vector<DirectoryEntry>> list_directory_entries(const DirectoryHandle& directory);

class RecordingManifestStore {
 public:
  // Opens (making if needed) `app_data_dir` and its "recordings" directory. The path must be
  // absolute, without ".." components, and every existing component must be a real directory:
  // otherwise Invalid. Only the missing last component and "recordings" are made.
  static std::expected<RecordingManifestStore, ManifestError> from_app_data(
      std::string_view app_data_dir);

  // The directory of one recording; nullopt when the owner or the recording directory is missing.
  // Neither name is checked here.
  std::expected<std::optional<DirectoryHandle>, ManifestError> recording_directory(
      std::string_view owner_user_id, std::string_view recording_id) const;

  // Replaces "manifest.json" crash-safely with `bytes` (the encoded document, unchanged).
  static std::expected<void, ManifestError> write_manifest(const DirectoryHandle& directory,
                                                           std::string_view bytes);

  // Reads "manifest.json" through its durable file (at most 262,144 bytes), as
  // `read_durable_file` does: nullopt when it does not exist, Unavailable when it cannot be read
  // or is too long.
  static std::expected<std::optional<std::string>, ManifestError> read_manifest(
      const DirectoryHandle& directory);

  // Workspace recordings (schema 1). Each operation works only inside the owner directory of the
  // binding's identity, reads and validates the stored manifest against its track files, and
  // either replaces "manifest.json" once or writes nothing. None takes a lock: callers keep to
  // one operation per recording at a time.

  // Makes the recording directory with two empty tracks and its first manifest (state
  // recording). AlreadyExists when the directory exists. A failure after the directory was made
  // removes it again, as a deletion does; what a crash leaves is removed by start-up recovery.
  std::expected<Manifest, ManifestError> create(const VerifiedRecordingBinding& binding,
                                                std::string_view recording_id,
                                                const std::optional<std::string>& parent_id,
                                                std::string_view title,
                                                std::string_view started_at) const;

  // The validated manifest; nullopt when the directory or its manifest does not exist.
  std::expected<std::optional<Manifest>, ManifestError> load(
      const VerifiedRecordingBinding& binding, std::string_view recording_id) const;

  // Replaces the stored manifest with `manifest` when the change follows the save rules and the
  // result validates.
  std::expected<Manifest, ManifestError> save(const VerifiedRecordingBinding& binding,
                                              const Manifest& manifest) const;

  // Records the durable length of both tracks while recording; writes only when a value changed.
  std::expected<Manifest, ManifestError> commit_recording_progress(
      const VerifiedRecordingBinding& binding, std::string_view recording_id,
      const TrackCheckpoints& checkpoints) const;

  // Fixes the tracks' final values and the stop record when capture ends: stopped, or error with
  // `error_text`.
  std::expected<Manifest, ManifestError> freeze_recording(
      const VerifiedRecordingBinding& binding, std::string_view recording_id,
      const TrackCheckpoints& checkpoints, const std::optional<std::string>& error_text) const;

  // Moves a recording or uploading recording to error with `text` (1 to 4,096 bytes).
  std::expected<Manifest, ManifestError> record_error(const VerifiedRecordingBinding& binding,
                                                      std::string_view recording_id,
                                                      std::string_view text) const;

  // Moves a frozen recording (stopped, uploading, or error once frozen) to uploading.
  std::expected<Manifest, ManifestError> begin_or_resume_upload(
      const VerifiedRecordingBinding& binding, std::string_view recording_id) const;

  // Records the tracks' storage paths and presence at the service and the finalize record.
  std::expected<Manifest, ManifestError> record_signed_tracks(
      const VerifiedRecordingBinding& binding, std::string_view recording_id,
      const SignedTrackStatuses& statuses) const;

  // Stores the service's finalize reply (state uploaded) and then the "uploaded" marker. A repeat
  // with the same reply rewrites the marker, so a call that failed after the save is completed.
  std::expected<Manifest, ManifestError> record_finalize_response(
      const VerifiedRecordingBinding& binding, std::string_view recording_id,
      const FinalizeResponse& response) const;

  // Replaces "uploaded" with `response` for an uploaded manifest holding that same reply.
  std::expected<void, ManifestError> write_uploaded_marker(const Manifest& manifest,
                                                           const FinalizeResponse& response) const;

  // True only when the recording is uploaded and the "uploaded" marker holds its finalize reply:
  // then, and only then, its local files may be deleted.
  std::expected<bool, ManifestError> has_cleanup_proof(const VerifiedRecordingBinding& binding,
                                                       std::string_view recording_id) const;

  // Account recordings (schema 2). Every operation refuses an owner id that is not a canonical
  // UUID and any origin but the production service's (Invalid), reads the manifest afresh and
  // validates it against its track files, and replaces "manifest.json" at most once.

  // Makes the recording directory with two empty tracks and a manifest whose title is generated
  // from `started_at` and `context`. A title that cannot be made leaves nothing on disk;
  // AlreadyExists when the directory exists. A failure after the directory was made removes it
  // again, as `create` does.
  std::expected<ManifestV2, ManifestError> create_account_with_title_context(
      const AccountRecordingIdentity& identity, std::string_view recording_id,
      std::string_view started_at, const RecordingTitleContext& context) const;

  // The owner's recording of either schema (a workspace recording of the same owner on the
  // production service too); nullopt when the directory or its manifest is missing.
  std::expected<std::optional<StoredManifest>, ManifestError> load_for_account(
      const AccountRecordingIdentity& identity, std::string_view recording_id) const;

  // The owner's account recording; a missing one or a workspace recording is Invalid.
  std::expected<ManifestV2, ManifestError> load_v2(const AccountRecordingIdentity& identity,
                                                   std::string_view recording_id) const;

  std::expected<RecordingOperationDirectory, ManifestError> operation_directory_for_account(
      const AccountRecordingIdentity& identity, std::string_view recording_id) const;

  // Every recording in the owner directory but `excluded`, whatever its state. A directory that
  // does not load is an issue when its manifest still names this owner on the production
  // service, and skipped otherwise; a directory without a manifest is an issue (Invalid).
  std::expected<PendingAccountRecordings, ManifestError> list_pending_for_account_excluding(
      const AccountRecordingIdentity& identity,
      const std::optional<std::string>& excluded_recording_id) const;

  // The capture phase's save: what is fixed at creation stays, tracks change only before they
  // are frozen, and the state moves only from recording (to anything) or within error.
  std::expected<ManifestV2, ManifestError> save_account(const AccountRecordingIdentity& identity,
                                                        const ManifestV2& manifest) const;

  std::expected<ManifestV2, ManifestError> commit_recording_progress_account(
      const AccountRecordingIdentity& identity, std::string_view recording_id,
      const TrackCheckpoints& checkpoints) const;

  // Fixes the tracks' final values: stopped, or error with `error_text`. The stop record comes
  // later, with the upload intent.
  std::expected<ManifestV2, ManifestError> freeze_account(
      const AccountRecordingIdentity& identity, std::string_view recording_id,
      const TrackCheckpoints& checkpoints, const std::optional<std::string>& error_text) const;

  std::expected<ManifestV2, ManifestError> record_error_account(
      const AccountRecordingIdentity& identity, std::string_view recording_id,
      std::string_view text) const;

  // Upload bookkeeping of account recordings. Each operation makes its own checks against the
  // stored manifest and then writes through `write_account_upload`.

  // Validates `manifest` against its files and replaces the stored one, without comparing them.
  std::expected<ManifestV2, ManifestError> write_account_upload(
      const AccountRecordingIdentity& identity, const ManifestV2& manifest) const;

  // Fixes a stopped recording's target (locked) with its stop record. The same target again
  // returns the stored manifest without writing; another is Invalid.
  std::expected<ManifestV2, ManifestError> prepare_upload_intent(
      const AccountRecordingIdentity& identity, std::string_view recording_id,
      const UploadTarget& target) const;

  // Changes the target while nothing of the recording can be at the service.
  std::expected<ManifestV2, ManifestError> replace_upload_intent_after_not_found(
      const AccountRecordingIdentity& identity, std::string_view recording_id,
      const UploadTarget& target) const;

  std::expected<ManifestV2, ManifestError> record_signed_tracks_account(
      const AccountRecordingIdentity& identity, std::string_view recording_id,
      const SignedTrackStatuses& statuses) const;

  // Stores the finalize reply in the manifest, then in the "uploaded" marker. The same reply
  // again rewrites the marker.
  std::expected<ManifestV2, ManifestError> record_finalize_response_account(
      const AccountRecordingIdentity& identity, std::string_view recording_id,
      const FinalizeResponse& response) const;

  // True once manifest and marker hold the same finalize reply.
  std::expected<bool, ManifestError> has_cleanup_proof_account(
      const AccountRecordingIdentity& identity, std::string_view recording_id) const;

  // Whether the entry `name` of an owner directory has a manifest that plausibly belongs to the
  // account: schema 1 or 2 naming the owner on the production service. Never fails.
  static bool entry_names_account_owner(const DirectoryHandle& owner_directory,
                                        std::string_view name, std::string_view owner_user_id);

  // The directory of a recording that loads and belongs to the binding.
  std::expected<RecordingOperationDirectory, ManifestError> operation_directory(
      const VerifiedRecordingBinding& binding, std::string_view recording_id) const;

  // Every recording in the binding's owner directory but `excluded`: those that load, and the
  // names that look like recordings but do not load. Recordings of other bindings (and account
  // recordings of the same user) are left out; links and other names are ignored.
  std::expected<PendingRecordings, ManifestError> list_pending_excluding(
      const VerifiedRecordingBinding& binding,
      const std::optional<std::string>& excluded_recording_id) const;

  // Whether the entry `name` of an owner directory holds a manifest of another principal than
  // `identity` that is still a plausible recording of the same owner. Never fails: any obstacle
  // answers false.
  static bool entry_has_other_binding(const DirectoryHandle& owner_directory, std::string_view name,
                                      const LocalRecordingIdentity& identity);

  const DirectoryHandle& recordings() const noexcept { return recordings_; }

 private:
  // Makes the recording directory (AlreadyExists when it exists) with two empty tracks and the
  // manifest `manifest_bytes`, syncing each level. A failure after the directory was made
  // deletes it again (rename to its deletion name, removal), as far as the disk lets it.
  std::expected<void, ManifestError> create_recording_files(std::string_view owner_user_id,
                                                            std::string_view recording_id,
                                                            std::string_view manifest_bytes) const;

  explicit RecordingManifestStore(DirectoryHandle recordings)
      : recordings_(std::move(recordings)) {}

  DirectoryHandle recordings_;
};

}  // namespace quarn::recording
