#include "attempts/browser/browser_origin.h"

#include <gtest/gtest.h>

namespace quarn::browser_attempts {
namespace {

TEST(BrowserOrigin, OnlyCanonicalOriginsAreAccepted) {
  const std::pair<std::string, bool> cases[] = {
      {"https://app.example", true},
      {"http://app.example:8443", true},
      {"https://app.example:8443", true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1", true},
      {"http://[::1]", true},
      {"http://[2001:db8::1]", true},
      {"http://[::ffff:7f00:1]", true},
      {"https://xn--bcher-kva.example", true},
      {"https://app.example/", false},  // trailing slash
      {"https://app.example/path", false},
      {"https://App.example", false},  // upper-case host
      {"HTTPS://app.example", false},
      {"https://app.example:443", false},  // default port written out
      {"http://app.example:80", false},
      {"http://app.example:08443", false},
      {"http://app.example:", false},
      {"http://app.example:0", false},
      {"http://app.example:65536", false},
      {"https://user@app.example", false},
      {"https://user:pw@app.example", false},
      {"http://a.example\\@b.example", false},
      {"http://a.ex\tample", false},
      {"http://a.example\n", false},
      {" https://app.example", false},
      {"http://a%2eexample", false},
      {"http://%2e", false},
      {"http://0x7f.1", false},  // read by browsers as 127.0.0.1
      {"http://127.1", false},
      {"http://2130706433", false},
      {"http://127.0.0.01", false},
      {"http://app.0x10", false},
      {"http://app.123", false},
      {"http://[::ffff:127.0.0.1]", false},  // browsers write it ::ffff:7f00:1
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"http://[::FFFF:7f00:1]", false},
      {"http://[fe80::1%25eth0]", false},
      {"http://a..example", false},
      {"http://.example", false},
      {"http://app.example.", false},
      {"http://a_b.example", false},
      {"ftp://app.example", false},
      {"https://", false},
      {"https:app.example", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(is_canonical_origin(text), ok) << text;
  }
  auto parsed = parse_origin("http://[2001:db8::1]:8080");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->scheme, "http");
  EXPECT_EQ(parsed->host, "[2001:db8::1]");
  EXPECT_EQ(parsed->port, 8080);
}

TEST(BrowserOrigin, NavigationUrlsStayOnThePageOrigin) {
  const std::string page = "https://app.example:8443";
  const std::pair<std::string, std::optional<UrlRefusal>> cases[] = {
      {"https://app.example:8443", std::nullopt},
      {"https://app.example:8443/", std::nullopt},
      {"https://app.example:8443/a/b?q=1&r=%20#frag", std::nullopt},
      {"https://app.example:8443/stra\xc3\x9f"
       "e",
       std::nullopt},
      {"app.example", UrlRefusal::NotUrl},
      {"//app.example:8443/", UrlRefusal::NotUrl},
      {"https:app.example:8443/", UrlRefusal::NotUrl},
      {"https://app.example:8443/a b", UrlRefusal::NotUrl},
      {"https://app.example:8443/\tx", UrlRefusal::NotUrl},
      {"https://app.example:8443\\@evil.example/", UrlRefusal::NotUrl},
      {"https://app.example:8443/\xe2\x80\xa8", UrlRefusal::NotUrl},  // line separator
      {"https://app.example:8443/\xff", UrlRefusal::NotUrl},
      {"https://other.example:8443/", UrlRefusal::WrongOrigin},
      {"http://app.example:8443/", UrlRefusal::WrongOrigin},
      {"https://app.example/", UrlRefusal::WrongOrigin},
      {"https://APP.example:8443/", UrlRefusal::WrongOrigin},
      {"https://user@app.example:8443/", UrlRefusal::WrongOrigin},
      {"https://app.example:8443@evil.example/", UrlRefusal::WrongOrigin},
      {"javascript:alert(1)", UrlRefusal::WrongOrigin},
      {"file:///etc/passwd", UrlRefusal::WrongOrigin},
  };
  for (const auto& [url, refusal] : cases) {
    EXPECT_EQ(check_navigation_url(url, page), refusal) << url;
  }
}

}  // namespace
}  // namespace quarn::browser_attempts
