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

#include "recording/recording_manifest_error.h"
#include "recording/recording_manifest_records.h"
#include "runtime/durable_file.h"

namespace quarn::recording {

// An open directory shared by reference count between the store and operations in flight.
using DirectoryHandle = std::shared_ptr<const OpenDirectory>;

inline constexpr std::string_view kRecordingsDirectoryName = "recordings";
// Callers read a whole track with this bound.
inline constexpr std::size_t kTrackReadLimit = 67'108'864;

// An open file descriptor, closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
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

  const DirectoryHandle& recordings() const noexcept { return recordings_; }

 private:
  explicit RecordingManifestStore(DirectoryHandle recordings)
      : recordings_(std::move(recordings)) {}

  DirectoryHandle recordings_;
};

}  // namespace quarn::recording
