#include "common/interval.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace quarn {

namespace {

using std::chrono::nanoseconds;

// `d` rounded up to a whole number of `step`s, at least one.
nanoseconds whole_steps(nanoseconds d, nanoseconds step) {
  const auto steps = std::max<std::int64_t>(1, (d.count() + step.count() - 1) / step.count());
  return step * steps;
}

}  // namespace

struct PeriodicSchedule::State {
  struct Loop {
    nanoseconds period;
    SteadyTime due;
    Tick tick;
    std::uint64_t order;  // ticks of one moment run in the order the loops were added
  };

  State(std::shared_ptr<TaskRunner> tasks, const Clock& clock, Sleeper& sleeper, nanoseconds step)
      : tasks(std::move(tasks)),
        clock(clock),
        sleeper(sleeper),
        step(step > nanoseconds::zero() ? step : nanoseconds(1)),
        origin(clock.steady_now()) {}

  // The first point of the grid at or after `t`.
  SteadyTime on_grid(SteadyTime t) const {
    if (t <= origin) return origin;
    const auto into = std::chrono::duration_cast<nanoseconds>(t - origin);
    return origin + whole_steps(into, step);
  }

  // The loop's next tick after the one due at `due`, skipping every point already past `now`
  // (a point that is exactly now still counts).
  SteadyTime next_due(const Loop& loop, SteadyTime due, SteadyTime now) const {
    SteadyTime next = on_grid(due + loop.period);
    if (next < now) {
      const auto behind = std::chrono::duration_cast<nanoseconds>(now - next);
      next += loop.period * ((behind.count() + loop.period.count() - 1) / loop.period.count());
    }
    return next;
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stop.stop_requested() || loops.empty()) {
        std::list<Loop> ended = std::move(loops);
        loops.clear();
        running = false;
        lock.unlock();
        return;  // `ended` releases the loops' captures outside the lock
      }
      const SteadyTime now = clock.steady_now();
      const SteadyTime next =
          std::ranges::min_element(loops, {}, [](const Loop& loop) { return loop.due; })->due;
      if (next > now) {
        wake = std::stop_source();
        sleeping_until = next;
        std::stop_source woken = wake;
        lock.unlock();
        {
          std::stop_callback forward(stop, [woken]() mutable { woken.request_stop(); });
          sleeper.sleep_for(next - now, woken.get_token());
        }
        lock.lock();
        sleeping_until.reset();
        continue;
      }
      // Every loop due now leaves the list while its tick runs, so `add` never waits for a tick.
      std::list<Loop> due;
      for (auto it = loops.begin(); it != loops.end();) {
        auto at = it++;
        if (at->due <= now) due.splice(due.end(), loops, at);
      }
      due.sort([](const Loop& a, const Loop& b) { return a.order < b.order; });
      lock.unlock();
      for (auto it = due.begin(); it != due.end();) {
        auto at = it++;
        if (!at->tick(stop)) due.erase(at);
      }
      const SteadyTime after = clock.steady_now();
      for (Loop& loop : due) loop.due = next_due(loop, loop.due, after);
      lock.lock();
      loops.splice(loops.end(), due);
    }
  }

  const std::shared_ptr<TaskRunner> tasks;
  const Clock& clock;
  Sleeper& sleeper;
  const nanoseconds step;
  const SteadyTime origin;

  std::mutex mutex;
  std::list<Loop> loops;  // but for those whose tick is running
  std::uint64_t added = 0;
  bool running = false;   // the schedule's thread exists
  std::optional<SteadyTime> sleeping_until;  // while the thread sleeps: its wake-up
  std::stop_source wake;                     // ends that sleep early
};

PeriodicSchedule::PeriodicSchedule(std::shared_ptr<TaskRunner> tasks, const Clock& clock,
                                   Sleeper& sleeper, nanoseconds step)
    : state_(std::make_shared<State>(std::move(tasks), clock, sleeper, step)) {}

void PeriodicSchedule::add(nanoseconds period, nanoseconds first, Tick tick) {
  State& state = *state_;
  bool start = false;
  {
    std::lock_guard lock(state.mutex);
    const SteadyTime now = state.clock.steady_now();
    const SteadyTime due =
        first <= nanoseconds::zero() ? now : state.on_grid(now + first);
    state.loops.push_back({whole_steps(period, state.step), due, std::move(tick), state.added++});
    if (!state.running) {
      state.running = true;
      start = true;
    } else if (state.sleeping_until && due < *state.sleeping_until) {
      state.wake.request_stop();
    }
  }
  if (start) {
    state.tasks->spawn([state = state_](std::stop_token stop) { state->run(std::move(stop)); });
  }
}

}  // namespace quarn
