// Strict UTF-8 decoding and the few Unicode properties the application checks.
#pragma once

#include <optional>
#include <string_view>

namespace quarn::unicode {

// Decodes the scalar value starting at text[i] and advances i past it. Returns nothing (and
// leaves i alone) for a truncated, overlong, surrogate or out-of-range sequence.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& i);

bool is_valid_utf8(std::string_view text);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace quarn::unicode
