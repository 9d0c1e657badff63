#include "common/message_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(MessageChannel, SendWaitsForRoomAndGivesUpWhenTheReceiverLeaves) {
  auto [sender, receiver] = make_channel<int>(1);
  ASSERT_EQ(sender.send(1), SendResult::Sent);
  EXPECT_EQ(sender.try_send(2), SendResult::Full);

  std::atomic<bool> sent{false};
  std::thread blocked([&, sender = sender] {
    EXPECT_EQ(sender.send(2), SendResult::Sent);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "the channel is still full";
  EXPECT_EQ(receiver.recv(), 1);
  blocked.join();
  EXPECT_EQ(receiver.recv(), 2);

  // A sender waiting on a full channel is released when the receiver goes.
  ASSERT_EQ(sender.send(3), SendResult::Sent);
  std::thread waiting([sender = sender] { EXPECT_EQ(sender.send(4), SendResult::Closed); });
  std::this_thread::sleep_for(50ms);
  { auto gone = std::move(receiver); }
  waiting.join();
}

}  // namespace
}  // namespace quarn
