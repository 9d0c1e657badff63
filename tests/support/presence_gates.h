// Presence gates for tests, compiled into the tests only: nothing in the application can
// select a gate that does not ask the user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "trust/presence.h"

namespace quarn::testing {

// Answers `allow` without asking anyone; counts the questions. With `hold`, each question
// waits until released, as a prompt on screen would.
class ScriptedPresenceGate final : public trust::PresenceGate {
 public:
  explicit ScriptedPresenceGate(bool allow = true) : allow_(allow) {}

  void set_allow(bool allow) { allow_ = allow; }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  int asked() const { return asked_; }
  bool wait_for_asked(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return asked_ >= count; });
  }

  bool confirm_presence() override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return allow_;
  }

 private:
  std::atomic<bool> allow_;
  std::atomic<int> asked_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

}  // namespace quarn::testing
