// Virtual time for background tasks on real threads. A task that sleeps blocks until the test
// moves time past its wake-up; `advance` does that in steps, one wake-up at a time, and after
// each step waits until every task is asleep again or has ended. So a test can say "35 seconds
// later" and then look at what the tasks did.
//
// Tasks must be spawned through `tasks()`, which runs them on threads and counts them under the
// same lock as the sleepers, so "every task asleep" is never judged from a torn reading.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/task_runner.h"
#include "common/time.h"

namespace quarn::testing {

class SteppedTime final : public Clock, public Sleeper {
 public:
  explicit SteppedTime(SystemTime start = SystemTime(std::chrono::seconds(1'800'000'000)))
      : start_(start), tasks_(std::make_shared<Tasks>(*this)) {}
  ~SteppedTime() override { shutdown(); }

  SystemTime now() const override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
  }
  std::chrono::nanoseconds elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    std::unique_lock lock(mutex_);
    const auto wake = elapsed_ + d;
    ++sleeps_;
    auto entry = sleepers_.insert(sleepers_.end(), Sleeping{wake, stop});
    changed_.notify_all();
    const bool woke = changed_.wait(lock, stop, [&] { return elapsed_ >= wake; });
    sleepers_.erase(entry);
    changed_.notify_all();
    return woke;
  }

  std::shared_ptr<TaskRunner> tasks() const { return tasks_; }
  // Sleeps begun (each one a wake-up of a task when it ends) and tasks spawned through `tasks()`
  // so far.
  std::size_t sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::size_t spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
  }

  // Waits until every task sleeps with its wake-up still ahead. A step may hold much real work
  // (hundreds of requests to the fake service), so a loaded machine gets a minute; once tasks
  // failed to settle, later steps do not wait again.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock lock(mutex_);
    while (!settled()) {
      if (unsettled_) return;
      if (changed_.wait_until(lock, give_up) == std::cv_status::timeout && !settled()) {
        ADD_FAILURE() << "background tasks did not settle";
        unsettled_ = true;
        return;
      }
    }
  }

  // Waits (in real time, at most 10 s) until `count` sleepers wait for a wake-up still ahead.
  // For sleeps that a thread outside `tasks()` starts: `settle` cannot know they are coming.
  bool wait_for_sleepers(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, give_up, [&] {
      std::size_t asleep = 0;
      for (const Sleeping& sleeping : sleepers_) asleep += sleeping.wake > elapsed_ ? 1 : 0;
      return asleep >= count;
    });
  }

  // Moves time forward by `d`, waking sleepers in the order of their wake-ups.
  void advance(std::chrono::nanoseconds d) {
    settle();
    std::chrono::nanoseconds target;
    {
      std::lock_guard lock(mutex_);
      target = elapsed_ + d;
    }
    for (;;) {
      bool last;
      {
        std::lock_guard lock(mutex_);
        std::optional<std::chrono::nanoseconds> next;
        for (const Sleeping& sleeping : sleepers_) {
          if (sleeping.wake > elapsed_ && (!next || sleeping.wake < *next)) next = sleeping.wake;
        }
        last = !next || *next > target;
        elapsed_ = last ? target : *next;
        changed_.notify_all();
      }
      settle();
      if (last) return;
    }
  }

  // Stops every task (their sleeps end at once) and waits until all have ended.
  void shutdown() { tasks_->threads.shutdown(); }

 private:
  class Tasks final : public TaskRunner {
   public:
    explicit Tasks(SteppedTime& time) : time_(time) {}
    void spawn(Task task) override {
      {
        std::lock_guard lock(time_.mutex_);
        ++time_.running_;
        ++time_.spawned_;
      }
      threads.spawn([this, task = std::move(task)](std::stop_token stop) mutable {
        task(stop);
        task = nullptr;
        std::lock_guard lock(time_.mutex_);
        --time_.running_;
        time_.changed_.notify_all();
      });
    }
    ThreadTaskRunner threads;

   private:
    SteppedTime& time_;
  };

  // Called with the lock held.
  bool settled() const {
    // A sleeper that is due or asked to stop is about to run again.
    std::size_t asleep = 0;
    for (const Sleeping& sleeping : sleepers_) {
      asleep += sleeping.wake > elapsed_ && !sleeping.stop.stop_requested() ? 1 : 0;
    }
    return asleep == running_;
  }

  const SystemTime start_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::chrono::nanoseconds elapsed_{0};
  struct Sleeping {
    std::chrono::nanoseconds wake;
    std::stop_token stop;
  };
  std::list<Sleeping> sleepers_;
  std::size_t running_ = 0;
  std::size_t sleeps_ = 0;
  std::size_t spawned_ = 0;
  bool unsettled_ = false;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace quarn::testing
