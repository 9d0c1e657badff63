#include <atomic>
#include <mutex>

#include "background_fixture.h"

namespace quarn::supervisor::testing {
namespace {

// Scripted executors that count their calls; the file executor can hold its first attempt for
// a while in virtual time.
struct Executors {
  std::mutex mutex;
  std::vector<ClaimOutcome> file_outcomes;  // one per call, then nothing claimed
  std::vector<ClaimOutcome> terminal_outcomes;
  int file_calls = 0;
  int terminal_calls = 0;
  std::chrono::seconds first_file_duration{0};
  ClaimAccessCheck last_file_check;
  std::vector<std::string> file_roots;

  static ClaimOutcome next(std::vector<ClaimOutcome>& script, int call) {
    return call <= static_cast<int>(script.size()) ? script[call - 1]
                                                   : ClaimOutcome::nothing_claimed();
  }
};

class DevelopmentPoll : public BackgroundTest {
 protected:
  Executors scripted;

  DevelopmentPoll() {
    service.on("POST", kClaimPath, Reply::json(200, R"({"outcome":"none"})"));
    executors.file = [this](const FileClaim& claim) {
      int call;
      std::chrono::seconds duration;
      {
        std::lock_guard lock(scripted.mutex);
        call = ++scripted.file_calls;
        duration = call == 1 ? scripted.first_file_duration : 0s;
        scripted.last_file_check = claim.access_changed;
        scripted.file_roots = claim.roots;
      }
      if (duration.count() > 0) steps.sleep_for(duration, claim.transport.stop);
      std::lock_guard lock(scripted.mutex);
      return Executors::next(scripted.file_outcomes, call);
    };
    executors.terminal = [this](const TerminalClaim&) {
      std::lock_guard lock(scripted.mutex);
      return Executors::next(scripted.terminal_outcomes, ++scripted.terminal_calls);
    };
  }

  std::pair<int, int> calls() {
    std::lock_guard lock(scripted.mutex);
    return {scripted.file_calls, scripted.terminal_calls};
  }
};

TEST_F(DevelopmentPoll, WithoutSharedFoldersNothingIsClaimedButThePollKeepsRunning) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {});
  supervisor->start_development_poll(token(), supervisor->generation.load());
  steps.advance(10s);

  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(calls(), std::make_pair(0, 0));
  EXPECT_TRUE(supervisor->development_poll_running.is_set());
  EXPECT_FALSE(supervisor->file_claims_busy().is_set());
  EXPECT_FALSE(supervisor->terminal_claims_busy().is_set());

  // Once a folder is shared, the next pass claims.
  supervisor->configuration.lock()->local_project_roots = {"/work/project"};
  steps.advance(2s);
  EXPECT_EQ(count("POST", kClaimPath), 1u);
  EXPECT_EQ(calls(), std::make_pair(1, 1));
}

TEST_F(DevelopmentPoll, ClaimsWithTheDeviceTokenAndLogsOnlyWhatHappened) {
  scripted.file_outcomes = {ClaimOutcome::committed(), ClaimOutcome::failed("File request is bad"),
                            ClaimOutcome::nothing_claimed()};
  scripted.terminal_outcomes = {ClaimOutcome::nothing_claimed(), ClaimOutcome::committed(),
                                ClaimOutcome::failed("Terminal claim was rejected")};
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {"/work/b", "/work/a", "/work/a/"});
  supervisor->start_development_poll(token(), supervisor->generation.load());
  steps.advance(4s);  // passes at 0, 2 and 4 s

  auto claims = service.requests("POST", kClaimPath);
  ASSERT_EQ(claims.size(), 3u);
  for (const auto& claim : claims) {
    EXPECT_EQ(claim.header("authorization"), std::string("Bearer ") + kDeviceToken);
    EXPECT_EQ(claim.body, std::string(R"({"provider_registration_id":")") + kFileProvider +
                              R"(","worker_instance_id":")" + supervisor->worker_instance_id +
                              R"(","executor_version":"quarn-desktop-file-attempt/1",)"
                              R"("lease_seconds":60})");
  }
  EXPECT_EQ(claims[1].at - claims[0].at, 2s);
  EXPECT_EQ(scripted.file_roots, (std::vector<std::string>{"/work/a", "/work/b"}));

  // Two commits (info) and two failures (error); nothing claimed logs nothing. Neither
  // category is on the log's allow-list, so both are stored under the fallback name.
  auto logged = categories();
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"runtime_error/error", "runtime_error/error",
                                              "runtime_error/info", "runtime_error/info"}));
}

