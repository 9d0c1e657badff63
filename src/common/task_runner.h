// Where background work runs. Periodic loops and one-off tasks are handed to a runner, which
// runs each on a thread of its own, detached from whoever spawned it. The stop token each task
// receives is requested when the runner shuts down; long-lived loops end on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace quarn {

class TaskRunner {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;

  virtual ~TaskRunner() = default;
  // Starts `task` and returns at once; nobody waits for it.
  virtual void spawn(Task task) = 0;
};

// One thread per task. Cheap enough here: the busiest user spawns two short tasks every two
// seconds, and a task that finds its work already running ends after one atomic operation.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ThreadTaskRunner();
  // Asks every task to stop but does not wait: the last owner may be one of the tasks.
  ~ThreadTaskRunner() override;
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  // A task that cannot get a thread is dropped (its captures are released at once).
  void spawn(Task task) override;

  // Asks every task to stop and waits until all have ended. Not to be called from a task.
  void shutdown();
  // Tasks spawned and not yet ended (including the release of their captures).
  std::size_t running() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    std::stop_source stop;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarn
