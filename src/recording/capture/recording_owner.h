// Who owns a recording (a verified workspace binding or an account), the runtime's
// per-recording operation locks, and the opening of a recording directory for deletion.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "common/fd.h"
#include "recording/store/recording_store.h"
#include "recording/upload/operation_lock_map.h"
#include "recording/upload/recording_error.h"

namespace quarn::recording {

// The owner of a capture: a workspace binding (schema 1 recordings) or an account (schema 2).
struct CaptureOwner {
  std::variant<VerifiedRecordingBinding, RecordingPrincipal> value;

  static CaptureOwner binding(VerifiedRecordingBinding b) { return {std::move(b)}; }
  static CaptureOwner account(RecordingPrincipal p) { return {std::move(p)}; }

  const VerifiedRecordingBinding* as_binding() const {
    return std::get_if<VerifiedRecordingBinding>(&value);
  }
  const RecordingPrincipal* as_account() const { return std::get_if<RecordingPrincipal>(&value); }
  const std::string& owner_user_id() const;
  const std::string& backend_origin() const;

  // The same kind and the same owner: bindings by owner, origin, workspace and tenant (never
  // the verification time or the device), accounts by owner and origin.
  bool matches(const CaptureOwner& other) const;
  // Success when this is the account `principal`, else BindingMismatch.
  std::expected<void, RecordingError> matches_account(const RecordingPrincipal& principal) const;

  // Freezes the recording's manifest (of this owner's schema) with its final checkpoints and no
  // error text.
  std::expected<void, ManifestError> stop(const RecordingManifestStore& store,
                                          std::string_view recording_id,
                                          const TrackCheckpoints& checkpoints) const;
  // Records `text` as the manifest's last error through this owner's schema.
  std::expected<void, ManifestError> record_error(const RecordingManifestStore& store,
                                                  std::string_view recording_id,
                                                  std::string_view text) const;
  std::expected<void, ManifestError> commit_progress(const RecordingManifestStore& store,
                                                     std::string_view recording_id,
                                                     const TrackCheckpoints& checkpoints) const;
  std::expected<void, ManifestError> freeze(const RecordingManifestStore& store,
                                            std::string_view recording_id,
                                            const TrackCheckpoints& checkpoints,
                                            const std::optional<std::string>& error_text) const;
};

AccountRecordingIdentity account_identity(const RecordingPrincipal& principal);

// BindingMismatch unless the two bindings have the same owner, origin, workspace and tenant.
std::expected<void, RecordingError> ensure_same_binding(const VerifiedRecordingBinding& active,
                                                        const VerifiedRecordingBinding& request);

// The binding a workspace recording was made under; its verification time is the recording's
// start.
VerifiedRecordingBinding binding_from_manifest(const Manifest& manifest);

// True only for text that is already a UUID's canonical form (lower-case, hyphenated).
bool canonical_uuid(std::string_view text);

enum class RecordingOperationKind : std::uint8_t {
  Capture = 0,
  Recovery = 1,
  Upload = 2,
  Discard = 3
};

using RecordingOperationLease = OperationLease<RecordingOperationKind>;

// The runtime's per-recording locks, taken before the runtime's own lock. A shared handle.
class RecordingOperationLocks {
 public:
  // OperationBusy when the id is held, whatever the two kinds.
  std::expected<RecordingOperationLease, RecordingError> acquire(const std::string& recording_id,
                                                                 RecordingOperationKind kind) const;

 private:
  OperationLockMap<RecordingOperationKind> map_;
};

struct OpenedRecordingDirectory {
  UniqueFd owner;
  DirectoryHandle recording;
};

// Opens `root`/`owner_user_id`/`recording_id` without following a symbolic link at any
// component. Both ids must be canonical UUIDs and the root absolute without "." or ".."
// components; every failure is CleanupUnavailable.
std::expected<OpenedRecordingDirectory, RecordingError> open_recording_directory(
    std::string_view root, std::string_view owner_user_id, std::string_view recording_id);

}  // namespace quarn::recording
