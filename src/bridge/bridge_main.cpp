#include "bridge/bridge_main.h"

#include <iostream>

#include "bridge/hooks/antigravity_hook.h"
#include "bridge/browser/browser_session.h"
#include "bridge/hooks/claude_hook.h"
#include "bridge/local_attempt.h"
#include "bridge/one_shot.h"
#include "bridge/worker.h"

namespace quarn::bridge {

int run(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return run_worker();
  const std::string_view mode = arguments.front();
  // A hook mode always ends with status 0, whatever else its arguments say: the harness that
  // runs it must never see a failure it would act on.
  if (mode == "--claude-hook" || mode == "--staging-claude-state-hook") {
    return run_claude_hook(arguments);
  }
  if (mode == "--antigravity-hook") return run_antigravity_hook(arguments);
  if (arguments.size() == 1 && mode == "--browser-session") return run_browser_session();
  if (arguments.size() == 1 && mode == "--local-attempt") return run_local_attempt();
  if (arguments.size() == 1) {
    if (auto status = run_one_shot(mode, 0, std::cout)) return *status;
  }
  return kModeUnavailable;
}

}  // namespace quarn::bridge
