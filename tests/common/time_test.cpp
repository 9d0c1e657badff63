#include "common/time.h"

#include <gtest/gtest.h>

#include <thread>

#include "virtual_time.h"

namespace quarn {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Rfc3339, Formatting) {
  EXPECT_EQ(format_rfc3339(SystemTime(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(SystemTime(seconds(951782400))), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_rfc3339(SystemTime(seconds(1700000000) + nanoseconds(120000000))),
            "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(format_rfc3339(SystemTime(seconds(1700000000) + nanoseconds(1))),
            "2023-11-14T22:13:20.000000001Z");
  // Out of range falls back to the epoch.
  EXPECT_EQ(format_rfc3339(SystemTime(seconds(-1))), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, ParsingTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_ns;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000LL * 1000000000},
      {"2023-11-14t22:13:20.5z", 1700000000LL * 1000000000 + 500000000},
      {"2023-11-15T00:13:20+02:00", 1700000000LL * 1000000000},
      {"2023-11-14T21:13:20-01:00", 1700000000LL * 1000000000},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1000000000},
      {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2023-11-14T22:13:20", std::nullopt},   // offset is required
      {"2023-11-14T22:13:60Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20.1234567891Z", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"23-11-14T22:13:20Z", std::nullopt},
      // Outside what 64-bit nanoseconds hold: refused, not wrapped into another instant.
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"2262-01-01T00:00:00Z", 9214646400LL * 1000000000},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    if (!c.unix_ns) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(t->time_since_epoch().count(), *c.unix_ns) << c.text;
    }
  }
}

TEST(Rfc3339, WholeSecondsAndCivilTimeCoverEveryYear) {
  EXPECT_EQ(parse_rfc3339_seconds("9999-12-31T23:59:59.999+01:00"), 253402297199LL);
  EXPECT_EQ(parse_rfc3339_seconds("0000-01-01T00:00:00Z"), -62167219200LL);
  EXPECT_EQ(parse_rfc3339_seconds("1969-12-31T23:59:59.5Z"), -1);  // the fraction is dropped
  EXPECT_FALSE(parse_rfc3339_seconds("2023-11-14T22:13:20").has_value());

  const CivilTime before_epoch = civil_from_unix_seconds(-1);
  EXPECT_EQ(before_epoch.year, 1969);
  EXPECT_EQ(before_epoch.month, 12u);
  EXPECT_EQ(before_epoch.day, 31u);
  EXPECT_EQ(before_epoch.hour, 23u);
  EXPECT_EQ(before_epoch.minute, 59u);
  EXPECT_EQ(before_epoch.second, 59u);
  const CivilTime leap = civil_from_unix_seconds(1709164800 + 3723);
  EXPECT_EQ(leap.year, 2024);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
  EXPECT_EQ(leap.hour, 1u);
  EXPECT_EQ(leap.minute, 2u);
  EXPECT_EQ(leap.second, 3u);
}

TEST(VirtualTimeDouble, SleepsAdvanceAndAreRecorded) {
  testing::VirtualTime vt;
  auto start = vt.steady_now();
  auto wall = vt.now();
  EXPECT_TRUE(vt.sleep_for(std::chrono::milliseconds(500)));
  EXPECT_TRUE(vt.sleep_for(seconds(15)));
  EXPECT_EQ(vt.steady_now() - start, std::chrono::milliseconds(15500));
  EXPECT_EQ(vt.now() - wall, std::chrono::milliseconds(15500));
  EXPECT_EQ(vt.sleeps().size(), 2u);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(vt.sleep_for(seconds(1), stop.get_token()));
}

TEST(SystemSleeperTest, StopWakesEarly) {
  std::stop_source stop;
  SystemSleeper sleeper;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(sleeper.sleep_for(std::chrono::hours(1), stop.get_token()));
  EXPECT_TRUE(sleeper.sleep_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace quarn
