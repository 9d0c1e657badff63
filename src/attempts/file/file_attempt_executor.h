// Carries one validated file attempt from its acknowledgement to its terminal report: a read or
// a search is answered with an observation sealed for the requesting agent's relay, a write or
// an edit with the outcome of the atomic write.
//
// The service learns only a status and, on failure, an error code; the English texts returned
// here stay on this computer and are reduced to a log category by the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "attempts/file/file_claim_validation.h"
#include "attempts/file/file_requests.h"
#include "common/secret.h"
#include "trust/attempt_transport.h"
#include "trust/claim_records.h"

namespace quarn::file_attempts {

// Answers true once the authority the attempt was claimed under is gone (the bridge paused,
// the computer unpaired, the provider registered anew, a shared root removed...).
using RevocationCheck = std::function<bool()>;

// Error codes of the terminal report.
inline constexpr std::string_view kAuthorityRevoked = "authority_revoked";
inline constexpr std::string_view kFileReadFailed = "file_read_failed";
inline constexpr std::string_view kObservationRelayFailed = "observation_relay_failed";
inline constexpr std::string_view kObservationAnnouncementFailed =
    "observation_announcement_failed";
inline constexpr std::string_view kObservationDeliveryFailed = "observation_delivery_failed";
inline constexpr std::string_view kWriteContentUnavailable = "file_write_content_unavailable";

enum class ExecutionError {
  AckNotAuthorized,  // "File attempt ACK did not authorize dispatch"
};
std::string_view message(ExecutionError error);

enum class WriteContentError {
  TransportUnavailable,  // "File write content transport is unavailable"
  ClaimRejected,         // "File write content claim was rejected"
  BodyUnavailable,       // "File write content body is unavailable"
  BodyInvalid,           // "File write content body is invalid"
};
std::string_view message(WriteContentError error);

// The most content a write fetches. The fetch keeps at most one byte more, which is enough to
// know that a body is too long without holding whatever else the service might send.
inline constexpr std::size_t kMaxFetchedContentBytes = kMaxWriteContentBytes;

// Fetches a write's content, once: POST .../content/<contentId>/consume-once, with the attempt's
// identity and the native operation id as the content claim. The reply's
// x-quarn-content-sha256 header and the body must both be the descriptor's, and the body its
// announced length.
std::expected<std::string, WriteContentError> consume_write_content(
    const trust::TransportContext& ctx, const SecretBytes& device_token,
    const trust::ClaimedAttempt& attempt, const ImmutableContentRef& content,
    std::string_view native_operation_id);

// The terminal result of a read that produced no bytes.
json::Value empty_content_result();

// Executes the claim with the device token it was claimed with. Success once the service has
// committed the terminal report, a "canceled" one included; otherwise the error text of the
// step that failed (or of the terminal report, when that failed too). Holds no lock; blocks
// for the service calls, the delivery wait and the file work.
std::expected<void, std::string> execute_claimed(const ValidatedClaim& claim,
                                                 const trust::TransportContext& ctx,
                                                 const SecretBytes& device_token,
                                                 const RevocationCheck& revoked);

}  // namespace quarn::file_attempts
