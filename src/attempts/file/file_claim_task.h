// The file executor as the development poll calls it: the poll has sent the claim and hands
// over the service's answer; this validates it against the roots shared at claim time and, when
// an attempt was claimed, carries it out under the poll's access check.
#pragma once

#include "supervisor/supervisor_development_poll.h"

namespace quarn::file_attempts {

// Nothing claimed when the answer claimed nothing; failed with the validation's or the
// execution's text; committed once the terminal report was committed. The text of a failure is
// for the caller's outcome only: the poll logs a category, never the text.
supervisor::ClaimOutcome execute_file_claim(const supervisor::FileClaim& claim);

}  // namespace quarn::file_attempts
