#include "common/interval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stepped_time.h"
#include "virtual_time.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Seconds = std::vector<std::chrono::milliseconds>;

// Runs each task at once on the caller's thread: with virtual time the schedule's whole life
// then passes inside `add`.
class InlineRunner final : public TaskRunner {
 public:
  void spawn(Task task) override { task(stop_.get_token()); }

 private:
  std::stop_source stop_;
};

// What the ticks saw: when each loop ticked, in order, and on which threads.
struct Ticks {
  std::mutex mutex;
  std::map<std::string, Seconds> at;
  std::vector<std::string> order;
  std::set<std::thread::id> threads;

  PeriodicSchedule::Tick of(std::string name, const Clock& clock) {
    return [this, name, &clock](std::stop_token) {
      std::lock_guard lock(mutex);
      at[name].push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          clock.steady_now().time_since_epoch()));
      order.push_back(name);
      threads.insert(std::this_thread::get_id());
      return true;
    };
  }
  Seconds of(const std::string& name) {
    std::lock_guard lock(mutex);
    return at[name];
  }
};

TEST(PeriodicSchedule, LoopsOfDifferentPeriodsShareOneWakeUpPerSecond) {
  testing::SteppedTime time;
  PeriodicSchedule schedule(time.tasks(), time, time);
  Ticks ticks;
  schedule.add(1s, 0s, ticks.of("tray", time));     // every second, at once
  schedule.add(2s, 0s, ticks.of("widget", time));   // every two seconds, at once
  schedule.add(2s, 2s, ticks.of("relay", time));    // every two seconds, after the first wait
  // The thread may start before the second loop is added and then wake once more for it: count
  // the wake-ups from the first sleep after the ticks at 0 s.
  time.advance(0s);
  const std::size_t sleeps_at_start = time.sleeps();
  time.advance(6s);

  EXPECT_EQ(ticks.of("tray"), (Seconds{0s, 1s, 2s, 3s, 4s, 5s, 6s}));
  EXPECT_EQ(ticks.of("widget"), (Seconds{0s, 2s, 4s, 6s}));
  EXPECT_EQ(ticks.of("relay"), (Seconds{2s, 4s, 6s}));
  // One thread serves them all, waking once a second, and runs the ticks of one moment in the
  // order the loops were added.
  EXPECT_EQ(time.spawned(), 1u);
  EXPECT_EQ(ticks.threads.size(), 1u);
  EXPECT_EQ(time.sleeps() - sleeps_at_start, 6u);  // one for each second
  EXPECT_EQ(std::vector<std::string>(ticks.order.begin(), ticks.order.begin() + 5),
            (std::vector<std::string>{"tray", "widget", "tray", "tray", "widget"}));
}

TEST(PeriodicSchedule, ALoopAddedDuringALongWaitTicksAtOnceThenOnTheGrid) {
  testing::SteppedTime time;
  PeriodicSchedule schedule(time.tasks(), time, time);
  Ticks ticks;
  schedule.add(10s, 0s, ticks.of("slow", time));
  time.advance(3500ms);  // the schedule sleeps until 10 s
  schedule.add(2s, 0s, ticks.of("poll", time));
  time.advance(6500ms);

  // The new loop's first tick wakes the schedule at once; the next ones keep to whole seconds
  // of the schedule, at least a period apart.
  EXPECT_EQ(ticks.of("poll"), (Seconds{3500ms, 6s, 8s, 10s}));
  EXPECT_EQ(ticks.of("slow"), (Seconds{0s, 10s}));
}

TEST(PeriodicSchedule, MissedTicksAreSkippedAndALoopLeavesWhenItsTickSaysSo) {
  testing::VirtualTime time;
  auto runner = std::make_shared<InlineRunner>();
  PeriodicSchedule schedule(runner, time, time);
  auto held = std::make_shared<int>(0);
  Seconds at;
  // How long the work of each tick takes; after the last tick the loop leaves.
  const std::vector<std::chrono::milliseconds> work{0ms, 3000ms, 2500ms, 0ms, 999ms, 0ms};
  schedule.add(1s, 0s, [&, held](std::stop_token) {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        time.steady_now().time_since_epoch()));
    time.advance(work[at.size() - 1]);
    return at.size() < work.size();
  });

  // The schedule's thread ended with its last loop (so `add` returned), and the loop's
  // captures are gone.
  EXPECT_EQ(at, (Seconds{0s, 1s, 4s, 7s, 8s, 9s}));
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 500ms, 1s, 1ms}));
  EXPECT_EQ(held.use_count(), 1);
}

TEST(PeriodicSchedule, StoppingTheRunnerEndsEveryLoopAndReleasesIt) {
  testing::SteppedTime time;
  PeriodicSchedule schedule(time.tasks(), time, time);
  auto held = std::make_shared<int>(0);
  std::atomic<int> ticks{0};
  schedule.add(2s, 0s, [held, &ticks](std::stop_token) { return ++ticks > 0; });
  time.advance(3s);
  EXPECT_EQ(ticks.load(), 2);
  time.shutdown();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quarn
