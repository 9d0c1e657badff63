// The Antigravity hook mode: Antigravity runs the sidecar with "--antigravity-hook EVENT" (and
// " --staging" or " --development" outside production builds) for the four events the desktop
// installs. The hook writes or refreshes the file of the event's session in the channel's
// "antigravity-sessions" folder, which the desktop's relay reads and posts to the service:
//
//   {"cwd": first workspace path, "harness_session_id": conversation id,
//    "last_activity_at": now (RFC 3339), "normalized_status": "running" or "idle"}
//
// with "activity_kind": "tool" added after a tool ran. PreInvocation and PostToolUse mark the
// session running, PostInvocation and Stop idle. The file is named after the SHA-256 of the
// conversation id and replaced whole (owner-only file in an owner-only folder). Input that lacks
// the conversation id or an absolute workspace path writes nothing. The hook always ends with
// status 0 and nothing on standard output, so Antigravity goes on as it would without it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/time.h"

namespace quarn::bridge {

// `arguments` from the switch on; always 0.
int run_antigravity_hook(std::span<const std::string_view> arguments);

// The session file of one event's input at `now` as its name and content; none when the input
// lacks what the file needs. `event` is one of the four installed events.
struct SessionFile {
  std::string name;
  std::string content;
};
std::optional<SessionFile> antigravity_session_file(std::string_view event,
                                                    const json::Value& input, SystemTime now);

}  // namespace quarn::bridge
