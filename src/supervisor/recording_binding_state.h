// The recording authorization's state that the supervisor keeps: the web bindings handed to
// the page, the one active-recording lease and the counters that make stale bindings and
// bootstraps detectable. The supervisor only holds these values; the recording authorization
// reads and changes them under the binding-state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "recording/store/recording_binding.h"
#include "runtime/durable_file.h"

namespace quarn::supervisor {

// The crash-safe store of verified-binding.json.
using VerifiedRecordingBindingStore = DurableFile;

inline constexpr std::string_view kRecordingBindingDirectory = "recording-binding";
inline constexpr std::string_view kRecordingBindingStoreName = "verified-binding";
inline constexpr std::size_t kMaxRecordingBindingBytes = 1'048'576;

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

struct RecordingBindingState {
  std::optional<recording::VerifiedRecordingBinding> verified;
  std::optional<RecordingWebBinding> web_binding;
  std::optional<RecordingAccountWebBinding> account_binding;
  std::optional<ActiveRecordingLease> active_lease;
  std::uint64_t generation = 0;         // the binding generation; saturates
  std::uint64_t bootstrap_counter = 0;  // the latest bootstrap's generation; saturates
};

}  // namespace quarn::supervisor
