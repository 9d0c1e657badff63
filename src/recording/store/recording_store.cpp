#include "recording/store/recording_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

#include "common/fd.h"
#include "common/ids.h"
#include "recording/store/recording_manifest.h"

namespace quarn::recording {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kTrackMode = 0600;

// A name that stays inside its directory: openat would walk through a "/" and follow links in
// the components before the last.
bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

int open_at(int dirfd, std::string_view name, int flags, mode_t mode = 0) {
  std::string path(name);
  int fd;
  do {
    fd = ::openat(dirfd, path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

DirectoryHandle share(int fd) { return std::make_shared<const OpenDirectory>(fd); }

// Makes `name` in `parent`; syncs `parent` when it was made.
std::expected<void, ManifestError> make_directory(int parent, std::string_view name) {
  std::string path(name);
  if (::mkdirat(parent, path.c_str(), kDirectoryMode) == 0) {
    if (!fsync_retrying(parent)) return std::unexpected(ManifestError::Unavailable);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(ManifestError::Unavailable);
}

}  // namespace

std::expected<DirectoryHandle, ManifestError> ensure_child_directory(const DirectoryHandle& parent,
                                                                     std::string_view name) {
  if (!parent || !single_component(name)) return std::unexpected(ManifestError::Invalid);
  if (auto made = make_directory(parent->fd(), name); !made) return std::unexpected(made.error());
  auto child = open_child_directory(parent, name);
  if (!child) return std::unexpected(child.error());
  if (!*child) return std::unexpected(ManifestError::Unavailable);  // removed between make and open
  return std::move(**child);
}

std::expected<std::optional<DirectoryHandle>, ManifestError> open_child_directory(
    const DirectoryHandle& parent, std::string_view name) {
  if (!parent || !single_component(name)) return std::unexpected(ManifestError::Invalid);
  int fd = open_at(parent->fd(), name, kDirectoryFlags);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(ManifestError::Invalid);
  }
  return share(fd);
}

std::expected<void, ManifestError> create_empty_track(const DirectoryHandle& directory,
                                                      std::string_view name) {
  if (!directory || !single_component(name)) return std::unexpected(ManifestError::Unavailable);
  OpenFile file(open_at(directory->fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kTrackMode));
  if (file.fd() < 0) return std::unexpected(ManifestError::Unavailable);
  if (!fsync_retrying(file.fd())) return std::unexpected(ManifestError::Unavailable);
  return {};
}

std::expected<std::uint64_t, ManifestError> recording_track_file_len(
    const DirectoryHandle& directory, std::string_view name) {
  if (!directory || !single_component(name)) return std::unexpected(ManifestError::Invalid);
  OpenFile file(open_at(directory->fd(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd() < 0) return std::unexpected(ManifestError::Invalid);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(ManifestError::Invalid);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::uint64_t, ManifestError> regular_file_length(const OpenFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(ManifestError::Unavailable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ManifestError::Invalid);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<OpenFile, ManifestError> RecordingOperationDirectory::open_track(
    TrackKind kind, TrackAccess access) const {
  if (!directory) return std::unexpected(ManifestError::Invalid);
  int mode = access == TrackAccess::ReadOnly ? O_RDONLY : O_RDWR;
  // Non-blocking, so that a named pipe put in the track's place opens at once and is then
  // refused as not regular.
  OpenFile file(
      open_at(directory->fd(), track_file_name(kind), mode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd() < 0) return std::unexpected(ManifestError::Invalid);
  if (auto length = regular_file_length(file); !length) return std::unexpected(length.error());
  return file;
}

std::expected<std::vector<std::uint8_t>, ManifestError> RecordingOperationDirectory::read_track(
    TrackKind kind, std::uint64_t limit) const {
  auto file = open_track(kind, TrackAccess::ReadOnly);
  if (!file) return std::unexpected(file.error());
  auto size = regular_file_length(*file);
  if (!size) return std::unexpected(size.error());
  if (*size > limit) return std::unexpected(ManifestError::Invalid);

  // Up to one byte past the limit, to notice a file that grew after its size was read.
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::vector<std::uint8_t> bytes;
  try {
    bytes.reserve(static_cast<std::size_t>(*size));
  } catch (const std::exception&) {  // a size no buffer can hold, under a caller's huge limit
    return std::unexpected(ManifestError::Unavailable);
  }
  std::uint8_t buffer[65536];
  while (bytes.size() < most) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof buffer, most - static_cast<std::uint64_t>(bytes.size())));
    ssize_t got = ::read(file->fd(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ManifestError::Unavailable);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  if (bytes.size() > limit) return std::unexpected(ManifestError::Invalid);
  return bytes;
}

std::expected<std::uint64_t, ManifestError> RecordingOperationDirectory::append_track_and_sync(
    TrackKind kind, std::uint64_t expected, std::span<const std::uint8_t> bytes) const {
  auto file = open_track(kind, TrackAccess::ReadWrite);
  if (!file) return std::unexpected(file.error());
  auto size = regular_file_length(*file);
  if (!size) return std::unexpected(size.error());
  if (*size != expected) return std::unexpected(ManifestError::Invalid);

  if (::lseek(file->fd(), 0, SEEK_END) < 0) return std::unexpected(ManifestError::Unavailable);
  if (!write_all(file->fd(),
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return std::unexpected(ManifestError::Unavailable);
  }
  if (!fsync_retrying(file->fd())) return std::unexpected(ManifestError::Unavailable);
  return regular_file_length(*file);
}

std::expected<void, ManifestError> RecordingOperationDirectory::sync() const {
  if (!directory || !fsync_retrying(directory->fd()))
    return std::unexpected(ManifestError::Unavailable);
  return {};
}

std::expected<RecordingManifestStore, ManifestError> RecordingManifestStore::from_app_data(
    std::string_view app_data_dir) {
  if (!app_data_dir.starts_with('/') || app_data_dir.find('\0') != std::string_view::npos)
    return std::unexpected(ManifestError::Invalid);
  std::vector<std::string_view> components;
  std::size_t at = 0;
  while (at < app_data_dir.size()) {
    std::size_t end = app_data_dir.find('/', at);
    if (end == std::string_view::npos) end = app_data_dir.size();
    std::string_view part = app_data_dir.substr(at, end - at);
    if (part == "..") return std::unexpected(ManifestError::Invalid);
    if (!part.empty() && part != ".") components.push_back(part);
    at = end + 1;
  }
  if (components.empty()) return std::unexpected(ManifestError::Invalid);  // "/" has no final name
  const std::string_view final_name = components.back();
  components.pop_back();

  OpenFile parent(open_at(AT_FDCWD, "/", kDirectoryFlags));
  if (parent.fd() < 0) return std::unexpected(ManifestError::Unavailable);
  for (std::string_view part : components) {
    OpenFile next(open_at(parent.fd(), part, kDirectoryFlags));
    if (next.fd() < 0) return std::unexpected(ManifestError::Invalid);
    parent = std::move(next);
  }
  if (auto made = make_directory(parent.fd(), final_name); !made)
    return std::unexpected(made.error());
  int app_data = open_at(parent.fd(), final_name, kDirectoryFlags);
  if (app_data < 0) return std::unexpected(ManifestError::Invalid);
  DirectoryHandle app_data_handle = share(app_data);

  auto recordings = ensure_child_directory(app_data_handle, kRecordingsDirectoryName);
  if (!recordings) return std::unexpected(recordings.error());
  return RecordingManifestStore(std::move(*recordings));
}

std::expected<std::optional<DirectoryHandle>, ManifestError>
RecordingManifestStore::recording_directory(std::string_view owner_user_id,
                                            std::string_view recording_id) const {
  auto owner = open_child_directory(recordings_, owner_user_id);
  if (!owner || !*owner) return owner;
  return open_child_directory(**owner, recording_id);
}

std::expected<void, ManifestError> RecordingManifestStore::write_manifest(
    const DirectoryHandle& directory, std::string_view bytes) {
  if (!directory) return std::unexpected(ManifestError::Unavailable);
  return replace_durable_file(directory, kManifestFileName, kManifestFileLabel, bytes);
}

namespace {

// The content of a recording directory just made: two empty tracks, then the first manifest.
std::expected<void, ManifestError> fill_new_recording(const DirectoryHandle& owner,
                                                      std::string_view recording_id,
                                                      std::string_view manifest_bytes) {
  if (!fsync_retrying(owner->fd())) return std::unexpected(ManifestError::Unavailable);
  auto opened = open_child_directory(owner, recording_id);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(ManifestError::Unavailable);
  const DirectoryHandle directory = std::move(**opened);
  for (TrackKind kind : kTrackKinds) {
    if (auto ok = create_empty_track(directory, track_file_name(kind)); !ok)
      return std::unexpected(ok.error());
  }
  if (!fsync_retrying(directory->fd())) return std::unexpected(ManifestError::Unavailable);
  return RecordingManifestStore::write_manifest(directory, manifest_bytes);
}

// Deletes a recording directory this create made. The rename comes first, so that whatever a
// crash or a failure leaves has a deletion name, which start-up recovery removes.
void remove_new_recording(int owner, const std::string& name) {
  const std::string deleted = deletion_name(name);
  if (::renameat(owner, name.c_str(), owner, deleted.c_str()) != 0) return;
  (void)fsync_retrying(owner);
  if (remove_tree_at(owner, deleted) == 0) (void)fsync_retrying(owner);
}

}  // namespace

std::expected<void, ManifestError> RecordingManifestStore::create_recording_files(
    std::string_view owner_user_id, std::string_view recording_id,
    std::string_view manifest_bytes) const {
  auto owner = ensure_child_directory(recordings_, owner_user_id);
  if (!owner) return std::unexpected(owner.error());
  if (!single_component(recording_id)) return std::unexpected(ManifestError::Invalid);
  const std::string name(recording_id);
  if (::mkdirat((*owner)->fd(), name.c_str(), kDirectoryMode) != 0)
    return std::unexpected(errno == EEXIST ? ManifestError::AlreadyExists
                                           : ManifestError::Unavailable);
  // A create that failed leaves no recording: the id stays free and nothing is listed. This
  // includes a manifest that reached its place before the failure was seen.
  auto made = fill_new_recording(*owner, recording_id, manifest_bytes);
  if (!made) remove_new_recording((*owner)->fd(), name);
  return made;
}

std::string deletion_name(std::string_view recording_id) {
  return ".deleted-" + std::string(recording_id) + "-" + uuid_v4();
}

bool is_deletion_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".deleted-";
  constexpr std::size_t kUuidLength = 36;
  if (name.size() != kPrefix.size() + 2 * kUuidLength + 1 || !name.starts_with(kPrefix))
    return false;
  name.remove_prefix(kPrefix.size());
  return is_canonical_uuid(name.substr(0, kUuidLength)) && name[kUuidLength] == '-' &&
         is_canonical_uuid(name.substr(kUuidLength + 1));
}

bool holds_only_creation_leftovers(const DirectoryHandle& directory) {
  auto entries = list_directory_entries(directory);
  if (!entries) return false;
  const std::string fence = "." + std::string(kManifestFileLabel) + ".fence";
  const std::string temporary = "." + std::string(kManifestFileLabel) + "-";
  for (const DirectoryEntry& entry : *entries) {
    if (entry.symbolic_link) return false;
    if (entry.name == fence) continue;
    if (entry.name.starts_with(temporary) && entry.name.ends_with(".tmp")) continue;
    bool empty_track = false;
    for (TrackKind kind : kTrackKinds) {
      if (entry.name == track_file_name(kind))
        empty_track = recording_track_file_len(directory, entry.name) == std::uint64_t{0};
    }
    if (!empty_track) return false;
  }
  return true;
}

ManifestError manifest_error_from_durable(DurableFileError error) {
  return error == DurableFileError::Quarantined ? ManifestError::Quarantined
                                                : ManifestError::Unavailable;
}

std::expected<std::optional<std::string>, ManifestError> read_durable_file(
    const DirectoryHandle& directory, std::string_view name, std::string_view label,
    std::size_t limit) {
  if (!directory) return std::unexpected(ManifestError::Invalid);
  DurableFile file = DurableFile::new_at(directory, std::string(name), std::string(label));
  auto content = file.read_bounded(limit);
  // A replacement cut off by a crash, a kill or a power loss (or one running now beside this
  // read) left the old or the new content in place, whole: that is what the store holds until
  // its next write settles the quarantine.
  if (!content && content.error() == DurableFileError::Quarantined)
    content = file.read_in_place(limit);
  if (!content) return std::unexpected(manifest_error_from_durable(content.error()));
  return std::move(*content);
}

std::expected<void, ManifestError> replace_durable_file(const DirectoryHandle& directory,
                                                        std::string_view name,
                                                        std::string_view label,
                                                        std::string_view bytes) {
  if (!directory) return std::unexpected(ManifestError::Invalid);
  DurableFile file = DurableFile::new_at(directory, std::string(name), std::string(label));
  auto replaced = file.replace(bytes);
  // Every write of the store comes from its one writer with the value it means to keep, read
  // from what is in place: that value settles a replacement left unfinished.
  if (!replaced && replaced.error() == DurableFileError::Quarantined)
    replaced = file.reconcile_quarantine(bytes);
  if (!replaced) return std::unexpected(manifest_error_from_durable(replaced.error()));
  return {};
}

std::expected<void, ManifestError> write_uploaded_marker_at(const DirectoryHandle& directory,
                                                            const FinalizeResponse& response) {
  auto text = to_json_text(response);
  if (!text) return std::unexpected(ManifestError::Invalid);
  return replace_durable_file(directory, kUploadedMarkerName, kUploadedMarkerLabel, *text);
}

std::expected<bool, ManifestError> uploaded_marker_matches(const DirectoryHandle& directory,
                                                           const FinalizeResponse& response) {
  auto marker = read_durable_file(directory, kUploadedMarkerName, kUploadedMarkerLabel,
                                  kUploadedMarkerReadLimit);
  if (!marker) return std::unexpected(marker.error());
  if (!*marker) return false;
  auto stored = from_json_text<FinalizeResponse>(**marker);
  if (!stored) return std::unexpected(ManifestError::Invalid);
  return *stored == response;
}

std::optional<std::vector<DirectoryEntry>> list_directory_entries(
    const DirectoryHandle& directory) {
  if (!directory) return std::nullopt;
  auto names = directory_entries(directory->fd());
  if (!names) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  for (std::string& name : *names) {
    struct stat st {};
    if (::fstatat(directory->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since it was listed.
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    entries.push_back(DirectoryEntry{std::move(name), S_ISLNK(st.st_mode)});
  }
  return entries;
}

}  // namespace quarn::recording
