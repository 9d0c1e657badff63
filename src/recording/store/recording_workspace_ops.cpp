// The store's operations on workspace recordings (schema-1 manifests).

#include <algorithm>

#include "common/fd.h"
#include "common/ids.h"
#include "recording/store/recording_store.h"
#include "recording/store/recording_track_progress.h"

namespace quarn::recording {
namespace {

// A manifest that passed validation, with the directory it was validated against. Later steps
// of the same operation write into this directory, so what is written sits beside the very track
// files that were checked.
struct LoadedV1 {
  Manifest manifest;
  DirectoryHandle directory;
};

std::expected<std::optional<LoadedV1>, ManifestError> load_validated(
    const RecordingManifestStore& store, const LocalRecordingIdentity& identity,
    std::string_view recording_id) {
  if (auto ok = validate_uuid(recording_id); !ok) return std::unexpected(ok.error());
  auto directory = store.recording_directory(identity.owner_user_id, recording_id);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return std::nullopt;
  auto bytes = RecordingManifestStore::read_manifest(**directory);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto manifest = decode_manifest(**bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto ok = validate_manifest(*manifest, identity, recording_id, **directory); !ok)
    return std::unexpected(ok.error());
  return LoadedV1{std::move(*manifest), std::move(**directory)};
}

// As above, with a missing recording refused.
std::expected<LoadedV1, ManifestError> load_existing(const RecordingManifestStore& store,
                                                   const LocalRecordingIdentity& identity,
                                                   std::string_view recording_id) {
  auto loaded = load_validated(store, identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(ManifestError::Invalid);
  return std::move(**loaded);
}

std::expected<Manifest, ManifestError> validate_and_write(const Manifest& manifest,
                                                          const LocalRecordingIdentity& identity,
                                                          const DirectoryHandle& directory) {
  if (auto ok = validate_manifest(manifest, identity, manifest.recording_id, directory); !ok)
    return std::unexpected(ok.error());
  auto bytes = encode_manifest(manifest);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = RecordingManifestStore::write_manifest(directory, *bytes); !ok)
    return std::unexpected(ok.error());
  return manifest;
}

// Replaces `stored` with `next` under the save rules.
std::expected<Manifest, ManifestError> save_over(const LoadedV1& stored, const Manifest& next,
                                                 const LocalRecordingIdentity& identity) {
  if (auto ok = check_save_rules(stored.manifest, next, identity); !ok)
    return std::unexpected(ok.error());
  return validate_and_write(next, identity, stored.directory);
}

}  // namespace

std::expected<std::optional<std::string>, ManifestError> RecordingManifestStore::read_manifest(
    const DirectoryHandle& directory) {
  if (!directory) return std::unexpected(ManifestError::Invalid);
  return read_durable_file(directory, kManifestFileName, kManifestFileLabel, kManifestReadLimit);
}

std::expected<Manifest, ManifestError> RecordingManifestStore::create(
    const VerifiedRecordingBinding& binding, std::string_view recording_id,
    const std::optional<std::string>& parent_id, std::string_view title,
    std::string_view started_at) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  if (auto ok = validate_uuid(recording_id); !ok) return std::unexpected(ok.error());
  if (parent_id) {
    if (auto ok = validate_uuid(*parent_id); !ok) return std::unexpected(ok.error());
  }
  if (title.empty() || started_at.empty()) return std::unexpected(ManifestError::Invalid);

  // The document is complete before anything is made, so input that cannot be written (text that
  // is not UTF-8) leaves no directory behind.
  Manifest manifest;
  manifest.schema_version = 1;
  manifest.recording_id = std::string(recording_id);
  manifest.identity = std::move(*identity);
  manifest.parent_id = parent_id;
  manifest.title = std::string(title);
  manifest.started_at = std::string(started_at);
  manifest.state = RecordingState::Recording;
  const auto tracks = initial_tracks();
  manifest.tracks.assign(tracks.begin(), tracks.end());
  auto bytes = encode_manifest(manifest);
  if (!bytes) return std::unexpected(bytes.error());

  if (auto ok = create_recording_files(manifest.identity.owner_user_id, recording_id, *bytes); !ok)
    return std::unexpected(ok.error());
  return manifest;
}

