#include "bridge/bridge_main.h"

namespace quarn::bridge {

int run(std::span<const std::string_view> arguments) {
  // Each mode is dispatched here on arguments.front() as it is built; until then every mode,
  // the worker protocol included, answers that it is unavailable without writing anything.
  (void)arguments;
  return kModeUnavailable;
}

}  // namespace quarn::bridge
