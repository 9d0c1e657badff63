#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::unicode {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"caf\xc3\xa9", true},
      {"\xe4\xb8\xad\xe6\x96\x87", true},
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong, three bytes
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xf4\x90\x80\x80", false},         // beyond U+10FFFF
      {"\xc3", false},                     // truncated
      {"abcdefgh\xe4\xb8", false},         // truncated after the fast path
      {"\x80", false},                     // lone continuation byte
      {"\xf8\x88\x80\x80\x80", false},     // five-byte form
      {std::string("a\0b", 3), true},      // NUL is valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, DecodeNextAdvancesOnlyOnSuccess) {
  std::string text = "\xc3\xa9x\xc3";
  std::size_t i = 0;
  EXPECT_EQ(decode_next(text, i), U'\u00e9');
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(decode_next(text, i), U'x');
  EXPECT_EQ(decode_next(text, i), std::nullopt);
  EXPECT_EQ(i, 3u);
  i = text.size();
  EXPECT_EQ(decode_next(text, i), std::nullopt);
}

TEST(UnicodeProperties, ControlAndWhiteSpace) {
  for (char32_t c : {U'\u0000', U'\u001f', U'\u007f', U'\u0080', U'\u009f'}) EXPECT_TRUE(is_control(c));
  for (char32_t c : {U' ', U'\u00a0', U'\u00a1', U'a'}) EXPECT_FALSE(is_control(c));
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u2009', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c));
  }
  for (char32_t c : {U'\u200b', U'\ufeff', U'a', U'\u0000'}) EXPECT_FALSE(is_white_space(c));
}

}  // namespace
}  // namespace quarn::unicode