std::expected<std::optional<Manifest>, ManifestError> RecordingManifestStore::load(
    const VerifiedRecordingBinding& binding, std::string_view recording_id) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto loaded = load_validated(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::nullopt;
  return std::move((*loaded)->manifest);
}

std::expected<Manifest, ManifestError> RecordingManifestStore::save(
    const VerifiedRecordingBinding& binding, const Manifest& manifest) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto stored = load_existing(*this, *identity, manifest.recording_id);
  if (!stored) return std::unexpected(stored.error());
  return save_over(*stored, manifest, *identity);
}

std::expected<Manifest, ManifestError> RecordingManifestStore::commit_recording_progress(
    const VerifiedRecordingBinding& binding, std::string_view recording_id,
    const TrackCheckpoints& checkpoints) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto loaded = load_existing(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  Manifest manifest = loaded->manifest;
  if (manifest.state != RecordingState::Recording) return std::unexpected(ManifestError::Invalid);
  auto ordered = agreeing_checkpoints(checkpoints);
  if (!ordered) return std::unexpected(ordered.error());
  auto changed = take_committed_progress(manifest.tracks, *ordered, loaded->directory);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return manifest;
  return validate_and_write(manifest, *identity, loaded->directory);
}

std::expected<Manifest, ManifestError> RecordingManifestStore::freeze_recording(
    const VerifiedRecordingBinding& binding, std::string_view recording_id,
    const TrackCheckpoints& checkpoints, const std::optional<std::string>& error_text) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto loaded = load_existing(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  Manifest manifest = loaded->manifest;
  const bool may_freeze = manifest.state == RecordingState::Recording ||
                          (manifest.state == RecordingState::Error && error_text);
  if (!may_freeze || manifest.frozen_stopped) return std::unexpected(ManifestError::Invalid);
  auto ordered = agreeing_checkpoints(checkpoints);
  if (!ordered) return std::unexpected(ordered.error());

  if (auto taken = take_final_progress(manifest.tracks, *ordered); !taken)
    return std::unexpected(taken.error());
  FrozenStoppedManifest frozen{manifest.recording_id,
                               manifest.identity.workspace_id,
                               manifest.parent_id,
                               manifest.title,
                               {}};
  for (const TrackManifest& track : manifest.tracks) {
    frozen.tracks.push_back(StoppedTrack{track.kind, track.duration_ms, track.bytes});
  }
  manifest.state = error_text ? RecordingState::Error : RecordingState::Stopped;
  manifest.last_error = error_text;
  manifest.frozen_stopped = std::move(frozen);
  return save_over(*loaded, manifest, *identity);
}