TEST_F(DevelopmentPoll, RefusedOrUnreadableClaimsAreLoggedOncePerPass) {
  for (Reply reply : {Reply::json(409, "{}"), Reply::json(500, "{}"),
                      Reply::json(200, R"({"outcome":1})"), Reply::dropped()}) {
    service.queue("POST", kClaimPath, reply);
  }
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {"/work/a"});
  supervisor->start_development_poll(token(), supervisor->generation.load());
  steps.advance(6s);

  EXPECT_EQ(count("POST", kClaimPath), 4u);
  EXPECT_EQ(calls().first, 0);  // no reply reached the file executor
  const auto logged = categories();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "runtime_error/error"), 4);
}

TEST_F(DevelopmentPoll, ALongFileAttemptHoldsBackOnlyFileClaims) {
  scripted.first_file_duration = 31s;
  scripted.file_outcomes = {ClaimOutcome::committed()};
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {"/work/a"});
  supervisor->start_development_poll(token(), supervisor->generation.load());

  steps.advance(30s);
  EXPECT_EQ(count("POST", kClaimPath), 1u);
  EXPECT_EQ(calls(), std::make_pair(1, 16));  // terminal claims at 0, 2, ..., 30 s
  EXPECT_TRUE(supervisor->file_claims_busy().is_set());

  steps.advance(6s);  // the attempt ends at 31 s; file claims resume at 32, 34 and 36 s
  EXPECT_EQ(count("POST", kClaimPath), 4u);
  EXPECT_EQ(calls(), std::make_pair(4, 19));
}

TEST_F(DevelopmentPoll, PauseStopsClaimsAndWithdrawsARunningAttempt) {
  scripted.first_file_duration = 60s;
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {"/work/a"});
  supervisor->start_development_poll(token(), supervisor->generation.load());
  steps.advance(1s);
  ClaimAccessCheck running;
  {
    std::lock_guard lock(scripted.mutex);
    running = scripted.last_file_check;
  }
  ASSERT_TRUE(running);
  EXPECT_FALSE(running());

  supervisor->paused.set();
  EXPECT_TRUE(running());
  const auto before = calls();
  steps.advance(10s);
  EXPECT_EQ(calls(), before);
  EXPECT_TRUE(supervisor->development_poll_running.is_set());  // the loop keeps running

  supervisor->paused.clear();
  EXPECT_FALSE(running());
  steps.advance(2s);  // claims start again without a new heartbeat
  EXPECT_EQ(calls().second, before.second + 1);
}

TEST_F(DevelopmentPoll, PrivateInputStopsClaims) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {"/work/a"});
  ASSERT_TRUE(supervisor->private_input.begin().has_value());
  supervisor->start_development_poll(token(), supervisor->generation.load());
  steps.advance(6s);
  EXPECT_EQ(calls(), std::make_pair(0, 0));

  ASSERT_TRUE(supervisor->private_input.finish().has_value());
  steps.advance(2s);
  EXPECT_EQ(calls(), std::make_pair(1, 1));
}

TEST_F(DevelopmentPoll, OneLoopPerGenerationAndANewOneAfterRepairing) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {"/work/a"});
  const std::uint64_t first = supervisor->generation.load();
  supervisor->start_development_poll(token(), first);
  supervisor->start_development_poll(token(), first);
  steps.advance(4s);
  EXPECT_EQ(calls(), std::make_pair(3, 3));  // one loop: passes at 0, 2 and 4 s

  // A re-pair raises the generation; a heartbeat of the new device arriving before the old
  // loop noticed starts nothing.
  const std::uint64_t second = supervisor->generation.fetch_add(1) + 1;
  supervisor->start_development_poll(token(), second);
  steps.advance(2s);
  EXPECT_FALSE(supervisor->development_poll_running.is_set());
  EXPECT_EQ(calls(), std::make_pair(3, 3));
  steps.advance(10s);
  EXPECT_EQ(calls(), std::make_pair(3, 3));

  // The next heartbeat starts the new loop.
  supervisor->start_development_poll(token(), second);
  steps.advance(2s);
  EXPECT_EQ(calls(), std::make_pair(5, 5));
  EXPECT_TRUE(supervisor->development_poll_running.is_set());
}

TEST_F(DevelopmentPoll, AKindWithoutRegistrationOrExecutorIsNotClaimed) {
  executors.terminal = nullptr;
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {"/work/a"});
  supervisor->file_provider.replace(std::nullopt);
  supervisor->start_development_poll(token(), supervisor->generation.load());
  steps.advance(4s);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(calls(), std::make_pair(0, 0));
  EXPECT_FALSE(supervisor->file_claims_busy().is_set());
  EXPECT_FALSE(supervisor->terminal_claims_busy().is_set());
}

// ---- The schedule shared with the application's other loops ----

