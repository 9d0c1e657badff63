// The failure of an operation whose error is the text its caller shows or passes on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarn {

inline std::unexpected<std::string> text_failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace quarn
