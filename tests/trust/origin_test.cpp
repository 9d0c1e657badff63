#include "trust/origin.h"

#include <gtest/gtest.h>

#include "fake_calling_window.h"
#include "trust/window_guard.h"

namespace quarn::trust {
namespace {

using quarn::testing::FakeCallingWindow;

// The tables are written for the build's default origins.
bool default_origins() {
  return service_origin(Channel::Production) == "https://quarn.one" &&
         service_origin(Channel::Staging) == "https://staging.quarn.one" &&
         service_origin(Channel::Development) == "http://localhost:3000";
}

#define REQUIRE_DEFAULT_ORIGINS() \
  if (!default_origins()) GTEST_SKIP() << "the build overrides the service origins"

TEST(Origin, AllowedOriginTable) {
  REQUIRE_DEFAULT_ORIGINS();
  struct Case {
    Channel channel;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {Channel::Production, "https://quarn.one/workspace/agents", true},
      {Channel::Production, "https://quarn.one/settings/other?x=1#frag", true},
      {Channel::Production, "https://quarn.one", true},
      {Channel::Production, "https://quarn.one:443/workspace/agents", true},
      {Channel::Production, "HTTPS://QUARN.ONE/a", true},
      {Channel::Production, "http://quarn.one/workspace/agents", false},
      {Channel::Production, "https://quarn.one:8443/", false},
      {Channel::Production, "https://staging.quarn.one/", false},
      {Channel::Production, "https://quarn.one.evil.example/", false},
      {Channel::Production, "https://user@quarn.one/", false},
      {Channel::Production, "https://user:pw@quarn.one/", false},
      {Channel::Production, "https://:pw@quarn.one/", false},
      {Channel::Production, "quarn-recorder://localhost/index.html", false},
      {Channel::Production, "about:blank", false},
      {Channel::Production, "", false},
      {Channel::Staging, "https://staging.quarn.one/workspace/agents", true},
      {Channel::Staging, "https://staging.quarn.one:443/", true},
      {Channel::Staging, "https://quarn.one/", false},
      {Channel::Development, "http://localhost:3000/workspace/agents", true},
      {Channel::Development, "http://localhost:3000", true},
      {Channel::Development, "http://localhost/", false},
      {Channel::Development, "http://localhost:80/", false},
      {Channel::Development, "https://localhost:3000/", false},
      {Channel::Development, "http://127.0.0.1:3000/", false},
      {Channel::Development, "http://a@localhost:3000/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin::is_allowed_origin_for(c.url, c.channel), c.allowed)
        << channel_name(c.channel) << " " << c.url;
  }
}

TEST(Origin, RecordingsPage) {
  REQUIRE_DEFAULT_ORIGINS();
  struct Case {
    const char* url;
    std::optional<std::string> page;
  };
  const Case cases[] = {
      {"https://quarn.one/workspace/agents", "https://quarn.one/meeting-recordings"},
      {"https://quarn.one/meeting-recordings/x?q#f", "https://quarn.one/meeting-recordings"},
      {"https://quarn.one:443/a?b=c", "https://quarn.one/meeting-recordings"},
      {"https://quarn.one", "https://quarn.one/meeting-recordings"},
      {"https://quarn.one/meeting-recordings", std::nullopt},
      {"https://quarn.one/meeting-recordings///", std::nullopt},
      {"https://quarn.one/meeting-recordings/?tab=1", std::nullopt},
      {"https://quarn.one/meeting-recordingsx", "https://quarn.one/meeting-recordings"},
      {"https://staging.quarn.one/workspace", std::nullopt},
      {"https://u@quarn.one/workspace", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin::recordings_page_from(c.url, Channel::Production), c.page) << c.url;
  }
  EXPECT_EQ(origin::recordings_page_from("http://localhost:3000/x#y", Channel::Development),
            "http://localhost:3000/meeting-recordings");
}

TEST(WindowGuard, LabelThenUrlThenOrigin) {
  REQUIRE_DEFAULT_ORIGINS();
  struct Case {
    const char* label;
    std::optional<std::string> url;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"main", "https://quarn.one/workspace/agents", std::nullopt},
      {"main", "https://quarn.one/anything/else", std::nullopt},
      {"recorder", "https://quarn.one/workspace/agents", kWindowDenied},
      {"desktop-pairing", "https://quarn.one/desktop/pair", kWindowDenied},
      {"Main", "https://quarn.one/", kWindowDenied},
      {"recorder", std::nullopt, kWindowDenied},
      {"main", std::nullopt, kOriginUnavailable},
      {"main", "https://evil.example/workspace/agents", kOriginDenied},
      {"main", "https://user@quarn.one/", kOriginDenied},
  };
  for (const auto& c : cases) {
    FakeCallingWindow window(c.label, c.url);
    auto result = validate_window(window, Channel::Production);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error(), *c.error) << c.label;
    } else {
      EXPECT_TRUE(result.has_value()) << c.label << " " << *c.url;
    }
  }
  EXPECT_EQ(kWindowDenied, "Desktop command denied for this window");
  EXPECT_EQ(kOriginUnavailable, "Desktop command origin unavailable");
  EXPECT_EQ(kOriginDenied, "Desktop command denied for this origin");
}

TEST(WindowGuard, CookieHeaderJoinsNameValuePairsInOrder) {
  std::vector<WebCookie> cookies;
  EXPECT_TRUE(cookie_header_value(cookies).empty());
  cookies.push_back({"sid", SecretBytes::from("a1=b")});
  EXPECT_EQ(cookie_header_value(cookies).view(), "sid=a1=b");
  cookies.push_back({"empty", SecretBytes()});
  cookies.push_back({"jsc", SecretBytes::from("2")});
  EXPECT_EQ(cookie_header_value(cookies).view(), "sid=a1=b; empty=; jsc=2");
}

}  // namespace
}  // namespace quarn::trust
