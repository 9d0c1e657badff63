#include "recording/store/recording_title.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quarn::recording {
namespace {

using L = RecordingTitleLanguage;

TEST(GeneratedTitle, Table) {
  struct Case {
    const char* started_at;
    std::int32_t offset;
    L language;
    std::optional<std::string> title;  // nullopt: Invalid
  };
  const Case cases[] = {
      {"2026-03-05T01:07:00Z", 480, L::En, "Meeting Mar 5, 09:07"},
      {"2026-03-05T01:07:00Z", 480, L::ZhTw, "會議 2026/3/5 09:07"},
      {"2026-03-05T01:07:00Z", 480, L::ZhCn, "會議 2026/3/5 09:07"},
      {"2026-12-31T20:00:00Z", 480, L::En, "Meeting Jan 1, 04:00"},
      {"2026-01-01T02:30:59Z", -300, L::En, "Meeting Dec 31, 21:30"},
      // Seconds and fractions are dropped, never rounded.
      {"2026-07-04T23:59:59.999Z", 0, L::En, "Meeting Jul 4, 23:59"},
      // The offset written in the text changes nothing but the instant.
      {"2026-03-05T09:07:00+08:00", 480, L::En, "Meeting Mar 5, 09:07"},
      {"2026-03-05T00:05:00Z", 0, L::ZhCn, "會議 2026/3/5 00:05"},
      {"2026-03-05T00:05:00Z", 0, L::En, "Meeting Mar 5, 00:05"},
      {"2026-11-25T10:00:00Z", 0, L::ZhTw, "會議 2026/11/25 10:00"},
      {"2026-03-05T00:00:00Z", 1'559, L::En, "Meeting Mar 6, 01:59"},
      {"2026-03-05T00:00:00Z", -1'559, L::En, "Meeting Mar 3, 22:01"},
      {"2026-03-05T00:00:00Z", 1'560, L::En, std::nullopt},
      {"2026-03-05T00:00:00Z", -1'560, L::En, std::nullopt},
      {"2026-03-05T00:00:00Z", INT32_MAX, L::En, std::nullopt},
      {"2026-03-05T00:00:00Z", INT32_MIN, L::En, std::nullopt},
      {"2026-03-05 01:07", 0, L::En, std::nullopt},
      {"", 0, L::En, std::nullopt},
      // Beyond the SystemTime span, still a calendar date.
      {"9999-12-31T20:00:00Z", 0, L::ZhCn, "會議 9999/12/31 20:00"},
      {"9999-12-31T23:30:00Z", 60, L::En, std::nullopt},  // year 10000
  };
  for (const auto& c : cases) {
    auto title = generated_title(c.started_at, {c.language, c.offset});
    if (c.title) {
      EXPECT_EQ(title, *c.title) << c.started_at << " " << c.offset;
    } else {
      EXPECT_EQ(title, std::unexpected(ManifestError::Invalid)) << c.started_at << " " << c.offset;
    }
  }
}

TEST(RecordingTitleContextTest, ReaderTable) {
  struct Case {
    const char* text;
    std::optional<RecordingTitleContext> expected;
  };
  const Case cases[] = {
      {R"({"language":"zh-TW","utcOffsetMinutes":-570})", RecordingTitleContext{L::ZhTw, -570}},
      {R"({"utcOffsetMinutes":0,"language":"en"})", RecordingTitleContext{L::En, 0}},
      {R"(["zh-CN",345])", RecordingTitleContext{L::ZhCn, 345}},
      {R"({"language":"zh-CN","utcOffsetMinutes":2147483647})",
       RecordingTitleContext{L::ZhCn, INT32_MAX}},
      {R"({"language":"zh-tw","utcOffsetMinutes":0})", std::nullopt},
      {R"({"language":"EN","utcOffsetMinutes":0})", std::nullopt},
      {R"({"language":"en","utcOffsetMinutes":1.5})", std::nullopt},
      {R"({"language":"en","utcOffsetMinutes":60.0})", std::nullopt},
      {R"({"language":"en","utcOffsetMinutes":2147483648})", std::nullopt},
      {R"({"language":"en","utcOffsetMinutes":"60"})", std::nullopt},
      {R"({"language":"en"})", std::nullopt},
      {R"({"language":"en","utcOffsetMinutes":0,"extra":1})", std::nullopt},
      {R"({"language":"en","utcOffsetMinutes":0,"language":"en"})", std::nullopt},
      {R"({"language":{"en":null},"utcOffsetMinutes":0})", std::nullopt},
      {R"(["en",0,0])", std::nullopt},
      {R"(["en"])", std::nullopt},
      {R"("en")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto context = from_json_text<RecordingTitleContext>(c.text);
    if (c.expected) {
      ASSERT_TRUE(context.has_value()) << c.text << ": " << context.error().message;
      EXPECT_EQ(*context, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(context.has_value()) << c.text;
    }
  }
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(RecordingTitleContextTest, NativeTakesTheLocalZoneAndTheChosenLanguage) {
  const ChosenTitleLanguage none = [] { return std::optional<L>(); };
  {
    ScopedTimeZone zone("Pacific/Marquesas");  // UTC-09:30
    EXPECT_EQ(RecordingTitleContext::native(none), (RecordingTitleContext{L::En, -570}));
  }
  {
    ScopedTimeZone zone("Asia/Kathmandu");  // UTC+05:45
    EXPECT_EQ(RecordingTitleContext::native([] { return std::optional<L>(L::ZhTw); }),
              (RecordingTitleContext{L::ZhTw, 345}));
  }
  {
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(RecordingTitleContext::native(nullptr), (RecordingTitleContext{L::En, 0}));
  }
}

}  // namespace
}  // namespace quarn::recording
