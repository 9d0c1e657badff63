#include "app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quarn::app {
namespace {

using namespace std::chrono_literals;

AppState make_state() { return AppState(nullptr, nullptr, nullptr, nullptr); }

TEST(AppState, StartsWithEveryFlagClearAndTheUpdateGateFree) {
  auto state = make_state();
  EXPECT_FALSE(state.quitting.load());
  EXPECT_FALSE(state.autostart_enabled.load());
  EXPECT_EQ(state.update.load(), UpdateStatus::Unchecked);
  EXPECT_FALSE(state.activation.initialized());

  auto lease = state.update.pending.try_lock();
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE((*lease)->has_value());
  // The gate is only ever tried: a second taker fails at once instead of waiting.
  EXPECT_FALSE(state.update.pending.try_lock().has_value());
  lease.reset();
  EXPECT_TRUE(state.update.pending.try_lock().has_value());
}

TEST(ActivationCell, RacingCallersRunTheSequenceOnceAndWaitersReturnAfterItClosed) {
  ActivationCell cell;
  std::atomic<int> runs{0};
  std::atomic<int> returned_before_close{0};
  std::atomic<bool> closed{false};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto permit = cell.acquire();
      if (!permit) {
        if (!closed.load()) returned_before_close.fetch_add(1);
        return;
      }
      runs.fetch_add(1);
      std::this_thread::sleep_for(20ms);  // other callers queue meanwhile
      closed.store(true);
      permit->close();
    });
  }
  callers.clear();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(returned_before_close.load(), 0);
  EXPECT_TRUE(cell.initialized());
  EXPECT_FALSE(cell.acquire().has_value());
}

TEST(ActivationCell, AnAbandonedHolderHandsThePermitToTheNextCaller) {
  ActivationCell cell;
  auto first = cell.acquire();
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> second_ran{false};
  std::jthread second([&] {
    auto permit = cell.acquire();
    ASSERT_TRUE(permit.has_value());
    second_ran.store(true);
    permit->close();
  });
  first.reset();  // dropped without closing: the gate stays open
  second.join();
  EXPECT_TRUE(second_ran.load());
  EXPECT_TRUE(cell.initialized());
}

TEST(ActivationCell, AStoppedWaiterLeavesWithoutThePermit) {
  ActivationCell cell;
  auto holder = cell.acquire();
  ASSERT_TRUE(holder.has_value());
  std::stop_source stop;
  std::atomic<bool> got_permit{true};
  std::jthread waiter([&] { got_permit.store(cell.acquire(stop.get_token()).has_value()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got_permit.load());
  EXPECT_FALSE(cell.initialized());
  // The holder still owns the gate and can complete it.
  holder->close();
  EXPECT_TRUE(cell.initialized());
}

}  // namespace
}  // namespace quarn::app
