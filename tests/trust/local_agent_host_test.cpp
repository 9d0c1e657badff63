#include "trust/local_agent_host.h"

#include <gtest/gtest.h>

namespace quarn::trust {
namespace {

std::optional<std::string> canonical(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return canonical_json(*value);
}

TEST(CanonicalJson, GoldenTable) {
  struct Case {
    const char* input;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": [true, false, null]})", R"({"a":[true,false,null],"b":1})"},
      {R"({"s":"line\nfeed \u0001 \u007f / \u00e9 \" \\ \b\t\f\r"})",
       "{\"s\":\"line\\nfeed \\u0001 \x7f / \xC3\xA9 \\\" \\\\ \\b\\t\\f\\r\"}"},
      {R"({"n":{"z":{},"a":[]}})", R"({"n":{"a":[],"z":{}}})"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740992", std::nullopt},
      {"-9007199254740992", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"0.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {R"({"ok":1,"deep":[{"x":2.5}]})", std::nullopt},
      {"-0", "0"},
      // "z" (U+007A) before "é" (U+00E9); a key above U+FFFF (surrogate D83D) before U+FFFD,
      // the reverse of their UTF-8 byte order.
      {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {"{\"\xEF\xBF\xBD\":1,\"\xF0\x9F\x98\x80\":2}",
       "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBD\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.input), c.output) << c.input;
  }
}

}  // namespace
}  // namespace quarn::trust
