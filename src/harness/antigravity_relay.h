// The reader of the session files that Antigravity's hook process leaves in
// ~/<channel directory>/antigravity-sessions: one probe per recent, well-formed file about a
// folder inside the worker's allowed roots, ready to post as the worker probe body.
#pragma once

#include <string>
#include <vector>

#include "common/channel.h"
#include "common/time.h"
#include "supervisor/harness_integration.h"

namespace quarn::harness::antigravity_relay {

// Never fails: an unreadable directory gives an empty list and a bad file is skipped. In
// directory order, at most one probe per file of the first 4,096 entries. The roots are
// compared as given.
std::vector<supervisor::AntigravityProbe> read_probes(const std::string& home, Channel channel,
                                                      const std::vector<std::string>& allowed_roots,
                                                      const Clock& clock);

}  // namespace quarn::harness::antigravity_relay
