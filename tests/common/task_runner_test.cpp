#include "common/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "poll_until.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// A count the tasks raise and the test waits on (10 s at most, in real time).
class Gate {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool reached(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Waits (10 s at most) until `done` holds; the runner's counts change as its threads go.
template <typename Done>
bool eventually(Done done) {
  return ::quarn::testing::poll_until(done, 10s, 1ms);
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(ThreadTaskRunner, RunsEveryTaskAndLeavesNoThreadAfterShutdown) {
  const std::size_t before = process_threads();
  ThreadTaskRunner runner;
  std::atomic<int> ran{0};
  std::vector<std::thread> spawners;
  for (int s = 0; s < 4; ++s) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 50; ++i) runner.spawn([&](std::stop_token) { ++ran; });
    });
  }
  for (auto& spawner : spawners) spawner.join();
  runner.shutdown();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(runner.running(), 0u);
  EXPECT_EQ(runner.threads(), 0u);
  EXPECT_TRUE(eventually([&] { return process_threads() <= before; }))
      << process_threads() << " threads, " << before << " before";
}

TEST(ThreadTaskRunner, TasksRunAtOnceBesideTasksThatDoNotEnd) {
  // Each task waits until all have started: one queued behind another would never start.
  ThreadTaskRunner runner;
  constexpr std::size_t kTasks = ThreadTaskRunner::kIdleThreads * 2;
  Gate started;
  std::atomic<bool> all{true};
  for (std::size_t i = 0; i < kTasks; ++i) {
    runner.spawn([&](std::stop_token) {
      started.arrive();
      if (!started.reached(kTasks)) all = false;
    });
  }
  ASSERT_TRUE(started.reached(kTasks));
  EXPECT_TRUE(eventually([&] { return runner.running() == 0; }));
  EXPECT_TRUE(all);
  // Of the threads that served them, only a few stay to wait for more.
  EXPECT_EQ(runner.threads(), ThreadTaskRunner::kIdleThreads);
  runner.shutdown();
}

TEST(ThreadTaskRunner, AWaitingThreadTakesTheNextTask) {
  ThreadTaskRunner runner;
  std::mutex mutex;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    runner.spawn([&](std::stop_token) {
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
    ASSERT_TRUE(eventually([&] { return runner.running() == 0; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(runner.threads(), 1u);
  runner.shutdown();
  EXPECT_EQ(runner.threads(), 0u);
}

TEST(ThreadTaskRunner, ShutdownStopsLongLivedTasks) {
  ThreadTaskRunner runner;
  Gate started;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    runner.spawn([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      started.arrive();
      cv.wait(lock, stop, [] { return false; });
      ++stopped;
    });
  }
  ASSERT_TRUE(started.reached(3));
  runner.shutdown();
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(runner.threads(), 0u);
  // A task given after the shutdown still runs, with its stop already requested.
  std::atomic<bool> saw_stop{false};
  Gate ran;
  runner.spawn([&](std::stop_token stop) {
    saw_stop = stop.stop_requested();
    ran.arrive();
  });
  ASSERT_TRUE(ran.reached(1));
  runner.shutdown();
  EXPECT_TRUE(saw_stop);
}

TEST(ThreadTaskRunner, TheLastOwnerMayBeOneOfItsTasks) {
  auto runner = std::make_shared<ThreadTaskRunner>();
  std::weak_ptr<ThreadTaskRunner> weak = runner;
  Gate let_go;
  runner->spawn([keep = runner, &let_go](std::stop_token) mutable {
    EXPECT_TRUE(let_go.reached(1));
    keep.reset();  // the runner ends here, on its own thread
  });
  runner.reset();
  let_go.arrive();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace quarn