std::expected<Manifest, ManifestError> RecordingManifestStore::record_error(
    const VerifiedRecordingBinding& binding, std::string_view recording_id,
    std::string_view text) const {
  if (text.empty() || text.size() > kMaxErrorTextBytes)
    return std::unexpected(ManifestError::Invalid);
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto loaded = load_existing(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  Manifest manifest = loaded->manifest;
  if (manifest.state != RecordingState::Recording && manifest.state != RecordingState::Uploading)
    return std::unexpected(ManifestError::Invalid);
  manifest.state = RecordingState::Error;
  manifest.last_error = std::string(text);
  return save_over(*loaded, manifest, *identity);
}

std::expected<Manifest, ManifestError> RecordingManifestStore::begin_or_resume_upload(
    const VerifiedRecordingBinding& binding, std::string_view recording_id) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto loaded = load_existing(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  Manifest manifest = loaded->manifest;
  const RecordingState state = manifest.state;
  if (state != RecordingState::Stopped && state != RecordingState::Uploading &&
      !(state == RecordingState::Error && manifest.frozen_stopped))
    return std::unexpected(ManifestError::Invalid);
  manifest.state = RecordingState::Uploading;
  manifest.last_error.reset();
  return save_over(*loaded, manifest, *identity);
}

std::expected<Manifest, ManifestError> RecordingManifestStore::record_signed_tracks(
    const VerifiedRecordingBinding& binding, std::string_view recording_id,
    const SignedTrackStatuses& statuses) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto loaded = load_existing(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  Manifest manifest = loaded->manifest;
  if (manifest.state != RecordingState::Uploading) return std::unexpected(ManifestError::Invalid);
  auto ordered = ordered_statuses(statuses);
  if (!ordered) return std::unexpected(ordered.error());

  for (std::size_t i = 0; i < ordered->size(); ++i) {
    const SignedTrackStatus& status = (*ordered)[i];
    if (status.path !=
        canonical_server_path(manifest.identity.owner_user_id, manifest.recording_id, status.kind))
      return std::unexpected(ManifestError::Invalid);
  }
  for (std::size_t i = 0; i < ordered->size(); ++i) {
    const SignedTrackStatus& status = (*ordered)[i];
    TrackManifest& track = manifest.tracks[i];
    if (track.server_path && *track.server_path != status.path)
      return std::unexpected(ManifestError::Invalid);
    track.server_path = status.path;
    track.server_present = status.present;
  }

  if (!manifest.frozen_stopped) return std::unexpected(ManifestError::Invalid);
  const FrozenStoppedManifest& frozen = *manifest.frozen_stopped;
  if (frozen.tracks.size() != ordered->size()) return std::unexpected(ManifestError::Invalid);
  StableFinalizeManifest stable{
      frozen.recording_id, frozen.workspace_id, frozen.parent_id, frozen.title, {}};
  for (std::size_t i = 0; i < ordered->size(); ++i) {
    stable.tracks.push_back(FinalizeTrack{(*ordered)[i].kind, (*ordered)[i].path,
                                          frozen.tracks[i].duration_ms, frozen.tracks[i].bytes});
  }
  if (manifest.stable_finalize && *manifest.stable_finalize != stable)
    return std::unexpected(ManifestError::Invalid);
  manifest.stable_finalize = std::move(stable);
  return save_over(*loaded, manifest, *identity);
}

std::expected<Manifest, ManifestError> RecordingManifestStore::record_finalize_response(
    const VerifiedRecordingBinding& binding, std::string_view recording_id,
    const FinalizeResponse& response) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  if (auto ok = validate_finalize_response(response, identity->owner_user_id, recording_id); !ok)
    return std::unexpected(ok.error());
  auto loaded = load_existing(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  Manifest manifest = loaded->manifest;

  if (manifest.state == RecordingState::Uploading) {
    if (!manifest.stable_finalize) return std::unexpected(ManifestError::Invalid);
    manifest.state = RecordingState::Uploaded;
    manifest.finalize_response = response;
    auto saved = save_over(*loaded, manifest, *identity);
    if (!saved) return std::unexpected(saved.error());
    // The manifest now says uploaded even if the marker fails; repeating the call writes it.
    if (auto ok = write_uploaded_marker(*saved, response); !ok) return std::unexpected(ok.error());
    return saved;
  }
  if (manifest.state == RecordingState::Uploaded && manifest.finalize_response == response) {
    if (auto ok = write_uploaded_marker(manifest, response); !ok)
      return std::unexpected(ok.error());
    return manifest;
  }
  return std::unexpected(ManifestError::Invalid);
}

std::expected<void, ManifestError> RecordingManifestStore::write_uploaded_marker(
    const Manifest& manifest, const FinalizeResponse& response) const {
  if (manifest.state != RecordingState::Uploaded || manifest.finalize_response != response)
    return std::unexpected(ManifestError::Invalid);
  // The manifest comes from the caller: its names must be recording names before they are used
  // to open directories.
  if (!validate_uuid(manifest.identity.owner_user_id) || !validate_uuid(manifest.recording_id))
    return std::unexpected(ManifestError::Invalid);
  auto directory = recording_directory(manifest.identity.owner_user_id, manifest.recording_id);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return std::unexpected(ManifestError::Invalid);
  return write_uploaded_marker_at(**directory, response);
}

std::expected<bool, ManifestError> RecordingManifestStore::has_cleanup_proof(
    const VerifiedRecordingBinding& binding, std::string_view recording_id) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto loaded = load_validated(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return false;
  const Manifest& manifest = (*loaded)->manifest;
  if (manifest.state != RecordingState::Uploaded || !manifest.finalize_response) return false;

  return uploaded_marker_matches((*loaded)->directory, *manifest.finalize_response);
}

std::expected<RecordingOperationDirectory, ManifestError>
RecordingManifestStore::operation_directory(const VerifiedRecordingBinding& binding,
                                            std::string_view recording_id) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  auto loaded = load_existing(*this, *identity, recording_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!same_recording_principal(loaded->manifest.identity, *identity) ||
      loaded->manifest.recording_id != recording_id)
    return std::unexpected(ManifestError::Invalid);
  return RecordingOperationDirectory{std::move(loaded->directory)};
}

