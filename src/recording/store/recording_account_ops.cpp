// The store's operations on account recordings (schema-2 manifests): creation with a generated
// title, loading and listing, the capture phase and the upload bookkeeping.

#include <algorithm>

#include "common/channel.h"
#include "common/fd.h"
#include "common/ids.h"
#include "recording/store/recording_store.h"
#include "recording/store/recording_track_progress.h"

namespace quarn::recording {
namespace {

std::expected<void, ManifestError> check_identity(const AccountRecordingIdentity& identity) {
  if (auto ok = validate_uuid(identity.owner_user_id); !ok) return ok;
  if (identity.backend_origin != service_origin(Channel::Production))
    return std::unexpected(ManifestError::Invalid);
  return {};
}

std::expected<void, ManifestError> check_identity_and_id(const AccountRecordingIdentity& identity,
                                                         std::string_view recording_id) {
  if (auto ok = check_identity(identity); !ok) return ok;
  return validate_uuid(recording_id);
}

// A validated manifest with the directory it was validated against; later writes of the same
// operation go into that directory.
struct Loaded {
  StoredManifest manifest;
  DirectoryHandle directory;
};

struct LoadedV2 {
  ManifestV2 manifest;
  DirectoryHandle directory;
};

std::expected<std::optional<Loaded>, ManifestError> load_account(
    const RecordingManifestStore& store, const AccountRecordingIdentity& identity,
    std::string_view recording_id) {
  if (auto ok = check_identity_and_id(identity, recording_id); !ok)
    return std::unexpected(ok.error());
  auto directory = store.recording_directory(identity.owner_user_id, recording_id);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return std::nullopt;
  auto bytes = RecordingManifestStore::read_manifest(**directory);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto stored = decode_stored_manifest(**bytes);
  if (!stored) return std::unexpected(stored.error());
  if (const auto* v2 = std::get_if<ManifestV2>(&*stored)) {
    if (auto ok = validate_account_manifest(*v2, identity, recording_id, **directory); !ok)
      return std::unexpected(ok.error());
  } else {
    // A workspace recording of the same owner on the production service belongs to the account.
    const Manifest& v1 = std::get<Manifest>(*stored);
    if (v1.identity.owner_user_id != identity.owner_user_id ||
        v1.identity.backend_origin != identity.backend_origin)
      return std::unexpected(ManifestError::Invalid);
    if (auto ok = validate_manifest(v1, v1.identity, recording_id, **directory); !ok)
      return std::unexpected(ok.error());
  }
  return Loaded{std::move(*stored), std::move(**directory)};
}

std::expected<LoadedV2, ManifestError> load_existing_v2(const RecordingManifestStore& store,
                                                        const AccountRecordingIdentity& identity,
                                                        std::string_view recording_id) {
  auto loaded = load_account(store, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(ManifestError::Invalid);
  auto* v2 = std::get_if<ManifestV2>(&(*loaded)->manifest);
  if (v2 == nullptr) return std::unexpected(ManifestError::Invalid);
  return LoadedV2{std::move(*v2), std::move((*loaded)->directory)};
}

std::expected<ManifestV2, ManifestError> validate_and_write(
    const ManifestV2& manifest, const AccountRecordingIdentity& identity,
    const DirectoryHandle& directory) {
  if (auto ok = validate_account_manifest(manifest, identity, manifest.recording_id, directory);
      !ok)
    return std::unexpected(ok.error());
  auto bytes = encode_manifest(manifest);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = RecordingManifestStore::write_manifest(directory, *bytes); !ok)
    return std::unexpected(ok.error());
  return manifest;
}

// The save rules of the capture phase between the stored manifest and the next one.
std::expected<void, ManifestError> check_account_save_rules(const ManifestV2& stored,
                                                            const ManifestV2& next) {
  if (next.schema_version != stored.schema_version || next.recording_id != stored.recording_id ||
      next.identity.owner_user_id != stored.identity.owner_user_id ||
      next.identity.backend_origin != stored.identity.backend_origin ||
      next.started_at != stored.started_at || next.generated_title != stored.generated_title ||
      next.upload_intent != stored.upload_intent || next.frozen_stopped != stored.frozen_stopped ||
      next.stable_finalize != stored.stable_finalize ||
      next.finalize_response != stored.finalize_response ||
      next.tracks.size() != stored.tracks.size())
    return std::unexpected(ManifestError::Invalid);
  // Frozen tracks (the mic track holds its final size) no longer change.
  if (!stored.tracks.empty() && stored.tracks[0].bytes != 0 && next.tracks != stored.tracks)
    return std::unexpected(ManifestError::Invalid);
  switch (stored.capture_state) {
    case RecordingState::Recording:
      if (next.capture_state != RecordingState::Recording &&
          next.capture_state != RecordingState::Stopped &&
          next.capture_state != RecordingState::Error)
        return std::unexpected(ManifestError::Invalid);
      break;
    case RecordingState::Error:
      if (next.capture_state != RecordingState::Error)
        return std::unexpected(ManifestError::Invalid);
      break;
    default:
      return std::unexpected(ManifestError::Invalid);
  }
  return {};
}

std::expected<ManifestV2, ManifestError> save_over(const LoadedV2& stored, const ManifestV2& next,
                                                   const AccountRecordingIdentity& identity) {
  if (auto ok = check_account_save_rules(stored.manifest, next); !ok)
    return std::unexpected(ok.error());
  return validate_and_write(next, identity, stored.directory);
}

UploadIntent intent_for(const UploadTarget& target) {
  return UploadIntent{target.workspace_id, target.parent_id, target.title, true};
}

// Sets the intent and a stop record made from it.
void fix_target(ManifestV2& manifest, const UploadTarget& target) {
  manifest.upload_intent = intent_for(target);
  manifest.frozen_stopped = derive_frozen(manifest.recording_id, target.workspace_id,
                                          target.parent_id, target.title, manifest.tracks);
}

}  // namespace

const std::string& recording_id_of(const StoredManifest& manifest) {
  return std::visit([](const auto& m) -> const std::string& { return m.recording_id; }, manifest);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::create_account_with_title_context(
    const AccountRecordingIdentity& identity, std::string_view recording_id,
    std::string_view started_at, const RecordingTitleContext& context) const {
  if (auto ok = check_identity_and_id(identity, recording_id); !ok)
    return std::unexpected(ok.error());
  auto title = generated_title(started_at, context);
  if (!title) return std::unexpected(title.error());

  ManifestV2 manifest;
  manifest.schema_version = 2;
  manifest.recording_id = std::string(recording_id);
  manifest.identity = identity;
  manifest.started_at = std::string(started_at);
  manifest.generated_title = std::move(*title);
  const auto tracks = initial_tracks();
  manifest.tracks.assign(tracks.begin(), tracks.end());
  manifest.capture_state = RecordingState::Recording;
  // Encoded before anything is made, so text that cannot be written leaves no directory.
  auto bytes = encode_manifest(manifest);
  if (!bytes) return std::unexpected(bytes.error());

  if (auto ok = create_recording_files(identity.owner_user_id, recording_id, *bytes); !ok)
    return std::unexpected(ok.error());
  return manifest;
}

std::expected<std::optional<StoredManifest>, ManifestError>
RecordingManifestStore::load_for_account(const AccountRecordingIdentity& identity,
                                         std::string_view recording_id) const {
  auto loaded = load_account(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::nullopt;
  return std::move((*loaded)->manifest);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::load_v2(
    const AccountRecordingIdentity& identity, std::string_view recording_id) const {
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->manifest);
}

std::expected<RecordingOperationDirectory, ManifestError>
RecordingManifestStore::operation_directory_for_account(const AccountRecordingIdentity& identity,
                                                        std::string_view recording_id) const {
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  return RecordingOperationDirectory{std::move(loaded->directory)};
}

std::expected<PendingAccountRecordings, ManifestError>
RecordingManifestStore::list_pending_for_account_excluding(
    const AccountRecordingIdentity& identity,
    const std::optional<std::string>& excluded_recording_id) const {
  if (auto ok = check_identity(identity); !ok) return std::unexpected(ok.error());
  if (excluded_recording_id) {
    if (auto ok = validate_uuid(*excluded_recording_id); !ok) return std::unexpected(ok.error());
  }
  PendingAccountRecordings pending;
  auto owner = open_child_directory(recordings_, identity.owner_user_id);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return pending;
  auto entries = list_directory_entries(**owner);
  if (!entries) return std::unexpected(ManifestError::Unavailable);

  for (const DirectoryEntry& entry : *entries) {
    // Links, deletions in progress (".deleted-...") and other names are not recordings.
    if (entry.symbolic_link || !is_canonical_uuid(entry.name)) continue;
    if (excluded_recording_id && entry.name == *excluded_recording_id) continue;
    auto loaded = load_account(*this, identity, entry.name);
    if (loaded) {
      if (*loaded) {
        pending.manifests.push_back(std::move((*loaded)->manifest));
      } else if (auto directory = open_child_directory(**owner, entry.name);
                 directory && *directory) {
        // A recording directory without a manifest; one that vanished meanwhile is skipped.
        pending.issues.push_back({entry.name, ManifestError::Invalid});
      }
      continue;
    }
    if (entry_names_account_owner(**owner, entry.name, identity.owner_user_id))
      pending.issues.push_back({entry.name, loaded.error()});
  }

  std::stable_sort(pending.manifests.begin(), pending.manifests.end(),
                   [](const StoredManifest& a, const StoredManifest& b) {
                     return recording_id_of(a) < recording_id_of(b);
                   });
  std::stable_sort(pending.issues.begin(), pending.issues.end(),
                   [](const PendingRecordingIssue& a, const PendingRecordingIssue& b) {
                     return a.recording_id < b.recording_id;
                   });
  return pending;
}

bool RecordingManifestStore::entry_names_account_owner(const DirectoryHandle& owner_directory,
                                                       std::string_view name,
                                                       std::string_view owner_user_id) {
  auto directory = open_child_directory(owner_directory, name);
  if (!directory || !*directory) return false;
  auto bytes = read_manifest(**directory);
  if (!bytes || !*bytes) return false;
  json::ReadOptions options;
  options.last_wins_everywhere = true;
  auto document = parse_record_text(**bytes, options);
  if (!document || !document->is_object()) return false;
  auto version = document->find("schema_version");
  if (version == document->end()) return false;
  const auto number = json::as_uint64(*version);
  if (!number || (*number != 1 && *number != 2)) return false;
  auto identity = document->find("identity");
  if (identity == document->end() || !identity->is_object()) return false;
  auto owner = identity->find("owner_user_id");
  auto origin = identity->find("backend_origin");
  return owner != identity->end() && owner->is_string() &&
         owner->get_ref<const std::string&>() == owner_user_id && origin != identity->end() &&
         origin->is_string() &&
         origin->get_ref<const std::string&>() == service_origin(Channel::Production);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::save_account(
    const AccountRecordingIdentity& identity, const ManifestV2& manifest) const {
  auto stored = load_existing_v2(*this, identity, manifest.recording_id);
  if (!stored) return std::unexpected(stored.error());
  return save_over(*stored, manifest, identity);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::commit_recording_progress_account(
    const AccountRecordingIdentity& identity, std::string_view recording_id,
    const TrackCheckpoints& checkpoints) const {
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  ManifestV2 manifest = loaded->manifest;
  if (manifest.capture_state != RecordingState::Recording)
    return std::unexpected(ManifestError::Invalid);
  auto ordered = agreeing_checkpoints(checkpoints);
  if (!ordered) return std::unexpected(ordered.error());
  auto changed = take_committed_progress(manifest.tracks, *ordered, loaded->directory);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return manifest;
  return save_over(*loaded, manifest, identity);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::freeze_account(
    const AccountRecordingIdentity& identity, std::string_view recording_id,
    const TrackCheckpoints& checkpoints, const std::optional<std::string>& error_text) const {
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  ManifestV2 manifest = loaded->manifest;
  const bool may_freeze = manifest.capture_state == RecordingState::Recording ||
                          (manifest.capture_state == RecordingState::Error && error_text);
  if (!may_freeze) return std::unexpected(ManifestError::Invalid);
  for (const TrackManifest& track : manifest.tracks) {
    if (track.bytes != 0) return std::unexpected(ManifestError::Invalid);
  }
  auto ordered = agreeing_checkpoints(checkpoints);
  if (!ordered) return std::unexpected(ordered.error());
  if (auto taken = take_final_progress(manifest.tracks, *ordered); !taken)
    return std::unexpected(taken.error());
  manifest.capture_state = error_text ? RecordingState::Error : RecordingState::Stopped;
  manifest.last_error = error_text;
  return save_over(*loaded, manifest, identity);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::record_error_account(
    const AccountRecordingIdentity& identity, std::string_view recording_id,
    std::string_view text) const {
  if (text.empty() || text.size() > kMaxErrorTextBytes)
    return std::unexpected(ManifestError::Invalid);
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  ManifestV2 manifest = loaded->manifest;
  if (manifest.capture_state != RecordingState::Recording)
    return std::unexpected(ManifestError::Invalid);
  manifest.capture_state = RecordingState::Error;
  manifest.last_error = std::string(text);
  return save_over(*loaded, manifest, identity);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::write_account_upload(
    const AccountRecordingIdentity& identity, const ManifestV2& manifest) const {
  // The names come from the caller's manifest and open directories: checked before use.
  if (auto ok = check_identity_and_id(identity, manifest.recording_id); !ok)
    return std::unexpected(ok.error());
  auto directory = recording_directory(identity.owner_user_id, manifest.recording_id);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return std::unexpected(ManifestError::Invalid);
  return validate_and_write(manifest, identity, **directory);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::prepare_upload_intent(
    const AccountRecordingIdentity& identity, std::string_view recording_id,
    const UploadTarget& target) const {
  if (auto ok = validate_upload_target(target); !ok) return std::unexpected(ok.error());
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  ManifestV2 manifest = loaded->manifest;
  if (manifest.capture_state != RecordingState::Stopped)
    return std::unexpected(ManifestError::Invalid);
  if (manifest.upload_intent) {
    const UploadIntent& intent = *manifest.upload_intent;
    if (intent.workspace_id == target.workspace_id && intent.parent_id == target.parent_id &&
        intent.title == target.title)
      return manifest;
    return std::unexpected(ManifestError::Invalid);
  }
  fix_target(manifest, target);
  return validate_and_write(manifest, identity, loaded->directory);
}

std::expected<ManifestV2, ManifestError>
RecordingManifestStore::replace_upload_intent_after_not_found(
    const AccountRecordingIdentity& identity, std::string_view recording_id,
    const UploadTarget& target) const {
  if (auto ok = validate_upload_target(target); !ok) return std::unexpected(ok.error());
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  ManifestV2 manifest = loaded->manifest;
  if (!manifest.upload_intent || manifest.stable_finalize || manifest.finalize_response)
    return std::unexpected(ManifestError::Invalid);
  for (const TrackManifest& track : manifest.tracks) {
    if (track.server_path || track.server_present) return std::unexpected(ManifestError::Invalid);
  }
  fix_target(manifest, target);
  return validate_and_write(manifest, identity, loaded->directory);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::record_signed_tracks_account(
    const AccountRecordingIdentity& identity, std::string_view recording_id,
    const SignedTrackStatuses& statuses) const {
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  ManifestV2 manifest = loaded->manifest;
  if (!manifest.upload_intent || manifest.finalize_response)
    return std::unexpected(ManifestError::Invalid);
  auto ordered = ordered_statuses(statuses);
  if (!ordered) return std::unexpected(ordered.error());
  if (manifest.tracks.size() != ordered->size()) return std::unexpected(ManifestError::Invalid);

  for (std::size_t i = 0; i < ordered->size(); ++i) {
    const SignedTrackStatus& status = (*ordered)[i];
    TrackManifest& track = manifest.tracks[i];
    const std::string path =
        canonical_server_path(identity.owner_user_id, manifest.recording_id, track.kind);
    if (status.path != path) return std::unexpected(ManifestError::Invalid);
    if (track.server_path && *track.server_path != path)
      return std::unexpected(ManifestError::Invalid);
    track.server_path = path;
    track.server_present = status.present;
  }
  if (!manifest.frozen_stopped) return std::unexpected(ManifestError::Invalid);
  const FrozenStoppedManifest& frozen = *manifest.frozen_stopped;
  StableFinalizeManifest stable{
      manifest.recording_id, frozen.workspace_id, frozen.parent_id, frozen.title, {}};
  for (const TrackManifest& track : manifest.tracks) {
    stable.tracks.push_back(FinalizeTrack{track.kind, track.server_path.value_or(std::string()),
                                          track.duration_ms, track.bytes});
  }
  manifest.stable_finalize = std::move(stable);
  return validate_and_write(manifest, identity, loaded->directory);
}

std::expected<ManifestV2, ManifestError> RecordingManifestStore::record_finalize_response_account(
    const AccountRecordingIdentity& identity, std::string_view recording_id,
    const FinalizeResponse& response) const {
  if (auto ok = validate_finalize_response(response, identity.owner_user_id, recording_id); !ok)
    return std::unexpected(ok.error());
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  ManifestV2 manifest = loaded->manifest;
  if (!manifest.stable_finalize) return std::unexpected(ManifestError::Invalid);
  if (manifest.finalize_response && *manifest.finalize_response != response)
    return std::unexpected(ManifestError::Invalid);
  manifest.finalize_response = response;
  auto written = validate_and_write(manifest, identity, loaded->directory);
  if (!written) return std::unexpected(written.error());
  // The manifest holds the reply even if the marker fails; the same reply again writes it.
  if (auto ok = write_uploaded_marker_at(loaded->directory, response); !ok)
    return std::unexpected(ok.error());
  return written;
}

std::expected<bool, ManifestError> RecordingManifestStore::has_cleanup_proof_account(
    const AccountRecordingIdentity& identity, std::string_view recording_id) const {
  auto loaded = load_existing_v2(*this, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->manifest.finalize_response) return false;
  return uploaded_marker_matches(loaded->directory, *loaded->manifest.finalize_response);
}

}  // namespace quarn::recording
