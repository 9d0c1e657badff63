#include <mutex>

#include "background_fixture.h"

namespace quarn::supervisor::testing {
namespace {

class Scheduling : public BackgroundTest {
 protected:
  std::mutex mutex;
  int refreshes = 0;
  int refreshes_stopped = 0;
  std::chrono::seconds refresh_takes{25};
  int claim_passes = 0;
  std::string seen_token;

  Scheduling() {
    work.refresh_providers = [this](BridgeSupervisor&, const SecretBytes& device_token,
                                    std::stop_token stop) {
      std::chrono::seconds takes;
      {
        std::lock_guard lock(mutex);
        ++refreshes;
        seen_token = std::string(device_token.view());
        takes = refresh_takes;
      }
      if (!steps.sleep_for(takes, stop)) {
        std::lock_guard lock(mutex);
        ++refreshes_stopped;
      }
    };
    work.local_claim_pass = [this](BridgeSupervisor&, const std::shared_ptr<ApplicationHandle>&,
                                   const SecretBytes&, std::stop_token stop) {
      {
        std::lock_guard lock(mutex);
        ++claim_passes;
      }
      steps.sleep_for(5s, stop);
    };
  }

  std::pair<int, int> refresh_counts() {
    std::lock_guard lock(mutex);
    return {refreshes, refreshes_stopped};
  }
};

TEST_F(Scheduling, AProviderRefreshPastItsDeadlineIsAbandonedAndLogged) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->schedule_local_provider_refresh(token());
  steps.settle();
  EXPECT_EQ(refresh_counts(), std::make_pair(1, 0));
  EXPECT_EQ(seen_token, kDeviceToken);

  // A second one while the first runs ends at once.
  supervisor->schedule_local_provider_refresh(token());
  steps.advance(19s);
  EXPECT_EQ(refresh_counts(), std::make_pair(1, 0));
  EXPECT_TRUE(categories().empty());
  EXPECT_TRUE(supervisor->provider_refresh_busy.is_set());

  steps.advance(1s);  // the deadline
  EXPECT_EQ(refresh_counts(), std::make_pair(1, 1));
  // "local_provider_refresh_deadline" is not on the log's allow-list.
  EXPECT_EQ(categories(), std::vector<std::string>{"runtime_error/error"});
  EXPECT_FALSE(supervisor->provider_refresh_busy.is_set());

  // The next heartbeat can start a new one, which finishes in time this time.
  refresh_takes = 3s;
  supervisor->schedule_local_provider_refresh(token());
  steps.advance(30s);
  EXPECT_EQ(refresh_counts(), std::make_pair(2, 1));
  EXPECT_EQ(categories().size(), 1u);
  EXPECT_FALSE(supervisor->provider_refresh_busy.is_set());
}

TEST_F(Scheduling, OneLocalClaimPassAtATime) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->schedule_local_attempt_claim(nullptr, token());
  steps.settle();
  supervisor->schedule_local_attempt_claim(nullptr, token());
  steps.advance(4s);
  EXPECT_EQ(claim_passes, 1);
  EXPECT_TRUE(supervisor->local_claims_busy.is_set());
  steps.advance(1s);
  EXPECT_FALSE(supervisor->local_claims_busy.is_set());
  supervisor->schedule_local_attempt_claim(nullptr, token());
  steps.settle();
  EXPECT_EQ(claim_passes, 2);
}

TEST_F(Scheduling, ShutdownEndsEveryBackgroundTask) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {"/work/a"});
  supervisor->schedule_local_provider_refresh(token());
  supervisor->schedule_local_attempt_claim(nullptr, token());
  supervisor->start_development_poll(token(), supervisor->generation.load());
  steps.settle();
  std::weak_ptr<BridgeSupervisor> weak = supervisor;
  supervisor.reset();
  EXPECT_FALSE(weak.expired());  // the tasks hold it

  steps.shutdown();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(categories().empty());  // a refresh stopped at shutdown is not a missed deadline
}

}  // namespace
}  // namespace quarn::supervisor::testing
