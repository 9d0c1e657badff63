#include "common/task_runner.h"

#include <system_error>
#include <thread>

namespace quarn {

ThreadTaskRunner::ThreadTaskRunner() : state_(std::make_shared<State>()) {}

ThreadTaskRunner::~ThreadTaskRunner() { state_->stop.request_stop(); }

void ThreadTaskRunner::spawn(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  auto finish = [](const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    --state->running;
    state->ended.notify_all();
  };
  try {
    std::thread([state = state_, task = std::move(task), finish]() mutable {
      task(state->stop.get_token());
      // Captures (a supervisor reference, a token) are released before the task counts as
      // ended, so that a runner that reports nothing running holds nothing either.
      task = nullptr;
      finish(state);
    }).detach();
  } catch (const std::system_error&) {
    finish(state_);
  }
}

void ThreadTaskRunner::shutdown() {
  state_->stop.request_stop();
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->running == 0; });
}

std::size_t ThreadTaskRunner::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace quarn
