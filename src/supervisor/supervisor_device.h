// The records of the device identity's lifecycle that callers of the supervisor exchange with
// it: what recording a heartbeat's device id did, and the outcome of a connection step.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarn::supervisor {

inline constexpr std::string_view kLocalDeviceCleanupUnavailable =
    "Local device cleanup is unavailable";
inline constexpr std::string_view kLocalDeviceCleanupRequiresRetry =
    "Local device cleanup requires retry";
inline constexpr std::string_view kLocalDeviceRecoveryUnavailable =
    "Local device recovery is unavailable";
inline constexpr std::string_view kLocalDeviceRecoveryRequiresRetry =
    "Local device recovery requires retry";

// The outcomes of revoking this computer's device at the service.
inline constexpr std::string_view kLocalDeviceRevocationUnavailable =
    "Local device revocation is unavailable";
inline constexpr std::string_view kComputerNotPaired = "This computer is not paired";
inline constexpr std::string_view kLocalDeviceCredentialUnavailable =
    "Local device credential is unavailable";
inline constexpr std::string_view kRevocationOutcomeUnknown =
    "Device revocation outcome is unknown; retry while online";
inline constexpr std::string_view kRevocationCredentialRejected =
    "Device credential was rejected; local pairing was preserved";
inline constexpr std::string_view kRevocationNotVerified =
    "Device revocation was not verified; local pairing was preserved";
inline constexpr std::string_view kRevocationCleanupRequiresRetry =
    "Server revocation succeeded; local cleanup requires retry";

// What `record_heartbeat_device_id` did with the id the service reported.
enum class HeartbeatDeviceId { Unchanged, Recorded, Failed };

// The steps whose success the shell reports.
enum class ConnectionStep { Launch, Activation, Migration };
// Success of one step, or the failure text as the step gave it.
using ConnectionOutcome = std::expected<ConnectionStep, std::string>;

// The log category of a connection outcome; failure texts are compared whole and exactly.
std::string_view connection_result_category(const ConnectionOutcome& outcome);

}  // namespace quarn::supervisor
