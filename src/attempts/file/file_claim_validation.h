// The gate between a claim reply and the file system: decides, without touching the disk or
// the network, whether the service claimed nothing, claimed something this desktop must
// refuse, or claimed a read or write inside a root the user shared here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "attempts/file/file_requests.h"
#include "common/time.h"
#include "trust/claim_records.h"

namespace quarn::file_attempts {

using FileOperationRequest = std::variant<FileReadRequest, FileWriteRequest>;

// A claim that may be carried out. Owns all its data.
struct ValidatedClaim {
  trust::ClaimedAttempt attempt;
  std::string root;  // the granted root's canonicalPath as received; equal to a shared root
  FileOperationRequest request;
};

enum class ClaimValidationError {
  OmittedInvocation,         // "File attempt claim omitted invocation"
  OmittedAttempt,            // "File attempt claim omitted attempt"
  OmittedAuthority,          // "File attempt claim omitted authority"
  IdentityInvalid,           // "File attempt claim identity is invalid"
  RequestUnavailable,        // "File attempt request is unavailable"
  ReadRequestInvalid,        // "File read request is invalid"
  WriteRequestInvalid,       // "File write request is invalid"
  AuthorityResourceInvalid,  // "File attempt authority resource is invalid"
  RootNotLocallyAuthorized,  // "File attempt root is not locally authorized"
};
std::string_view message(ClaimValidationError error);

// Nothing (no value in the optional) when the outcome is not exactly "claimed"; otherwise the
// first failing rule's refusal, or the validated claim. `shared_roots` is the snapshot of the
// shared project roots taken before the claim was sent. The clock is read once, and only for
// a write (its content must not have expired).
std::expected<std::optional<ValidatedClaim>, ClaimValidationError> validate_claim(
    trust::ClaimResponse<trust::RootResource> response, std::string_view provider_registration_id,
    std::string_view worker_instance_id, const std::vector<std::string>& shared_roots,
    const Clock& clock);

}  // namespace quarn::file_attempts
