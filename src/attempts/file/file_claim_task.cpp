#include "attempts/file/file_claim_task.h"

#include <string>

#include "attempts/file/file_attempt_executor.h"
#include "attempts/file/file_claim_validation.h"

namespace quarn::file_attempts {

supervisor::ClaimOutcome execute_file_claim(const supervisor::FileClaim& claim) {
  auto validated = validate_claim(claim.response, claim.provider_registration_id,
                                  claim.worker_instance_id, claim.roots, claim.transport.clock);
  if (!validated) return supervisor::ClaimOutcome::failed(std::string(message(validated.error())));
  if (!*validated) return supervisor::ClaimOutcome::nothing_claimed();
  auto executed =
      execute_claimed(**validated, claim.transport, claim.device_token, claim.access_changed);
  if (!executed) return supervisor::ClaimOutcome::failed(std::move(executed.error()));
  return supervisor::ClaimOutcome::committed();
}

}  // namespace quarn::file_attempts
