// Periodic work on an injected clock: ticks every period from the first, which comes at once.
// A tick missed while the caller was busy is skipped, never made up in a burst: after a long
// piece of work the next tick is the first one of the schedule that is not yet past.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "common/time.h"

namespace quarn {

class IntervalTicker {
 public:
  // The clock and sleeper outlive the ticker.
  IntervalTicker(const Clock& clock, Sleeper& sleeper, std::chrono::nanoseconds period);

  // Waits for the next tick; false when `stop` was requested first.
  bool next(std::stop_token stop = {});

 private:
  const Clock& clock_;
  Sleeper& sleeper_;
  std::chrono::nanoseconds period_;
  std::optional<SteadyTime> due_;  // none before the first tick
};

}  // namespace quarn
