#include "common/interval.h"

#include <gtest/gtest.h>

#include "virtual_time.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(IntervalTicker, FirstTickAtOnceAndMissedTicksSkipped) {
  testing::VirtualTime time;
  const auto start = time.steady_now();
  IntervalTicker ticker(time, time, 2s);
  std::vector<std::chrono::milliseconds> ticks;
  while (ticks.size() < 4 && ticker.next()) {
    ticks.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.steady_now() - start));
    // The second tick's work takes five seconds: the ticks due at 4 s and 6 s are not made up.
    if (ticks.size() == 2) time.advance(5s);
  }
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{0ms, 2000ms, 8000ms, 10000ms}));
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 1s, 2s}));
}

TEST(IntervalTicker, EndsWhenStoppedDuringTheWait) {
  testing::VirtualTime time;
  IntervalTicker ticker(time, time, 2s);
  std::stop_source stop;
  time.on_sleep([&] { stop.request_stop(); });
  EXPECT_TRUE(ticker.next(stop.get_token()));
  EXPECT_FALSE(ticker.next(stop.get_token()));
}

}  // namespace
}  // namespace quarn
