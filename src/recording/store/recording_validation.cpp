#include "recording/store/recording_validation.h"

#include <algorithm>
#include <limits>

#include "common/channel.h"
#include "common/unicode.h"
#include "recording/store/recording_store.h"

namespace quarn::recording {
namespace {

// floor(samples * 1000 / 16000), or nullopt when the product leaves 64 bits.
std::optional<std::uint64_t> duration_from_samples(std::uint64_t samples) {
  if (samples > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
  return samples * 1000 / kSamplesPerSecond16k;
}

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

// The values a track holds once the recording is frozen: file size, bytes and Ogg bytes agree,
// and the duration follows from the samples.
bool final_track_values(std::uint64_t size, const TrackManifest& track) {
  if (size != track.bytes || track.bytes != track.committed_ogg_bytes) return false;
  if (track.committed_samples_16k < 1) return false;
  auto duration = duration_from_samples(track.committed_samples_16k);
  if (!duration || *duration != track.duration_ms) return false;
  return in_range(size, 1, kMaxTrackBytes) &&
         in_range(track.duration_ms, 1, kMaxRecordingDurationMs);
}

// The values a track holds while recording: only the committed counts move.
bool live_track_values(const TrackManifest& track) {
  return track.duration_ms == 0 && track.bytes == 0 &&
         track.committed_samples_16k <= kMaxCommittedSamples16k &&
         track.committed_ogg_bytes <= kMaxTrackBytes &&
         (track.committed_samples_16k == 0) == (track.committed_ogg_bytes == 0);
}

bool expected_track_layout(const std::vector<TrackManifest>& tracks) {
  return tracks.size() == 2 && tracks[0].kind == TrackKind::Mic && tracks[0].file == "mic.ogg" &&
         tracks[1].kind == TrackKind::System && tracks[1].file == "system.ogg";
}

// The size of a track file, opened without following links or blocking. A file that cannot be
// opened or is not regular is Invalid; a status that cannot be read is Unavailable.
std::expected<std::uint64_t, ManifestError> track_file_size(
    const std::shared_ptr<const OpenDirectory>& directory, TrackKind kind) {
  RecordingOperationDirectory tracks{directory};
  auto file = tracks.open_track(kind, TrackAccess::ReadOnly);
  if (!file) return std::unexpected(file.error());
  return regular_file_length(*file);
}

std::optional<StableFinalizeManifest> derive_stable(const FrozenStoppedManifest& frozen,
                                                    const std::vector<TrackManifest>& tracks) {
  StableFinalizeManifest stable{
      frozen.recording_id, frozen.workspace_id, frozen.parent_id, frozen.title, {}};
  for (const auto& track : tracks) {
    if (!track.server_path) return std::nullopt;
    stable.tracks.push_back(
        FinalizeTrack{track.kind, *track.server_path, track.duration_ms, track.bytes});
  }
  return stable;
}

bool any_server_path(const std::vector<TrackManifest>& tracks) {
  for (const auto& track : tracks) {
    if (track.server_path) return true;
  }
  return false;
}

// The shape each state requires of the optional records.
bool state_matches_shape(const Manifest& m) {
  const bool frozen = m.frozen_stopped.has_value();
  const bool stable = m.stable_finalize.has_value();
  const bool response = m.finalize_response.has_value();
  switch (m.state) {
    case RecordingState::Recording:
      return !frozen && !stable && !response && !any_server_path(m.tracks);
    case RecordingState::Stopped:
      return frozen && !stable && !response && !any_server_path(m.tracks);
    case RecordingState::Uploading:
      return frozen && !response;
    case RecordingState::Uploaded:
      return frozen && stable && response &&
             validate_finalize_response(*m.finalize_response, m.identity.owner_user_id,
                                        m.recording_id)
                 .has_value();
    case RecordingState::Error:
      return !response;
  }
  return false;
}

}  // namespace

std::expected<void, ManifestError> validate_manifest(
    const Manifest& m, const LocalRecordingIdentity& identity, std::string_view recording_id,
    const std::shared_ptr<const OpenDirectory>& directory) {
  // 1-5: the document's own fields.
  if (m.schema_version != 1 || m.recording_id != recording_id)
    return std::unexpected(ManifestError::Invalid);
  if (!same_recording_principal(m.identity, identity) ||
      !valid_persisted_identity_shape_for_owner(m.identity, identity.owner_user_id) ||
      m.identity.backend_origin != service_origin(Channel::Production))
    return std::unexpected(ManifestError::Invalid);
  if (m.started_at.empty() || m.title.empty()) return std::unexpected(ManifestError::Invalid);
  if (!expected_track_layout(m.tracks)) return std::unexpected(ManifestError::Invalid);
  if (m.parent_id && !validate_uuid(*m.parent_id)) return std::unexpected(ManifestError::Invalid);

  // 6: the tracks against their files.
  const bool frozen = m.frozen_stopped.has_value();
  for (const auto& track : m.tracks) {
    auto size = track_file_size(directory, track.kind);
    if (!size) return std::unexpected(ManifestError::Invalid);
    if (*size < track.bytes || *size < track.committed_ogg_bytes)
      return std::unexpected(ManifestError::Invalid);
    if (frozen && !final_track_values(*size, track)) return std::unexpected(ManifestError::Invalid);
    if (track.server_path &&
        *track.server_path !=
            canonical_server_path(m.identity.owner_user_id, m.recording_id, track.kind))
      return std::unexpected(ManifestError::Invalid);
  }

  // 7: while recording only the committed counts move, in step on both tracks.
  if (!frozen) {
    for (const auto& track : m.tracks) {
      if (!live_track_values(track)) return std::unexpected(ManifestError::Invalid);
    }
    if (m.tracks[0].committed_samples_16k != m.tracks[1].committed_samples_16k)
      return std::unexpected(ManifestError::Invalid);
  }

  // 8, 9: the stop and finalize records are exactly what the manifest implies.
  if (!frozen) {
    if (m.stable_finalize) return std::unexpected(ManifestError::Invalid);
  } else if (*m.frozen_stopped != derive_frozen(m.recording_id, m.identity.workspace_id,
                                                m.parent_id, m.title, m.tracks)) {
    return std::unexpected(ManifestError::Invalid);
  }
  if (m.stable_finalize) {
    auto derived = derive_stable(*m.frozen_stopped, m.tracks);
    if (!derived || *derived != *m.stable_finalize) return std::unexpected(ManifestError::Invalid);
  }

  // 10
  if (!state_matches_shape(m)) return std::unexpected(ManifestError::Invalid);
  return {};
}

std::expected<void, ManifestError> validate_account_manifest(
    const ManifestV2& m, const AccountRecordingIdentity& identity, std::string_view recording_id,
    const std::shared_ptr<const OpenDirectory>& directory) {
  // 1-4
  if (m.schema_version != 2 || m.recording_id != recording_id ||
      m.identity.owner_user_id != identity.owner_user_id ||
      m.identity.backend_origin != identity.backend_origin)
    return std::unexpected(ManifestError::Invalid);
  if (m.started_at.empty() || m.generated_title.empty())
    return std::unexpected(ManifestError::Invalid);
  if (!expected_track_layout(m.tracks)) return std::unexpected(ManifestError::Invalid);
  const RecordingState capture = m.capture_state;
  if (capture != RecordingState::Recording && capture != RecordingState::Stopped &&
      capture != RecordingState::Error)
    return std::unexpected(ManifestError::Invalid);

  // 5: the shape is read from the tracks' bytes.
  const bool live = m.tracks[0].bytes == 0 && m.tracks[1].bytes == 0;
  if (m.tracks[0].bytes == 0 && m.tracks[1].bytes != 0)
    return std::unexpected(ManifestError::Invalid);
  if (live && capture == RecordingState::Stopped) return std::unexpected(ManifestError::Invalid);
  if (!live && capture == RecordingState::Recording) return std::unexpected(ManifestError::Invalid);

  // 6, 7
  if (capture == RecordingState::Error && !m.last_error)
    return std::unexpected(ManifestError::Invalid);
  if (m.tracks[0].committed_samples_16k != m.tracks[1].committed_samples_16k)
    return std::unexpected(ManifestError::Invalid);
  if (!m.upload_intent) {
    for (const auto& track : m.tracks) {
      if (track.server_path || track.server_present) return std::unexpected(ManifestError::Invalid);
    }
  }

  // 8, 9: the tracks against their files.
  for (const auto& track : m.tracks) {
    auto size = track_file_size(directory, track.kind);
    if (!size) return std::unexpected(size.error());
    if (live) {
      if (*size < track.committed_ogg_bytes || !live_track_values(track))
        return std::unexpected(ManifestError::Invalid);
    } else if (!final_track_values(*size, track)) {
      return std::unexpected(ManifestError::Invalid);
    }
  }
  if (live && m.upload_intent) return std::unexpected(ManifestError::Invalid);
  if (!live && m.tracks[0].duration_ms != m.tracks[1].duration_ms)
    return std::unexpected(ManifestError::Invalid);

  // 10
  if (!m.upload_intent) {
    if (m.frozen_stopped || m.stable_finalize || m.finalize_response)
      return std::unexpected(ManifestError::Invalid);
    return {};
  }

  // 11: a chosen target freezes the recording for upload, which then follows the workspace rules.
  const UploadIntent& intent = *m.upload_intent;
  if (intent.title.empty()) return std::unexpected(ManifestError::Invalid);
  if (auto ok = validate_uuid(intent.workspace_id); !ok) return ok;
  if (intent.parent_id) {
    if (auto ok = validate_uuid(*intent.parent_id); !ok) return ok;
  }
  if (auto ok = validate_upload_target({intent.workspace_id, intent.title, intent.parent_id}); !ok)
    return ok;
  if (!intent.locked) return std::unexpected(ManifestError::Invalid);
  if (!m.frozen_stopped ||
      *m.frozen_stopped != derive_frozen(m.recording_id, intent.workspace_id, intent.parent_id,
                                         intent.title, m.tracks))
    return std::unexpected(ManifestError::Invalid);
  auto view = m.upload_manifest();
  if (!view) return std::unexpected(view.error());
  return validate_manifest(*view, view->identity, recording_id, directory);
}

bool valid_transition(const Manifest& stored, const Manifest& next) {
  using S = RecordingState;
  const S from = stored.state;
  const S to = next.state;
  switch (from) {
    case S::Recording:
      return to == S::Stopped || to == S::Error;
    case S::Stopped:
      return to == S::Uploading;
    case S::Uploading:
      return to == S::Uploading || to == S::Uploaded || to == S::Error;
    case S::Uploaded:
      return false;
    case S::Error:
      if (to == S::Uploading) return true;
      // Only the freeze of a recording that failed while capturing.
      return to == S::Error && !stored.frozen_stopped && next.frozen_stopped &&
             stored.last_error == next.last_error;
  }
  return false;
}

std::optional<TrackCheckpoints> ordered_checkpoints(const TrackCheckpoints& checkpoints) {
  const auto& [a, b] = checkpoints;
  if (a.kind == b.kind) return std::nullopt;
  for (const auto& c : checkpoints) {
    if (c.committed_samples_16k < 1) return std::nullopt;
    auto duration = duration_from_samples(c.committed_samples_16k);
    if (!duration || c.bytes != c.committed_ogg_bytes ||
        !in_range(c.duration_ms, 1, kMaxRecordingDurationMs) ||
        !in_range(c.bytes, 1, kMaxTrackBytes) || c.duration_ms != *duration)
      return std::nullopt;
  }
  if (a.kind == TrackKind::Mic) return checkpoints;
  return TrackCheckpoints{b, a};
}

FrozenStoppedManifest derive_frozen(const std::string& recording_id,
                                    const std::string& workspace_id,
                                    const std::optional<std::string>& parent_id,
                                    const std::string& title,
                                    const std::vector<TrackManifest>& tracks) {
  FrozenStoppedManifest frozen{recording_id, workspace_id, parent_id, title, {}};
  for (const auto& track : tracks)
    frozen.tracks.push_back(StoppedTrack{track.kind, track.duration_ms, track.bytes});
  return frozen;
}

std::expected<TrackCheckpoints, ManifestError> agreeing_checkpoints(
    const TrackCheckpoints& checkpoints) {
  auto ordered = ordered_checkpoints(checkpoints);
  if (!ordered) return std::unexpected(ManifestError::Invalid);
  const auto& [mic, system] = *ordered;
  if (mic.committed_samples_16k != system.committed_samples_16k ||
      mic.duration_ms != system.duration_ms)
    return std::unexpected(ManifestError::Invalid);
  return *ordered;
}

bool checkpoint_not_behind(const TrackManifest& track, const TrackCheckpoint& checkpoint) {
  return checkpoint.committed_samples_16k >= track.committed_samples_16k &&
         checkpoint.committed_ogg_bytes >= track.committed_ogg_bytes;
}

std::expected<SignedTrackStatuses, ManifestError> ordered_statuses(
    const SignedTrackStatuses& statuses) {
  const auto& [a, b] = statuses;
  if (a.kind == b.kind) return std::unexpected(ManifestError::Invalid);
  if (a.kind == TrackKind::Mic) return statuses;
  return SignedTrackStatuses{b, a};
}

std::string canonical_server_path(std::string_view owner_user_id, std::string_view recording_id,
                                  TrackKind kind) {
  std::string path = "recordings/";
  path.append(owner_user_id).append("/").append(recording_id).append("/");
  path.append(track_file_name(kind));
  return path;
}

std::expected<void, ManifestError> validate_finalize_response(const FinalizeResponse& response,
                                                              std::string_view owner_user_id,
                                                              std::string_view recording_id) {
  if (response.recording_id != recording_id) return std::unexpected(ManifestError::Invalid);
  if (response.path != canonical_server_path(owner_user_id, recording_id, TrackKind::Mic))
    return std::unexpected(ManifestError::Invalid);
  for (const std::string* id : {&response.recording_id, &response.resource_id, &response.file_id}) {
    if (auto ok = validate_uuid(*id); !ok) return ok;
  }
  return {};
}

std::expected<void, ManifestError> validate_upload_target(const UploadTarget& target) {
  if (auto ok = validate_uuid(target.workspace_id); !ok) return ok;
  if (target.parent_id) {
    if (auto ok = validate_uuid(*target.parent_id); !ok) return ok;
  }
  // Decoded once: white space at either end (or only white space), UTF-16 length and NUL.
  const std::string_view title = target.title;
  std::size_t utf16_units = 0;
  bool first_is_space = false;
  bool last_is_space = false;
  bool has_nul = false;
  for (std::size_t at = 0; at < title.size();) {
    const bool first = at == 0;
    auto cp = unicode::decode_next(title, at);
    if (!cp) return std::unexpected(ManifestError::Invalid);  // not text
    const bool space = unicode::is_white_space(*cp);
    if (first) first_is_space = space;
    last_is_space = space;
    utf16_units += *cp >= 0x10000 ? 2 : 1;
    has_nul = has_nul || *cp == 0;
  }
  if (title.empty() || first_is_space || last_is_space)
    return std::unexpected(ManifestError::Invalid);
  if (utf16_units > kMaxUploadTitleUtf16) return std::unexpected(ManifestError::Invalid);
  if (has_nul) return std::unexpected(ManifestError::Invalid);
  return {};
}

std::array<TrackManifest, 2> initial_tracks() {
  return {initial_track(TrackKind::Mic), initial_track(TrackKind::System)};
}

std::expected<void, ManifestError> check_save_rules(const Manifest& stored, const Manifest& next,
                                                    const LocalRecordingIdentity& identity) {
  // 1-3: fixed at creation.
  if (next.schema_version != stored.schema_version || next.recording_id != stored.recording_id)
    return std::unexpected(ManifestError::Invalid);
  if (!same_recording_principal(next.identity, identity) || next.identity != stored.identity)
    return std::unexpected(ManifestError::Invalid);
  if (next.started_at != stored.started_at) return std::unexpected(ManifestError::Invalid);

  // 4: fixed once frozen, but for what the upload learns about each track.
  if (stored.frozen_stopped) {
    if (next.parent_id != stored.parent_id || next.title != stored.title ||
        next.frozen_stopped != stored.frozen_stopped || next.tracks.size() != stored.tracks.size())
      return std::unexpected(ManifestError::Invalid);
    for (std::size_t i = 0; i < stored.tracks.size(); ++i) {
      const TrackManifest& a = stored.tracks[i];
      const TrackManifest& b = next.tracks[i];
      if (a.kind != b.kind || a.file != b.file || a.duration_ms != b.duration_ms ||
          a.bytes != b.bytes || a.committed_samples_16k != b.committed_samples_16k ||
          a.committed_ogg_bytes != b.committed_ogg_bytes)
        return std::unexpected(ManifestError::Invalid);
    }
  }

  // 5, 6: kept once set.
  if (stored.stable_finalize && next.stable_finalize != stored.stable_finalize)
    return std::unexpected(ManifestError::Invalid);
  if (stored.finalize_response && next.finalize_response != stored.finalize_response)
    return std::unexpected(ManifestError::Invalid);
  const std::size_t common = std::min(stored.tracks.size(), next.tracks.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (stored.tracks[i].server_path && next.tracks[i].server_path != stored.tracks[i].server_path)
      return std::unexpected(ManifestError::Invalid);
  }

  // 7
  if (!valid_transition(stored, next)) return std::unexpected(ManifestError::Invalid);
  return {};
}

}  // namespace quarn::recording
