// A message dialog service for tests: records every request and answers from a script. With
// `hold`, each dialog stays "open" until the test releases it, so tests can ask what happens
// while a dialog is on screen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <vector>

#include "trust/message_dialogs.h"

namespace quarn::testing {

class ScriptedDialogs final : public trust::MessageDialogs {
 public:
  using Answer = std::expected<bool, trust::DialogUnavailable>;

  // Answers given once each, in order; then `otherwise`.
  void queue(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  void answer_by_default(Answer answer) {
    std::lock_guard lock(mutex_);
    otherwise_ = answer;
  }
  // Keeps every later dialog open until `release` (or a stop request).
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
  // Waits until `count` dialogs have been shown (at most `timeout`); true when they were.
  bool wait_for_shown(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
  }

  std::vector<trust::MessageDialogRequest> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  Answer ask(const trust::MessageDialogRequest& request, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    shown_.push_back(request);
    changed_.notify_all();
    // Polled, so that a stop request from any thread ends the wait.
    while (held_ && !stop.stop_requested()) {
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (stop.stop_requested()) return false;
    if (!answers_.empty()) {
      Answer answer = answers_.front();
      answers_.pop_front();
      return answer;
    }
    return otherwise_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> answers_;
  Answer otherwise_ = false;
  bool held_ = false;
  std::vector<trust::MessageDialogRequest> shown_;
};

}  // namespace quarn::testing
