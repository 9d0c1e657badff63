// Periodic work on an injected clock. The loops of the process share one schedule, so that ticks
// falling due together are served by one wake-up of one thread: every tick but a loop's first
// lands on the schedule's grid (one point a second), and each loop keeps its own period on it.
// A tick missed while other ticks ran is skipped, never made up in a burst: the loop's next tick
// is the first point of its schedule that is not yet past.
//
// The ticks run one after another on the schedule's thread, a task of the runner that exists
// only while some loop is scheduled and sleeps in one timed wait between ticks. A tick that may
// block for long (a request to a service) hands that work to a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "common/task_runner.h"
#include "common/time.h"

namespace quarn {

class PeriodicSchedule {
 public:
  // One tick of a loop; false takes the loop off the schedule (the callable is then released).
  using Tick = std::move_only_function<bool(std::stop_token)>;
  static constexpr std::chrono::nanoseconds kStep = std::chrono::seconds(1);

  // The clock and sleeper outlive every tick; the runner is kept. The schedule's thread, and with
  // it every loop, ends when the runner asks its tasks to stop.
  PeriodicSchedule(std::shared_ptr<TaskRunner> tasks, const Clock& clock, Sleeper& sleeper,
                   std::chrono::nanoseconds step = kStep);

  // Schedules `tick` every `period` (whole steps, rounded up). The first tick comes at once when
  // `first` is zero, else at the first point of the grid at least `first` from now. Ticks due at
  // the same moment run in the order their loops were added. Returns at once.
  void add(std::chrono::nanoseconds period, std::chrono::nanoseconds first, Tick tick);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarn
