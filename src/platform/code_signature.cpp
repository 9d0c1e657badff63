#include "platform/code_signature.h"

namespace quarn::platform {

// As a tool that cannot be started: no description, no verification.
std::optional<std::string> UnsignedExecutables::describe(const std::string&) const {
  return std::nullopt;
}

bool UnsignedExecutables::verify(const std::string&, const std::string&) const { return false; }

}  // namespace quarn::platform
