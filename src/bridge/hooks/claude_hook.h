// The Claude Code hook modes: Claude Code runs the sidecar with "--claude-hook EVENT" (with
// " --development" in development builds) or "--staging-claude-state-hook EVENT" for each of the
// nine events the desktop installs, and waits for it. The hook changes nothing about what Claude
// Code does: it reads the event's input and ends with status 0 and nothing on standard output,
// which Claude Code would otherwise take as added context or as a decision. So a tool call is
// never blocked, a permission request is left to the user and Stop always stops. Bad arguments or
// input get one line on standard error and status 0 all the same. Nothing about the session is
// kept.
#pragma once

#include <span>
#include <string_view>

namespace quarn::bridge {

// `arguments` from the switch on; always 0.
int run_claude_hook(std::span<const std::string_view> arguments);

}  // namespace quarn::bridge
