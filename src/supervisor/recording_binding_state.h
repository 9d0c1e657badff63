// The recording authorization's state that the supervisor keeps: the web bindings handed to
// the page, the one active-recording lease and the counters that make stale bindings and
// bootstraps detectable. The supervisor only holds these values; the recording authorization
// reads and changes them under the binding-state lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "recording/store/recording_binding.h"
#include "recording/upload/recording_upload_records.h"
#include "runtime/durable_file.h"

namespace quarn::supervisor {

// The crash-safe store of verified-binding.json.
using VerifiedRecordingBindingStore = DurableFile;

inline constexpr std::string_view kRecordingBindingDirectory = "recording-binding";
inline constexpr std::string_view kRecordingBindingStoreName = "verified-binding";
inline constexpr std::size_t kMaxRecordingBindingBytes = 1'048'576;

// The store in `configuration_directory`/recording-binding.
VerifiedRecordingBindingStore binding_store_in(
    const std::string& configuration_directory,
    std::shared_ptr<DurableFileSystem> fs = DurableFileSystem::system());

// The verified binding as the previous run left it, or none when the file is missing,
// unreadable, over the bound, malformed or not valid. Nothing is reported or deleted.
std::optional<recording::VerifiedRecordingBinding> load_verified_binding(
    const VerifiedRecordingBindingStore& store);

// The save of verified-binding.json: the quarantine-reconciling write when the store is
// quarantined, the ordinary replace otherwise. The error is the text the page is given.
std::expected<void, std::string> save_verified_binding(
    const VerifiedRecordingBindingStore& store, const recording::VerifiedRecordingBinding& binding);

struct RecordingWebBinding {
  std::string binding_id;
  recording::VerifiedRecordingBinding binding;
  std::uint64_t generation = 0;
  std::uint64_t device_generation = 0;
};

struct RecordingAccountWebBinding {
  std::string binding_id;
  recording::VerifiedRecordingAccountBinding binding;
  std::uint64_t generation = 0;
  bool capture_authorized = false;
};

using ActiveRecordingOwner =
    std::variant<recording::VerifiedRecordingBinding, recording::RecordingPrincipal>;

struct ActiveRecordingLease {
  std::string lease_id;  // the active recording's id
  ActiveRecordingOwner owner;
};

// A ticket of a binding request that has begun talking to the service.
struct RecordingBootstrap {
  std::string origin;
  std::optional<std::string> device_id;
  std::uint64_t generation = 0;
  std::uint64_t device_generation = 0;
};

// What a workspace commit hands back to the page.
struct RecordingBindingCommit {
  std::string binding_id;
  std::string workspace_id;
  recording::RecordingTenantKind tenant_kind = recording::RecordingTenantKind::Personal;

  bool operator==(const RecordingBindingCommit&) const = default;
};

// What the tray read, taken together under the binding-state lock, so that it can tell later
// whether anything it showed may have changed.
struct RecordingTrayFence {
  std::optional<std::string> lease_id;
  std::uint64_t counter = 0;
  std::uint64_t generation = 0;
  std::uint64_t device_generation = 0;

  bool operator==(const RecordingTrayFence&) const = default;
};

struct RecordingTraySnapshot {
  recording::VerifiedRecordingBinding binding;
  RecordingTrayFence fence;
};

struct RecordingAccountTraySnapshot {
  recording::RecordingPrincipal principal;
  RecordingTrayFence fence;  // its lease id is always present
};

struct RecordingBindingState {
  std::optional<recording::VerifiedRecordingBinding> verified;
  std::optional<RecordingWebBinding> web_binding;
  std::optional<RecordingAccountWebBinding> account_binding;
  std::optional<ActiveRecordingLease> active_lease;
  std::uint64_t generation = 0;         // the binding generation; saturates
  std::uint64_t bootstrap_counter = 0;  // the latest bootstrap's generation; saturates
};

}  // namespace quarn::supervisor
