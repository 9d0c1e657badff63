// Virtual time for timed loops: sleeping advances the clock at once and is recorded, so a
// 240-second wait runs in microseconds and its schedule can be asserted exactly.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "common/time.h"

namespace quarn::testing {

class VirtualTime final : public Clock, public Sleeper {
 public:
  explicit VirtualTime(SystemTime start = SystemTime(std::chrono::seconds(1'800'000'000)))
      : wall_(start) {}

  SystemTime now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
  }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (stop.stop_requested()) return false;
      sleeps_.push_back(d);
      wall_ += d;
      elapsed_ += d;
      hook = on_sleep_;
    }
    if (hook) hook();
    return !stop.stop_requested();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += d;
    elapsed_ += d;
  }
  void set_wall(SystemTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }
  // Runs after every sleep (outside the lock), e.g. to stop a loop after some iterations.
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  SystemTime wall_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void()> on_sleep_;
};

}  // namespace quarn::testing
