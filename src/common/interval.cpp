#include "common/interval.h"

namespace quarn {

IntervalTicker::IntervalTicker(const Clock& clock, Sleeper& sleeper,
                               std::chrono::nanoseconds period)
    : clock_(clock),
      sleeper_(sleeper),
      period_(period > std::chrono::nanoseconds::zero() ? period : std::chrono::nanoseconds(1)) {}

bool IntervalTicker::next(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  const SteadyTime now = clock_.steady_now();
  if (!due_) {
    due_ = now + period_;
    return true;
  }
  SteadyTime due = *due_;
  if (due < now) {
    // Skip every tick that passed while the caller worked; a point of the schedule that is
    // exactly now still counts.
    const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - due);
    due += period_ * ((behind.count() + period_.count() - 1) / period_.count());
  }
  if (due > now && !sleeper_.sleep_for(due - now, stop)) return false;
  if (stop.stop_requested()) return false;
  due_ = due + period_;
  return true;
}

}  // namespace quarn
