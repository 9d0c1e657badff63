// Deleting recording directories, the local discard of account recordings, and the start-up pass.
//
// A deletion moves a directory through: present -> present with "cleanup.json" -> renamed to
// ".deleted-<recording id>-<uuid>" -> gone. The start-up pass finishes a deletion cut off at any
// of these steps. After the rename nothing is looked up by path again: the removal and the
// flushes work on the owner directory's descriptor opened before it, so an entry swapped in
// meanwhile cannot redirect them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/ids.h"
#include "recording/capture/recording_fault_points.h"
#include "recording/capture/recording_recovery.h"
#include "recording/runtime/recording_runtime.h"

namespace quarn::recording {
namespace {

// The entry's own type, a link not followed; nullopt when it cannot be read.
std::optional<bool> is_directory_entry(int dirfd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(info.st_mode);
}

bool every_track_empty(const std::vector<TrackManifest>& tracks) {
  for (const TrackManifest& track : tracks)
    if (track.bytes != 0) return false;
  return true;
}

// Whether an account's recording may be discarded on this computer alone.
std::expected<void, RecordingError> local_discard_allowed(const StoredManifest& stored) {
  if (const auto* v2 = std::get_if<ManifestV2>(&stored)) {
    if (v2->capture_state == RecordingState::Recording)
      return std::unexpected(RecordingErrorKind::OperationBusy);
    if (v2->upload_intent) return std::unexpected(RecordingErrorKind::ReconciliationRequired);
    return {};
  }
  const Manifest& v1 = std::get<Manifest>(stored);
  switch (v1.state) {
    case RecordingState::Recording:
    case RecordingState::Uploaded:
      return std::unexpected(RecordingErrorKind::OperationBusy);
    case RecordingState::Uploading:
    case RecordingState::Error:
      return std::unexpected(RecordingErrorKind::ReconciliationRequired);
    case RecordingState::Stopped:
      break;
  }
  for (const TrackManifest& track : v1.tracks) {
    if (track.server_path || track.server_present)
      return std::unexpected(RecordingErrorKind::ReconciliationRequired);
  }
  if (v1.finalize_response) return std::unexpected(RecordingErrorKind::ReconciliationRequired);
  return {};
}

}  // namespace

std::string RecordingRuntime::recordings_root() const {
  return (std::filesystem::path(app_data_dir_) / kRecordingsDirectoryName).string();
}

std::expected<void, RecordingError> RecordingRuntime::finish_cleanup_for_owner(
    std::string_view owner_user_id, std::string_view recording_id) {
  const RecordingError unavailable = RecordingErrorKind::CleanupUnavailable;
  auto opened = open_recording_directory(recordings_root(), owner_user_id, recording_id);
  if (!opened) return std::unexpected(unavailable);
  opened->recording.reset();
  const int owner = opened->owner.get();

  const std::string deleted = deletion_name(recording_id);
  if (::renameat(owner, std::string(recording_id).c_str(), owner, deleted.c_str()) != 0)
    return std::unexpected(unavailable);
  fault_point("cleanup:renamed");
  if (!fsync_retrying(owner)) return std::unexpected(unavailable);
  fault_point("cleanup:owner-synced");
  if (remove_tree_(owner, deleted) != 0) return std::unexpected(unavailable);
  fault_point("cleanup:removed");
  if (!fsync_retrying(owner)) return std::unexpected(unavailable);
  return {};
}

std::expected<void, RecordingError> RecordingRuntime::write_intent_and_finish(
    const std::string& owner_user_id, const std::string& recording_id, CleanupKind kind) {
  const RecordingError unavailable = RecordingErrorKind::CleanupUnavailable;
  auto opened = open_recording_directory(recordings_root(), owner_user_id, recording_id);
  if (!opened) return std::unexpected(unavailable);
  opened->owner.reset();
  auto bytes = to_json_text(CleanupIntent{recording_id, owner_user_id, kind});
  if (!bytes) return std::unexpected(unavailable);
  fault_point("cleanup:checked");
  // The store's authoritative write: an intent whose write a crash cut off would otherwise
  // leave the file quarantined, and every later deletion of the recording refused.
  if (!replace_durable_file(opened->recording, kCleanupFileName, kCleanupFileLabel, *bytes))
    return std::unexpected(unavailable);
  fault_point("cleanup:intent-written");
  opened->recording.reset();
  return finish_cleanup_for_owner(owner_user_id, recording_id);
}

std::expected<void, RecordingError> RecordingRuntime::cleanup_under_lease(
    const VerifiedRecordingBinding& binding, const std::string& recording_id, CleanupKind kind) {
  auto loaded = store_->load(binding, recording_id);
  if (!loaded) return std::unexpected(RecordingError(loaded.error()));
  if (!*loaded) return std::unexpected(RecordingErrorKind::Unavailable);
  if (auto same = ensure_same_binding(binding_from_manifest(**loaded), binding); !same)
    return std::unexpected(same.error());
  if (auto directory = store_->operation_directory(binding, recording_id); !directory)
    return std::unexpected(RecordingError(directory.error()));
  return write_intent_and_finish(binding.owner_user_id, recording_id, kind);
}

std::expected<void, RecordingError> RecordingRuntime::check_account_directory(
    const RecordingPrincipal& principal, const std::string& recording_id,
    const StoredManifest& manifest) {
  auto directory =
      std::holds_alternative<ManifestV2>(manifest)
          ? store_->operation_directory_for_account(account_identity(principal), recording_id)
          : store_->operation_directory(binding_from_manifest(std::get<Manifest>(manifest)),
                                        recording_id);
  if (!directory) return std::unexpected(RecordingError(directory.error()));
  return {};
}

std::expected<void, RecordingError> RecordingRuntime::cleanup_account_under_lease(
    const RecordingPrincipal& principal, const std::string& recording_id, CleanupKind kind) {
  auto loaded = store_->load_for_account(account_identity(principal), recording_id);
  if (!loaded) return std::unexpected(RecordingError(loaded.error()));
  if (!*loaded) return std::unexpected(RecordingErrorKind::BindingMismatch);
  if (auto checked = check_account_directory(principal, recording_id, **loaded); !checked)
    return checked;
  return write_intent_and_finish(principal.owner_user_id, recording_id, kind);
}

std::expected<void, RecordingError> RecordingRuntime::discard_account_local(
    const RecordingPrincipal& principal, const std::string& recording_id) {
  auto lease = operation_locks_.acquire(recording_id, RecordingOperationKind::Discard);
  if (!lease) return std::unexpected(lease.error());
  {
    std::lock_guard lock(active_mutex_);
    if (active_ && active_->recording_id == recording_id)
      return std::unexpected(RecordingErrorKind::OperationBusy);
  }
  auto loaded = store_->load_for_account(account_identity(principal), recording_id);
  if (!loaded) return std::unexpected(RecordingError(loaded.error()));
  if (!*loaded) return std::unexpected(RecordingErrorKind::BindingMismatch);
  if (auto allowed = local_discard_allowed(**loaded); !allowed) return allowed;
  if (auto checked = check_account_directory(principal, recording_id, **loaded); !checked)
    return checked;
  if (auto deleted = write_intent_and_finish(principal.owner_user_id, recording_id,
                                             CleanupKind::LocalPendingDiscard);
      !deleted)
    return deleted;

  forget_status(CaptureOwner::account(principal), recording_id);
  return {};
}

void RecordingRuntime::forget_status(const CaptureOwner& owner, const std::string& recording_id) {
  std::lock_guard last(last_status_mutex_);
  if (last_status_ && last_status_->first.matches(owner) &&
      last_status_->second.recording_id == recording_id)
    last_status_.reset();
}

std::expected<void, RecordingError> RecordingRuntime::recover_on_startup() {
  const RecordingError unavailable = RecordingErrorKind::Unavailable;
  const RecordingError cleanup_unavailable = RecordingErrorKind::CleanupUnavailable;

  // Phase 1: remove deletion leftovers and note every recording directory. Any failure ends the
  // pass before a recording is touched.
  UniqueFd recordings = open_directory_without_links(recordings_root());
  if (!recordings.valid()) {
    if (errno == ENOENT) return {};  // nothing was ever recorded: nothing is made either
    return std::unexpected(unavailable);
  }
  auto owners = directory_entries(recordings.get());
  if (!owners) return std::unexpected(unavailable);
  std::vector<std::pair<std::string, std::string>> noted;
  for (const std::string& owner_name : *owners) {
    if (!canonical_uuid(owner_name)) continue;
    auto directory = is_directory_entry(recordings.get(), owner_name);
    if (!directory) return std::unexpected(unavailable);
    if (!*directory) continue;
    UniqueFd owner(::openat(recordings.get(), owner_name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!owner.valid()) return std::unexpected(unavailable);
    auto children = directory_entries(owner.get());
    if (!children) return std::unexpected(unavailable);
    for (const std::string& child : *children) {
      const bool leftover = is_deletion_name(child);
      if (!leftover && !canonical_uuid(child)) continue;
      auto child_directory = is_directory_entry(owner.get(), child);
      if (!child_directory) return std::unexpected(unavailable);
      if (!*child_directory) continue;
      if (!leftover) {
        noted.emplace_back(owner_name, child);
        continue;
      }
      if (remove_tree_(owner.get(), child) != 0) return std::unexpected(cleanup_unavailable);
      if (!fsync_retrying(owner.get())) return std::unexpected(cleanup_unavailable);
    }
  }

  // Phase 2: each recording on its own; a failure leaves only that one as it is.
  for (const auto& [owner_name, recording_name] : noted)
    recover_recording(owner_name, recording_name);
  return {};
}

void RecordingRuntime::recover_recording(const std::string& owner_user_id,
                                         const std::string& recording_id) {
  auto lease = operation_locks_.acquire(recording_id, RecordingOperationKind::Recovery);
  if (!lease) return;
  auto opened = open_recording_directory(recordings_root(), owner_user_id, recording_id);
  if (!opened) return;
  opened->owner.reset();
  auto bytes = RecordingManifestStore::read_manifest(opened->recording);
  if (!bytes) return;
  if (!*bytes) {
    // A create cut off before its first manifest: nothing was recorded, and the directory would
    // keep the id taken. Anything more in it stays, listed as a recording in error.
    if (holds_only_creation_leftovers(opened->recording)) {
      opened->recording.reset();
      (void)finish_cleanup_for_owner(owner_user_id, recording_id);
    }
    return;
  }
  auto stored = decode_stored_manifest(**bytes);
  if (!stored) return;
  const RecordingPrincipal principal = std::visit(
      [](const auto& m) {
        return RecordingPrincipal{m.identity.owner_user_id, m.identity.backend_origin};
      },
      *stored);
  if (recording_id_of(*stored) != recording_id || principal.owner_user_id != owner_user_id) return;
  // Validates the manifest against its files by its schema.
  auto loaded = store_->load_for_account(account_identity(principal), recording_id);
  if (!loaded || !*loaded) return;

  auto intent_bytes =
      read_durable_file(opened->recording, kCleanupFileName, kCleanupFileLabel, kCleanupReadLimit);
  if (!intent_bytes) return;
  opened->recording.reset();
  if (*intent_bytes) {
    auto intent = parse_cleanup_intent(**intent_bytes);
    if (!intent || intent->recording_id != recording_id || intent->owner_user_id != owner_user_id)
      return;
    // Whatever the manifest says: the deletion was decided before the crash.
    (void)finish_cleanup_for_owner(owner_user_id, recording_id);
    return;
  }

  if (const auto* v2 = std::get_if<ManifestV2>(&*stored)) {
    // A stopped account recording, also a finalized one, goes only by an upload or a discard.
    const bool cut_off = v2->capture_state == RecordingState::Recording ||
                         v2->capture_state == RecordingState::Error;
    if (cut_off && every_track_empty(v2->tracks))
      (void)recover_pending_account_recording(*store_, account_identity(principal), recording_id);
    return;
  }
  const Manifest& v1 = std::get<Manifest>(*stored);
  const VerifiedRecordingBinding binding = binding_from_manifest(v1);
  switch (v1.state) {
    case RecordingState::Recording:
    case RecordingState::Error:
      if (!v1.frozen_stopped) (void)recover_pending_recording(*store_, binding, recording_id);
      return;
    case RecordingState::Uploaded: {
      auto proof = store_->has_cleanup_proof(binding, recording_id);
      if (proof && *proof) (void)cleanup_under_lease(binding, recording_id, CleanupKind::Uploaded);
      return;
    }
    case RecordingState::Stopped:
    case RecordingState::Uploading:
      return;
  }
}

std::string recovery_failure_line(const RecordingError& error) {
  return "Quarn recording recovery could not complete: " + message(error);
}

void recover_on_startup_reporting(RecordingRuntime& runtime, std::FILE* err) {
  if (auto recovered = runtime.recover_on_startup(); !recovered)
    std::fprintf(err, "%s\n", recovery_failure_line(recovered.error()).c_str());
}

}  // namespace quarn::recording
