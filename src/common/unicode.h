// Strict UTF-8 decoding and the few Unicode properties the application checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::unicode {

// Decodes the scalar value starting at text[i] and advances i past it. Returns nothing (and
// leaves i alone) for a truncated, overlong, surrogate or out-of-range sequence.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& i);

bool is_valid_utf8(std::string_view text);

// The text as UTF-16 code units; nothing when it is not valid UTF-8.
std::optional<std::u16string> to_utf16(std::string_view text);

// Appends the UTF-8 form of the scalar value `c` to `out` (anything with push_back(char)).
template <typename Out>
void append_utf8(Out& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Empty once leading and trailing White_Space characters are trimmed. Bytes that are not UTF-8
// count as text.
bool is_blank(std::string_view text);

}  // namespace quarn::unicode