class SharedSchedule : public DevelopmentPoll {
 protected:
  std::shared_ptr<PeriodicSchedule> schedule =
      std::make_shared<PeriodicSchedule>(steps.tasks(), steps, steps);

  void adjust(SupervisorServices& services) override {
    DevelopmentPoll::adjust(services);
    services.schedule = schedule;
  }
};

TEST_F(SharedSchedule, ThePollAndTheRelayWakeWithTheOtherLoopsAndStartNoTaskAtRest) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {});
  std::atomic<int> other{0};  // a loop of the application's, every second
  schedule->add(1s, 0s, [&other](std::stop_token) { return ++other > 0; });
  supervisor->start_development_poll(token(), supervisor->generation.load());
  supervisor->start_antigravity_hook_relay();
  steps.settle();
  const std::size_t sleeps = steps.sleeps();
  steps.advance(10s);

  // Nothing to claim and no Antigravity worker: the three loops wake one thread once a second,
  // and no task starts besides it.
  EXPECT_EQ(other.load(), 11);
  EXPECT_EQ(steps.sleeps() - sleeps, 10u);
  EXPECT_EQ(steps.spawned(), 1u);
  EXPECT_TRUE(service.requests().empty());

  // Once a folder is shared, the poll's next pass on that grid claims.
  supervisor->configuration.lock()->local_project_roots = {"/work/project"};
  steps.advance(2s);
  const auto claims = service.requests("POST", kClaimPath);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].at, SteadyTime(12s));
}

// ---- The access check given to executors ----

class AccessCheck : public SupervisorTest {
 protected:
  bool terminal_private = false;
  void adjust(SupervisorServices& services) override {
    services.executors.terminal_private_mode = [this] { return terminal_private; };
  }
};

TEST_F(AccessCheck, AnswersWhetherTheGrantWasWithdrawn) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->file_provider.replace(std::string(kFileProvider));
  supervisor->terminal_provider.replace(std::string(kTerminalProvider));
  supervisor->configuration.lock()->local_project_roots = {"/work/a", "/work/b"};
  const std::uint64_t generation = supervisor->generation.load();
  const LocalAccessCheck file(supervisor, kFileProvider, generation, DevelopmentExecutorKind::File);
  const LocalAccessCheck terminal(supervisor, kTerminalProvider, generation,
                                  DevelopmentExecutorKind::Terminal);

  // Roots compare by components; nothing is resolved.
  for (const char* root : {"/work/a", "/work/a/", "/work//a", "/work/./a"}) {
    EXPECT_FALSE(file(root)) << root;
  }
  for (const char* root : {"/work/c", "/work/a/sub", "/work", "work/a"}) {
    EXPECT_TRUE(file(root)) << root;
  }

  // A folder removed while an attempt runs in it.
  supervisor->configuration.lock()->local_project_roots = {"/work/b"};
  EXPECT_TRUE(terminal("/work/a"));
  EXPECT_FALSE(terminal("/work/b"));

  // Paused: withdrawn, except for terminal sessions kept running in private mode.
  supervisor->paused.set();
  EXPECT_TRUE(file("/work/b"));
  EXPECT_TRUE(terminal("/work/b"));
  terminal_private = true;
  EXPECT_TRUE(file("/work/b"));
  EXPECT_FALSE(terminal("/work/b"));
  terminal_private = false;
  EXPECT_TRUE(terminal("/work/b"));
  supervisor->paused.clear();

  // Private input, as paused.
  ASSERT_TRUE(supervisor->private_input.begin().has_value());
  EXPECT_TRUE(terminal("/work/b"));
  terminal_private = true;
  EXPECT_FALSE(terminal("/work/b"));
  ASSERT_TRUE(supervisor->private_input.finish().has_value());
  terminal_private = false;

  // A provider registered anew.
  supervisor->terminal_provider.replace(std::string(kFileProvider));
  EXPECT_TRUE(terminal("/work/b"));
  EXPECT_FALSE(file("/work/b"));
  supervisor->file_provider.replace(std::nullopt);
  EXPECT_TRUE(file("/work/b"));
  supervisor->file_provider.replace(std::string(kFileProvider));

  // Unpaired or re-paired.
  supervisor->generation.fetch_add(1);
  EXPECT_TRUE(file("/work/b"));

  // A check outlives the supervisor without keeping it alive.
  const LocalAccessCheck current(supervisor, kFileProvider, supervisor->generation.load(),
                                 DevelopmentExecutorKind::File);
  EXPECT_FALSE(current("/work/b"));
  std::weak_ptr<BridgeSupervisor> weak = supervisor;
  supervisor.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(current("/work/b"));
}

}  // namespace
}  // namespace quarn::supervisor::testing
