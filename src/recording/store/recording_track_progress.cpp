#include "recording/store/recording_track_progress.h"

#include <algorithm>

namespace quarn::recording {

std::expected<bool, ManifestError> take_committed_progress(std::vector<TrackManifest>& tracks,
                                                           const TrackCheckpoints& ordered,
                                                           const DirectoryHandle& directory) {
  const std::size_t count = std::min(tracks.size(), ordered.size());
  bool changed = false;
  for (std::size_t i = 0; i < count; ++i) {
    const TrackCheckpoint& checkpoint = ordered[i];
    const TrackManifest& track = tracks[i];
    if (!checkpoint_not_behind(track, checkpoint)) return std::unexpected(ManifestError::Invalid);
    auto length = recording_track_file_len(directory, track.file);
    if (!length) return std::unexpected(length.error());
    if (*length != checkpoint.committed_ogg_bytes) return std::unexpected(ManifestError::Invalid);
    changed = changed || track.committed_samples_16k != checkpoint.committed_samples_16k ||
              track.committed_ogg_bytes != checkpoint.committed_ogg_bytes;
  }
  if (!changed) return false;
  for (std::size_t i = 0; i < count; ++i) {
    tracks[i].committed_samples_16k = ordered[i].committed_samples_16k;
    tracks[i].committed_ogg_bytes = ordered[i].committed_ogg_bytes;
  }
  return true;
}

std::expected<void, ManifestError> take_final_progress(std::vector<TrackManifest>& tracks,
                                                       const TrackCheckpoints& ordered) {
  const std::size_t count = std::min(tracks.size(), ordered.size());
  for (std::size_t i = 0; i < count; ++i) {
    const TrackCheckpoint& checkpoint = ordered[i];
    TrackManifest& track = tracks[i];
    if (!checkpoint_not_behind(track, checkpoint)) return std::unexpected(ManifestError::Invalid);
    track.duration_ms = checkpoint.duration_ms;
    track.bytes = checkpoint.bytes;
    track.committed_samples_16k = checkpoint.committed_samples_16k;
    track.committed_ogg_bytes = checkpoint.committed_ogg_bytes;
  }
  return {};
}

}  // namespace quarn::recording
