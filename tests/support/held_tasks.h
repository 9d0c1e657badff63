// A task runner that keeps every task it is given without running it, so that a scheduled
// restart can be seen waiting and never outlives the test that caused it.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "common/task_runner.h"

namespace quarn::testing {

class HeldTasks final : public TaskRunner {
 public:
  void spawn(Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  // Releases the held tasks unrun.
  void drop() {
    std::vector<Task> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }

 private:
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace quarn::testing
