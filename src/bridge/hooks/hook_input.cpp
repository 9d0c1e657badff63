#include "bridge/hooks/hook_input.h"

#include <string>

#include "bridge/bounded_input.h"
#include "common/fd.h"

namespace quarn::bridge {

void hook_complaint(std::string_view text) {
  (void)write_all(2, "quarn-bridge: " + std::string(text) + "\n");
}

void drain_hook_input() { (void)read_all_bounded(0, 0, kHookInputTimeLimit); }

std::optional<json::Value> read_hook_input(std::string_view harness) {
  auto input = read_all_bounded(0, kMaxHookInput, kHookInputTimeLimit);
  if (!input) {
    hook_complaint("the " + std::string(harness) + " hook input is " +
                   std::string(input_error_text(input.error())));
    return std::nullopt;
  }
  auto parsed = json::parse_strict(*input);
  if (!parsed || !parsed->is_object()) {
    hook_complaint("the " + std::string(harness) + " hook input is not one JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace quarn::bridge
