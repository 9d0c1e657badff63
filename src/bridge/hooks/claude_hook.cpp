#include "bridge/hooks/claude_hook.h"

#include <algorithm>
#include <array>

#include "bridge/hooks/hook_input.h"

namespace quarn::bridge {
namespace {

constexpr std::array<std::string_view, 9> kClaudeEvents = {
    "SessionStart",      "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
    "PermissionRequest", "Notification",     "Stop",       "SessionEnd"};

bool valid_arguments(std::span<const std::string_view> arguments) {
  if (arguments.size() < 2 ||
      std::find(kClaudeEvents.begin(), kClaudeEvents.end(), arguments[1]) == kClaudeEvents.end()) {
    return false;
  }
  if (arguments[0] == "--staging-claude-state-hook") return arguments.size() == 2;
  return arguments.size() == 2 || (arguments.size() == 3 && arguments[2] == "--development");
}

}  // namespace

int run_claude_hook(std::span<const std::string_view> arguments) {
  if (!valid_arguments(arguments)) {
    drain_hook_input();
    hook_complaint("the Claude Code hook arguments are not valid");
    return 0;
  }
  (void)read_hook_input("Claude Code");
  return 0;
}

}  // namespace quarn::bridge
