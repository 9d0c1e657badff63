// The check between a computer claim reply and the desktop: decides, without touching the
// network, whether the service claimed nothing, claimed something this desktop must refuse, or
// claimed one action on one window that the claim's native-window authority grants.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "attempts/computer/computer_actions.h"
#include "trust/claim_records.h"
#include "trust/observation_sealing.h"

namespace quarn::computer {

inline constexpr std::string_view kComputerOperation = "computer.action";
inline constexpr std::string_view kNativeWindowKind = "native-window";
inline constexpr std::string_view kComputerRequestInvalid = "Computer request is invalid";
inline constexpr std::string_view kComputerAuthorityInvalid =
    "Computer window authority is invalid";

struct ComputerActionRequest {
  ComputerSurface surface;
  ComputerAction action;
  trust::RelayRecipient relay;
};

struct ValidatedClaim {
  trust::ClaimedAttempt attempt;
  ComputerActionRequest request;
};

// "sha256:" + lowercase hex SHA-256 of "native-window" 0x1F <bundle id> 0x1F <window id>.
std::string native_window_fingerprint(std::string_view bundle_id, std::string_view window_id);

// The request in its object form (exactly "surface", "action" and "relay") or as an array of
// those three values; the decoder's own text on failure.
std::expected<ComputerActionRequest, std::string> decode_request(const json::Value& value);

// Nothing when the outcome is not exactly "claimed"; otherwise the first failing rule's text,
// or the validated claim.
std::expected<std::optional<ValidatedClaim>, std::string> validate_claim(
    trust::ClaimResponse<trust::NativeWindowResource> response,
    std::string_view provider_registration_id, std::string_view worker_instance_id);

}  // namespace quarn::computer
