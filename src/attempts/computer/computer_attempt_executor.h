// Carries out one claimed computer attempt: acknowledge, one heartbeat, find the window, make
// sure (for a real action) that it still looks as the agent saw it, act, pause, capture the
// window again, relay the screenshot as a sealed observation and report the terminal state.
// Once an action may have changed the window, failures are reported as an unknown outcome.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "attempts/computer/computer_capture.h"
#include "attempts/computer/computer_claims.h"
#include "attempts/computer/computer_input.h"
#include "supervisor/supervisor_local_claims.h"
#include "trust/attempt_transport.h"

namespace quarn::computer {

inline constexpr std::chrono::milliseconds kPauseAfterAction{120};
inline constexpr std::string_view kAckDidNotAuthorize = "Computer ACK did not authorize dispatch";

// The desktop the attempts act on.
struct ComputerServices {
  WindowSystem& windows;
  SyntheticInput& input;
  Accessibility& accessibility;
  CaptureTools& capture;
};

// True when the attempt must not go on (the supervisor's computer stop check).
using StopCheck = std::function<bool()>;

// The "unknown_outcome" terminal report with {"code": reason}.
std::expected<void, std::string> finish_unknown(const trust::TransportContext& ctx,
                                                const SecretBytes& token,
                                                const trust::ClaimedAttempt& attempt,
                                                std::string_view native_operation_id,
                                                std::string_view reason);

// The attempt after a successful claim check. Success, or the text of the step that failed
// (also after a terminal report that records the failure was committed).
std::expected<void, std::string> execute_claimed(const ValidatedClaim& claim,
                                                 const trust::TransportContext& ctx,
                                                 const SecretBytes& token, const StopCheck& stop,
                                                 ComputerServices& services);

// The local claim pass's computer executor: checks the claim, then carries it out.
supervisor::ClaimOutcome claim_and_execute(const supervisor::ComputerClaim& claim,
                                           ComputerServices& services);

}  // namespace quarn::computer