std::expected<PendingRecordings, ManifestError> RecordingManifestStore::list_pending_excluding(
    const VerifiedRecordingBinding& binding,
    const std::optional<std::string>& excluded_recording_id) const {
  auto identity = local_identity(binding);
  if (!identity) return std::unexpected(identity.error());
  if (excluded_recording_id) {
    if (auto ok = validate_uuid(*excluded_recording_id); !ok) return std::unexpected(ok.error());
  }
  PendingRecordings pending;
  auto owner = open_child_directory(recordings_, identity->owner_user_id);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return pending;
  auto entries = list_directory_entries(**owner);
  if (!entries) return std::unexpected(ManifestError::Unavailable);

  for (const DirectoryEntry& entry : *entries) {
    // Leaves out links, deletions in progress (".deleted-...") and the store's other files.
    if (entry.symbolic_link || !is_canonical_uuid(entry.name)) continue;
    if (excluded_recording_id && entry.name == *excluded_recording_id) continue;
    auto loaded = load_validated(*this, *identity, entry.name);
    if (loaded) {
      if (*loaded) {
        pending.manifests.push_back(std::move((*loaded)->manifest));
      } else {
        pending.issues.push_back({entry.name, ManifestError::Invalid});
      }
      continue;
    }
    if (loaded.error() == ManifestError::Invalid &&
        entry_has_other_binding(**owner, entry.name, *identity))
      continue;
    pending.issues.push_back({entry.name, loaded.error()});
  }

  std::stable_sort(
      pending.manifests.begin(), pending.manifests.end(),
      [](const Manifest& a, const Manifest& b) { return a.recording_id < b.recording_id; });
  std::stable_sort(pending.issues.begin(), pending.issues.end(),
                   [](const PendingRecordingIssue& a, const PendingRecordingIssue& b) {
                     return a.recording_id < b.recording_id;
                   });
  return pending;
}

bool RecordingManifestStore::entry_has_other_binding(const DirectoryHandle& owner_directory,
                                                     std::string_view name,
                                                     const LocalRecordingIdentity& identity) {
  auto directory = open_child_directory(owner_directory, name);
  if (!directory || !*directory) return false;
  auto bytes = read_manifest(**directory);
  if (!bytes || !*bytes) return false;

  json::ReadOptions options;
  options.last_wins_everywhere = true;
  auto document = parse_record_text(**bytes, options);
  if (!document || !document->is_object()) return false;
  auto version_member = document->find("schema_version");
  if (version_member == document->end()) return false;
  const auto version = json::as_uint64(*version_member);
  if (!version) return false;

  if (*version == 1) {
    auto identity_member = document->find("identity");
    if (identity_member == document->end()) return false;
    auto stored = from_json<LocalRecordingIdentity>(*identity_member);
    if (!stored || !valid_persisted_identity_shape_for_owner(*stored, identity.owner_user_id))
      return false;
    return !same_recording_principal(*stored, identity);
  }
  if (*version == 2) {
    auto identity_member = document->find("identity");
    if (identity_member == document->end() || !identity_member->is_object()) return false;
    auto owner = identity_member->find("owner_user_id");
    auto origin = identity_member->find("backend_origin");
    if (owner == identity_member->end() || origin == identity_member->end() ||
        !owner->is_string() || !origin->is_string())
      return false;
    const auto& owner_text = owner->get_ref<const std::string&>();
    return owner_text == identity.owner_user_id && is_canonical_uuid(owner_text) &&
           known_desktop_origin(origin->get_ref<const std::string&>());
  }
  return false;
}

}  // namespace quarn::recording
