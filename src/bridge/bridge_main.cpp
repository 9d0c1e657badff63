#include "bridge/bridge_main.h"

#include <iostream>

#include "bridge/browser_session.h"
#include "bridge/local_attempt.h"
#include "bridge/one_shot.h"

namespace quarn::bridge {

int run(std::span<const std::string_view> arguments) {
  // Each mode is dispatched on arguments.front() as it is built; a mode not built yet answers
  // that it is unavailable without writing anything.
  if (arguments.size() == 1 && arguments.front() == "--browser-session") {
    return run_browser_session();
  }
  if (arguments.size() == 1 && arguments.front() == "--local-attempt") return run_local_attempt();
  if (arguments.size() == 1) {
    if (auto status = run_one_shot(arguments.front(), std::cin, std::cout)) return *status;
  }
  return kModeUnavailable;
}

}  // namespace quarn::bridge
