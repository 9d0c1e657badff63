// Repair of a recording whose capture never finished (a crash, a forced quit, a power loss).
//
// Both tracks are cut right after the last page that holds the largest number of samples both of
// them hold completely; that page becomes the end of the stream, both checkpoint files are
// rewritten and the manifest is frozen, so the recording can be uploaded like any stopped one. A
// checkpoint file that matches its track is authoritative: bytes appended after it are dropped.
// Each track is replaced only by renaming a complete, synced temporary file over it, so a crash
// during repair leaves every track either as it was or as planned.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/store/recording_store.h"

namespace quarn::recording {

struct RecoveryError {
  enum class Kind : std::uint8_t { Storage, Invalid };
  Kind kind = Kind::Invalid;
  ManifestError storage = ManifestError::Invalid;  // for Storage

  static RecoveryError store(ManifestError error) { return {Kind::Storage, error}; }
  static RecoveryError invalid() { return {Kind::Invalid, ManifestError::Invalid}; }

  bool operator==(const RecoveryError&) const = default;
};

// "recording recovery storage failed: " + the store's message, or "recording recovery input is
// invalid".
std::string message(const RecoveryError& error);

// One page of a track as the walk found it.
struct OggPageInfo {
  bool eligible = false;      // the track may be cut right after this page
  std::uint64_t samples = 0;  // 16 kHz samples a cut after this page keeps
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t granule_position = 0;
  std::uint32_t page_sequence = 0;
  std::uint16_t pre_skip = 0;

  bool operator==(const OggPageInfo&) const = default;
};

// The last page of a cut track, sealed as the end of its stream.
struct SealedPage {
  std::vector<std::uint8_t> bytes;
  std::uint64_t samples = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t granule_position = 0;
  std::uint32_t page_sequence = 0;
  std::uint16_t pre_skip = 0;
};

struct TrackRecovery {
  SealedPage page;
  TrackCheckpoint checkpoint;
};

struct RecoveryPlan {
  TrackRecovery mic;
  TrackRecovery system;
};

// Walks `track` (the kind's whole file) page by page until the first page that is not a valid
// continuation of the stream, then lets the track's checkpoint file, when it matches a page,
// decide where the track ends. Invalid without a readable OpusHead page.
std::expected<std::vector<OggPageInfo>, RecoveryError> eligible_pages(
    const RecordingOperationDirectory& directory, TrackKind kind,
    std::span<const std::uint8_t> track);

// The largest sample count both tracks can be cut at, with both cut pages sealed.
std::expected<RecoveryPlan, RecoveryError> plan_recovery(
    const RecordingOperationDirectory& directory);

// `page` of `track` as the end of its stream keeping `samples`: end-of-stream flag, granule
// position 3 x samples + pre-skip, CRC recomputed. A cut never lengthens playback: Invalid when
// the new granule position is above the page's.
std::expected<SealedPage, RecoveryError> seal_page(std::span<const std::uint8_t> track,
                                                   const OggPageInfo& page, std::uint64_t samples);

// Cuts the mic track, then the system track, to their sealed pages and rewrites their
// checkpoint files.
std::expected<void, RecoveryError> apply_recovery(const RecordingOperationDirectory& directory,
                                                  const RecoveryPlan& plan);

// Repairs a workspace recording still recording (or errored before its stop was frozen) and
// freezes it. A plan that fails, or that would go behind the manifest's committed progress, is
// recorded as the recording's error.
std::expected<Manifest, RecoveryError> recover_pending_recording(
    const RecordingManifestStore& store, const VerifiedRecordingBinding& binding,
    std::string_view recording_id);

// The same for an account recording whose tracks were never frozen.
std::expected<ManifestV2, RecoveryError> recover_pending_account_recording(
    const RecordingManifestStore& store, const AccountRecordingIdentity& identity,
    std::string_view recording_id);

}  // namespace quarn::recording
