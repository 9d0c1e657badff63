#include "bridge/test_hooks.h"

#include <cstdlib>

namespace quarn::bridge {

std::optional<std::chrono::milliseconds> test_interval([[maybe_unused]] const char* name) {
#ifdef QUARN_BRIDGE_TEST_HOOKS
  if (const char* text = std::getenv(name)) {
    char* end = nullptr;
    const long millis = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && millis > 0) return std::chrono::milliseconds(millis);
  }
#endif
  return std::nullopt;
}

}  // namespace quarn::bridge
