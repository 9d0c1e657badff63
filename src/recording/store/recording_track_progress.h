// The track progress a workspace or account recording takes from the capture worker's
// checkpoints: what it committed while recording, and the final values it freezes on stop.
#pragma once

#include <expected>
#include <vector>

#include "recording/store/recording_store.h"
#include "recording/store/recording_validation.h"

namespace quarn::recording {

// Checks each track's checkpoint (in track order) against the track and its file in `directory`:
// it may not go back, and the file must be exactly as long as the committed bytes. When all agree
// the committed values are taken over; returns whether any changed. A refusal changes nothing.
std::expected<bool, ManifestError> take_committed_progress(std::vector<TrackManifest>& tracks,
                                                           const TrackCheckpoints& ordered,
                                                           const DirectoryHandle& directory);

// Takes each track's final duration, length and committed values from its checkpoint (in track
// order), refusing a checkpoint behind the track. On a refusal the tracks may be partly changed.
std::expected<void, ManifestError> take_final_progress(std::vector<TrackManifest>& tracks,
                                                       const TrackCheckpoints& ordered);

}  // namespace quarn::recording
