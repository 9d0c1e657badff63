#include "recording/capture/recording_owner.h"

#include <fcntl.h>

#include "common/ids.h"

namespace quarn::recording {

const std::string& CaptureOwner::owner_user_id() const {
  if (const auto* b = as_binding()) return b->owner_user_id;
  return as_account()->owner_user_id;
}

const std::string& CaptureOwner::backend_origin() const {
  if (const auto* b = as_binding()) return b->backend_origin;
  return as_account()->backend_origin;
}

bool CaptureOwner::matches(const CaptureOwner& other) const {
  if (const auto* mine = as_binding()) {
    const auto* theirs = other.as_binding();
    return theirs != nullptr && ensure_same_binding(*mine, *theirs).has_value();
  }
  const auto* theirs = other.as_account();
  return theirs != nullptr && *as_account() == *theirs;
}

std::expected<void, RecordingError> CaptureOwner::matches_account(
    const RecordingPrincipal& principal) const {
  const auto* mine = as_account();
  if (mine == nullptr || !(*mine == principal))
    return std::unexpected(RecordingErrorKind::BindingMismatch);
  return {};
}

AccountRecordingIdentity account_identity(const RecordingPrincipal& principal) {
  return {principal.owner_user_id, principal.backend_origin};
}

namespace {

template <class T>
std::expected<void, ManifestError> done(const std::expected<T, ManifestError>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

std::expected<void, ManifestError> CaptureOwner::stop(const RecordingManifestStore& store,
                                                      std::string_view recording_id,
                                                      const TrackCheckpoints& checkpoints) const {
  return freeze(store, recording_id, checkpoints, std::nullopt);
}

std::expected<void, ManifestError> CaptureOwner::freeze(
    const RecordingManifestStore& store, std::string_view recording_id,
    const TrackCheckpoints& checkpoints, const std::optional<std::string>& error_text) const {
  if (const auto* b = as_binding())
    return done(store.freeze_recording(*b, recording_id, checkpoints, error_text));
  return done(
      store.freeze_account(account_identity(*as_account()), recording_id, checkpoints, error_text));
}

std::expected<void, ManifestError> CaptureOwner::record_error(const RecordingManifestStore& store,
                                                              std::string_view recording_id,
                                                              std::string_view text) const {
  if (const auto* b = as_binding()) return done(store.record_error(*b, recording_id, text));
  return done(store.record_error_account(account_identity(*as_account()), recording_id, text));
}

std::expected<void, ManifestError> CaptureOwner::commit_progress(
    const RecordingManifestStore& store, std::string_view recording_id,
    const TrackCheckpoints& checkpoints) const {
  if (const auto* b = as_binding())
    return done(store.commit_recording_progress(*b, recording_id, checkpoints));
  return done(store.commit_recording_progress_account(account_identity(*as_account()), recording_id,
                                                      checkpoints));
}

std::expected<void, RecordingError> ensure_same_binding(const VerifiedRecordingBinding& active,
                                                        const VerifiedRecordingBinding& request) {
  if (active.owner_user_id == request.owner_user_id &&
      active.backend_origin == request.backend_origin &&
      active.workspace_id == request.workspace_id && active.tenant_kind == request.tenant_kind &&
      active.tenant_id == request.tenant_id)
    return {};
  return std::unexpected(RecordingErrorKind::BindingMismatch);
}

VerifiedRecordingBinding binding_from_manifest(const Manifest& manifest) {
  VerifiedRecordingBinding binding;
  binding.owner_user_id = manifest.identity.owner_user_id;
  binding.backend_origin = manifest.identity.backend_origin;
  binding.workspace_id = manifest.identity.workspace_id;
  binding.tenant_kind = manifest.identity.tenant_kind;
  binding.tenant_id = manifest.identity.tenant_id;
  binding.device_id = manifest.identity.device_id;
  binding.verified_at = manifest.started_at;
  return binding;
}

bool canonical_uuid(std::string_view text) {
  const auto parsed = parse_uuid(text);
  return parsed && *parsed == text;
}

std::expected<RecordingOperationLease, RecordingError> RecordingOperationLocks::acquire(
    const std::string& recording_id, RecordingOperationKind kind) const {
  auto lease = map_.try_acquire(recording_id, kind);
  if (!lease) return std::unexpected(RecordingErrorKind::OperationBusy);
  return std::move(*lease);
}

namespace {

bool plain_absolute_root(std::string_view root) {
  if (root.empty() || root.front() != '/') return false;
  std::size_t start = 0;
  while (start <= root.size()) {
    std::size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    const std::string_view part = root.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return root.find('\0') == std::string_view::npos;
}

UniqueFd open_child(int parent, std::string_view name) {
  const std::string child(name);
  return UniqueFd(::openat(parent, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::expected<OpenedRecordingDirectory, RecordingError> open_recording_directory(
    std::string_view root, std::string_view owner_user_id, std::string_view recording_id) {
  const RecordingError refused = RecordingErrorKind::CleanupUnavailable;
  if (!canonical_uuid(owner_user_id) || !canonical_uuid(recording_id))
    return std::unexpected(refused);
  if (!plain_absolute_root(root)) return std::unexpected(refused);
  UniqueFd root_fd = open_directory_without_links(std::string(root));
  if (!root_fd.valid()) return std::unexpected(refused);
  UniqueFd owner = open_child(root_fd.get(), owner_user_id);
  if (!owner.valid()) return std::unexpected(refused);
  UniqueFd recording = open_child(owner.get(), recording_id);
  if (!recording.valid()) return std::unexpected(refused);
  return OpenedRecordingDirectory{std::move(owner),
                                  std::make_shared<const OpenDirectory>(recording.release())};
}

}  // namespace quarn::recording
