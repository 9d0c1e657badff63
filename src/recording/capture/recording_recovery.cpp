#include "recording/capture/recording_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "common/fd.h"
#include "recording/capture/ogg_page_writer.h"
#include "recording/capture/recording_encoder.h"
#include "recording/capture/recording_fault_points.h"

namespace quarn::recording {
namespace {

constexpr std::uint64_t kMaxOggPageBytes = 65'307;  // 27 + 255 + 255 x 255
constexpr std::size_t kOpusHeadBytes = 19;
// A checkpoint page ends with the frame that reaches F + 320 samples: 3 x (320 - 104) past the
// granule position 3 x F + pre-skip that a decoder needs to play back exactly F samples.
constexpr std::uint64_t kCheckpointGranuleExcess = 3 * (kFrameSamples - kPreSkip16k);
std::unexpected<RecoveryError> invalid() { return std::unexpected(RecoveryError::invalid()); }
std::unexpected<RecoveryError> storage(ManifestError error) {
  return std::unexpected(RecoveryError::store(error));
}

std::string_view recovery_temporary_name(TrackKind kind) {
  return kind == TrackKind::Mic ? ".mic-recovery.tmp" : ".system-recovery.tmp";
}

// Sets a page's eligibility and samples from its granule position.
void classify(OggPageInfo& page, bool end_of_stream) {
  page.eligible = false;
  page.samples = 0;
  // A page on which no packet ends cannot close the stream: the cut would split a packet.
  if (page.granule_position < page.pre_skip || page.granule_position == kNoGranule) return;
  const std::uint64_t base = page.granule_position - page.pre_skip;
  if (!end_of_stream && base > kCheckpointGranuleExcess &&
      (base - kCheckpointGranuleExcess) % 3 == 0 &&
      ((base - kCheckpointGranuleExcess) / 3) % kCheckpointSamples == 0) {
    page.eligible = true;
    page.samples = (base - kCheckpointGranuleExcess) / 3;
    return;
  }
  page.samples = base / 3;
  page.eligible = base >= 3 && base % 3 == 0;
}

// The stream's pre-skip when the page body starts with a mono OpusHead of version 1.
std::optional<std::uint16_t> opus_head_pre_skip(std::span<const std::uint8_t> body) {
  if (body.size() < kOpusHeadBytes || std::memcmp(body.data(), "OpusHead", 8) != 0 ||
      body[8] != 1 || body[9] != 1)
    return std::nullopt;
  return static_cast<std::uint16_t>(read_le(body, 10, 2));
}

// Every page from the start of the track that continues the stream, up to the end-of-stream page.
std::expected<std::vector<OggPageInfo>, RecoveryError> walk_pages(
    std::span<const std::uint8_t> track) {
  std::vector<OggPageInfo> pages;
  std::uint64_t offset = 0;
  std::uint32_t expected_sequence = 0;
  std::uint32_t serial = 0;
  std::uint16_t pre_skip = 0;
  while (track.size() - offset >= kOggHeaderBytes) {
    const auto header = track.subspan(offset);
    if (std::memcmp(header.data(), "OggS", 4) != 0 || header[4] != 0) break;
    const auto page_serial = static_cast<std::uint32_t>(read_le(header, kOggSerialAt, 4));
    if (!pages.empty() && page_serial != serial) break;
    const auto sequence = static_cast<std::uint32_t>(read_le(header, kOggSequenceAt, 4));
    if (sequence != expected_sequence) break;
    const std::size_t segments = header[kOggSegmentsAt];
    if (header.size() < kOggHeaderBytes + segments) break;
    std::size_t body_length = 0;
    for (std::size_t i = 0; i < segments; ++i) body_length += header[kOggHeaderBytes + i];
    const std::size_t length = kOggHeaderBytes + segments + body_length;
    if (header.size() < length) break;
    const auto page = header.first(length);
    if (read_le(page, kOggCrcAt, 4) != ogg_page_crc(page)) break;
    if (pages.empty()) {
      auto head = opus_head_pre_skip(page.subspan(kOggHeaderBytes + segments));
      if (!head) return invalid();
      serial = page_serial;
      pre_skip = *head;
    }
    if (expected_sequence != 0xFFFFFFFFu) ++expected_sequence;
    OggPageInfo info;
    info.start = offset;
    info.end = offset + length;
    info.granule_position = read_le(page, kOggGranuleAt, 8);
    info.page_sequence = sequence;
    info.pre_skip = pre_skip;
    const bool end_of_stream = (page[kOggFlagsAt] & kEndOfStreamFlag) != 0;
    classify(info, end_of_stream);
    pages.push_back(info);
    offset = info.end;
    if (end_of_stream) break;
  }
  if (pages.empty()) return invalid();
  return pages;
}

std::expected<std::uint64_t, RecoveryError> open_track_length(
    const RecordingOperationDirectory& directory, TrackKind kind, OpenFile* opened = nullptr) {
  auto file = directory.open_track(kind, TrackAccess::ReadOnly);
  if (!file) return storage(file.error());
  auto length = regular_file_length(*file);
  if (!length) return storage(length.error());
  if (opened != nullptr) *opened = std::move(*file);
  return *length;
}

// Reads exactly `length` bytes from the start of `file`.
std::expected<std::vector<std::uint8_t>, RecoveryError> read_prefix(const OpenFile& file,
                                                                    std::uint64_t length) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return storage(ManifestError::Unavailable);
    if (n == 0) return storage(ManifestError::Invalid);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::expected<void, RecoveryError> check_sealed_page(const SealedPage& page) {
  const auto& b = page.bytes;
  if (page.start == 0 || b.size() < kOggHeaderBytes || b.size() > kMaxOggPageBytes ||
      std::memcmp(b.data(), "OggS", 4) != 0)
    return storage(ManifestError::Invalid);
  const std::size_t segments = b[kOggSegmentsAt];
  if (b.size() < kOggHeaderBytes + segments) return storage(ManifestError::Invalid);
  std::size_t length = kOggHeaderBytes + segments;
  for (std::size_t i = 0; i < segments; ++i) length += b[kOggHeaderBytes + i];
  if (length != b.size()) return storage(ManifestError::Invalid);
  return {};
}

// Writes `contents` to a fresh temporary file of the recording directory and syncs it, after
// removing what an interrupted repair left under that name.
std::expected<void, RecoveryError> write_temporary(const RecordingOperationDirectory& directory,
                                                   std::string_view name,
                                                   std::span<const std::uint8_t> contents) {
  const int dir = directory.directory->fd();
  const std::string temporary(name);
  if (::unlinkat(dir, temporary.c_str(), 0) == 0) {
    if (auto ok = directory.sync(); !ok) return storage(ok.error());
  } else if (errno != ENOENT) {
    return storage(ManifestError::Unavailable);
  }
  fault_point("recovery:temporary-cleared");
  UniqueFd file(
      ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return storage(ManifestError::Unavailable);
  if (!write_all(file.get(), std::string_view(reinterpret_cast<const char*>(contents.data()),
                                              contents.size())) ||
      !fsync_retrying(file.get()))
    return storage(ManifestError::Unavailable);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return storage(ManifestError::Unavailable);
  if (static_cast<std::uint64_t>(st.st_size) != contents.size())
    return storage(ManifestError::Invalid);
  if (!file.close()) return storage(ManifestError::Unavailable);
  fault_point("recovery:temporary-written");
  return {};
}

std::expected<void, RecoveryError> apply_track(const RecordingOperationDirectory& directory,
                                               TrackKind kind, const TrackRecovery& track) {
  const SealedPage& page = track.page;
  if (auto ok = check_sealed_page(page); !ok) return ok;
  const std::uint64_t new_length = page.start + page.bytes.size();

  OpenFile original;
  auto length = open_track_length(directory, kind, &original);
  if (!length) return std::unexpected(length.error());
  if (*length > kTrackReadLimit || *length < new_length) return storage(ManifestError::Invalid);
  auto contents = read_prefix(original, page.start);
  if (!contents) return std::unexpected(contents.error());
  original.reset();
  contents->insert(contents->end(), page.bytes.begin(), page.bytes.end());

  const std::string_view temporary = recovery_temporary_name(kind);
  if (auto ok = write_temporary(directory, temporary, *contents); !ok) return ok;

  // Nothing may have changed the track since it was read.
  auto unchanged = open_track_length(directory, kind);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (*unchanged != *length) return storage(ManifestError::Invalid);
  const int dir = directory.directory->fd();
  if (::renameat(dir, std::string(temporary).c_str(), dir,
                 std::string(track_file_name(kind)).c_str()) != 0)
    return storage(ManifestError::Unavailable);
  fault_point("recovery:track-renamed");
  if (auto ok = directory.sync(); !ok) return storage(ok.error());

  auto replaced = open_track_length(directory, kind);
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced != new_length) return storage(ManifestError::Invalid);
  if (new_length != page.end) return invalid();

  const EncoderCheckpoint checkpoint{page.samples, new_length, page.page_sequence,
                                     page.granule_position, page.pre_skip};
  if (auto ok = replace_durable_file(directory.directory, checkpoint_file_name(kind),
                                     checkpoint_file_label(kind), to_json_text(checkpoint));
      !ok)
    return storage(ok.error());
  fault_point("recovery:checkpoint-replaced");
  return {};
}

TrackRecovery track_recovery(SealedPage page, TrackKind kind) {
  const std::uint64_t samples = page.samples;
  const std::uint64_t end = page.end;
  return TrackRecovery{std::move(page), TrackCheckpoint{samples * 1000 / kSamplesPerSecond16k, end,
                                                        samples, end, kind}};
}

// Whether `plan` keeps at least the progress the manifest committed for its tracks, compared by
// position (mic first).
bool plan_not_behind(const RecoveryPlan& plan, const std::vector<TrackManifest>& tracks) {
  const TrackCheckpoint* planned[] = {&plan.mic.checkpoint, &plan.system.checkpoint};
  for (std::size_t i = 0; i < tracks.size() && i < 2; ++i) {
    if (planned[i]->committed_samples_16k < tracks[i].committed_samples_16k ||
        planned[i]->committed_ogg_bytes < tracks[i].committed_ogg_bytes)
      return false;
  }
  return true;
}

// The error text an errored recording keeps through its freeze.
std::expected<std::optional<std::string>, RecoveryError> kept_error_text(
    RecordingState state, const std::optional<std::string>& last_error) {
  if (state != RecordingState::Error) return std::nullopt;
  if (!last_error) return invalid();
  if (last_error->empty() || last_error->size() > kMaxErrorTextBytes)
    return storage(ManifestError::Invalid);
  return last_error;
}

// Plans and applies the repair and returns the two new checkpoints. `record_error` receives the
// message of a failed or backward plan.
template <typename RecordError>
std::expected<TrackCheckpoints, RecoveryError> repair_tracks(
    const RecordingOperationDirectory& directory, const std::vector<TrackManifest>& tracks,
    const RecordError& record_error) {
  auto plan = plan_recovery(directory);
  if (!plan) {
    record_error(message(plan.error()));
    return std::unexpected(plan.error());
  }
  if (!plan_not_behind(*plan, tracks)) {
    record_error(message(RecoveryError::invalid()));
    return invalid();
  }
  if (auto ok = apply_recovery(directory, *plan); !ok) return std::unexpected(ok.error());
  return TrackCheckpoints{plan->mic.checkpoint, plan->system.checkpoint};
}

}  // namespace

std::string message(const RecoveryError& error) {
  if (error.kind == RecoveryError::Kind::Storage)
    return "recording recovery storage failed: " + std::string(message(error.storage));
  return "recording recovery input is invalid";
}

std::expected<std::vector<OggPageInfo>, RecoveryError> eligible_pages(
    const RecordingOperationDirectory& directory, TrackKind kind,
    std::span<const std::uint8_t> track) {
  auto pages = walk_pages(track);
  if (!pages) return pages;

  auto stored = read_durable_file(directory.directory, checkpoint_file_name(kind),
                                  checkpoint_file_label(kind), kCheckpointReadLimit);
  if (!stored) return storage(stored.error());
  if (!*stored) return pages;
  auto checkpoint = read_encoder_checkpoint(**stored);
  if (!checkpoint) return pages;

  const std::uint64_t expected =
      saturating_add(saturating_mul3(checkpoint->committed_samples_16k), checkpoint->pre_skip);
  if (checkpoint->granule_position < expected) return pages;
  const std::uint64_t periodic = saturating_add(expected, kCheckpointGranuleExcess);
  bool matched = false;
  for (const OggPageInfo& page : *pages) {
    if (page.end == checkpoint->file_length &&
        page.granule_position == checkpoint->granule_position &&
        page.page_sequence == checkpoint->last_page_sequence &&
        page.pre_skip == checkpoint->pre_skip &&
        (page.granule_position == expected || page.granule_position == periodic)) {
      matched = true;
      break;
    }
  }
  if (!matched) return pages;

  // The checkpoint commits the track up to its page: what follows was never committed.
  std::erase_if(*pages,
                [&](const OggPageInfo& page) { return page.end > checkpoint->file_length; });
  if (pages->empty() || pages->back().end != checkpoint->file_length) return invalid();
  pages->back().eligible = true;
  pages->back().samples = checkpoint->committed_samples_16k;
  return pages;
}

std::expected<RecoveryPlan, RecoveryError> plan_recovery(
    const RecordingOperationDirectory& directory) {
  auto mic_track = directory.read_track(TrackKind::Mic, kTrackReadLimit);
  if (!mic_track) return storage(mic_track.error());
  auto system_track = directory.read_track(TrackKind::System, kTrackReadLimit);
  if (!system_track) return storage(system_track.error());
  auto mic_pages = eligible_pages(directory, TrackKind::Mic, *mic_track);
  if (!mic_pages) return std::unexpected(mic_pages.error());
  auto system_pages = eligible_pages(directory, TrackKind::System, *system_track);
  if (!system_pages) return std::unexpected(system_pages.error());

  // By sample count; of two pages with the same count the later one wins.
  auto index = [](const std::vector<OggPageInfo>& pages) {
    std::map<std::uint64_t, const OggPageInfo*> by_samples;
    for (const OggPageInfo& page : pages)
      if (page.eligible) by_samples[page.samples] = &page;
    return by_samples;
  };
  const auto mic_index = index(*mic_pages);
  const auto system_index = index(*system_pages);
  const OggPageInfo* mic_page = nullptr;
  const OggPageInfo* system_page = nullptr;
  for (auto it = mic_index.rbegin(); it != mic_index.rend(); ++it) {
    auto found = system_index.find(it->first);
    if (found != system_index.end()) {
      mic_page = it->second;
      system_page = found->second;
      break;
    }
  }
  if (mic_page == nullptr || mic_page->samples == 0) return invalid();
  const std::uint64_t samples = mic_page->samples;

  auto mic_sealed = seal_page(*mic_track, *mic_page, samples);
  if (!mic_sealed) return std::unexpected(mic_sealed.error());
  auto system_sealed = seal_page(*system_track, *system_page, samples);
  if (!system_sealed) return std::unexpected(system_sealed.error());
  return RecoveryPlan{track_recovery(std::move(*mic_sealed), TrackKind::Mic),
                      track_recovery(std::move(*system_sealed), TrackKind::System)};
}

std::expected<SealedPage, RecoveryError> seal_page(std::span<const std::uint8_t> track,
                                                   const OggPageInfo& page, std::uint64_t samples) {
  if (page.start > page.end || page.end > track.size()) return invalid();
  std::vector<std::uint8_t> bytes(track.begin() + static_cast<std::ptrdiff_t>(page.start),
                                  track.begin() + static_cast<std::ptrdiff_t>(page.end));
  const std::uint64_t granule = saturating_add(saturating_mul3(samples), page.pre_skip);
  if (bytes.size() < kOggHeaderBytes || granule > page.granule_position) return invalid();
  bytes[kOggFlagsAt] |= kEndOfStreamFlag;
  store_le(bytes, kOggGranuleAt, granule, 8);
  store_le(bytes, kOggCrcAt, ogg_page_crc(bytes), 4);
  return SealedPage{std::move(bytes),   samples,      page.start, page.end, granule,
                    page.page_sequence, page.pre_skip};
}

std::expected<void, RecoveryError> apply_recovery(const RecordingOperationDirectory& directory,
                                                  const RecoveryPlan& plan) {
  if (auto ok = apply_track(directory, TrackKind::Mic, plan.mic); !ok) return ok;
  if (auto ok = apply_track(directory, TrackKind::System, plan.system); !ok) return ok;
  if (auto ok = directory.sync(); !ok) return storage(ok.error());
  return {};
}

std::expected<Manifest, RecoveryError> recover_pending_recording(
    const RecordingManifestStore& store, const VerifiedRecordingBinding& binding,
    std::string_view recording_id) {
  auto loaded = store.load(binding, recording_id);
  if (!loaded) return storage(loaded.error());
  if (!*loaded) return invalid();
  const Manifest& manifest = **loaded;
  if ((manifest.state != RecordingState::Recording && manifest.state != RecordingState::Error) ||
      manifest.frozen_stopped)
    return invalid();
  auto directory = store.operation_directory(binding, recording_id);
  if (!directory) return storage(directory.error());

  auto checkpoints = repair_tracks(*directory, manifest.tracks, [&](const std::string& text) {
    (void)store.record_error(binding, recording_id, text);
  });
  if (!checkpoints) return std::unexpected(checkpoints.error());
  auto error_text = kept_error_text(manifest.state, manifest.last_error);
  if (!error_text) return std::unexpected(error_text.error());
  auto frozen = store.freeze_recording(binding, recording_id, *checkpoints, *error_text);
  if (!frozen) return storage(frozen.error());
  return *frozen;
}

std::expected<ManifestV2, RecoveryError> recover_pending_account_recording(
    const RecordingManifestStore& store, const AccountRecordingIdentity& identity,
    std::string_view recording_id) {
  auto loaded = store.load_for_account(identity, recording_id);
  if (!loaded) return storage(loaded.error());
  if (!*loaded || !std::holds_alternative<ManifestV2>(**loaded)) return invalid();
  const ManifestV2& manifest = std::get<ManifestV2>(**loaded);
  if (manifest.capture_state != RecordingState::Recording &&
      manifest.capture_state != RecordingState::Error)
    return invalid();
  for (const TrackManifest& track : manifest.tracks)
    if (track.bytes != 0) return invalid();
  auto directory = store.operation_directory_for_account(identity, recording_id);
  if (!directory) return storage(directory.error());

  auto checkpoints = repair_tracks(*directory, manifest.tracks, [&](const std::string& text) {
    (void)store.record_error_account(identity, recording_id, text);
  });
  if (!checkpoints) return std::unexpected(checkpoints.error());
  auto error_text = kept_error_text(manifest.capture_state, manifest.last_error);
  if (!error_text) return std::unexpected(error_text.error());
  auto frozen = store.freeze_account(identity, recording_id, *checkpoints, *error_text);
  if (!frozen) return storage(frozen.error());
  return *frozen;
}

}  // namespace quarn::recording
