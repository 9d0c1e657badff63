#include "common/process/process_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "poll_until.h"
#include "process_exists.h"
#include "scratch_dir.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// A script that ignores TERM and then makes `marker`, and a wait (at most 10 s) for the marker:
// from then on the trap is set.
std::string ignoring_term(const std::filesystem::path& marker, const std::string& rest) {
  return "trap '' TERM; : >'" + marker.string() + "'; " + rest;
}
bool trap_set(const std::filesystem::path& marker) {
  return quarn::testing::poll_until([&] { return std::filesystem::exists(marker); }, 10s, 5ms);
}

using quarn::testing::process_exists;

// Real sleeps, counted.
class CountingSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    ++sleeps;
    return system_sleeper().sleep_for(d, stop);
  }
  std::atomic<int> sleeps{0};
};

// A child leading its own group, reaped by a thread of its own as the terminal sessions do, so
// that the group can be seen to go.
struct Group {
  ChildProcess child;
  std::thread reaper;
  explicit Group(std::string script) : child(start(std::move(script))) {
    reaper = std::thread([this] { (void)child.wait(); });
  }
  ~Group() {
    if (reaper.joinable()) {
      ::kill(-child.pid(), SIGKILL);
      reaper.join();
    }
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(child.pid()); }
  static ChildProcess start(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", std::move(script)};
    options.new_process_group = true;
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error("spawn failed");
    return std::move(*child);
  }
};

bool gone_within(std::uint32_t group, std::chrono::milliseconds limit) {
  return quarn::testing::poll_until([&] { return !group_is_alive(group); }, limit, 20ms);
}

TEST(ProcessGroup, ACooperativeGroupIsGoneAtTheFirstCheck) {
  Group group("exec sleep 60");
  ASSERT_TRUE(group_is_alive(group.id()));
  CountingSleeper sleeper;
  EXPECT_TRUE(terminate_group(group.id(), sleeper));
  EXPECT_EQ(sleeper.sleeps, 1);
}

TEST(ProcessGroup, AGroupIgnoringTermIsKilledAfterTwentyChecks) {
  quarn::testing::ScratchDir dir;
  Group group(ignoring_term(dir.path() / "armed", "sleep 60"));
  ASSERT_TRUE(trap_set(dir.path() / "armed"));
  CountingSleeper sleeper;
  auto started = std::chrono::steady_clock::now();
  bool gone = terminate_group(group.id(), sleeper);
  // The orphaned sleep is reaped by the init process, which takes a second or more here (longer
  // under load); until then its zombie keeps the group visible.
  if (!gone) gone = gone_within(group.id(), 4000ms);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(gone);
  EXPECT_EQ(sleeper.sleeps, 21);
  EXPECT_GE(elapsed, 2100ms);
  EXPECT_LT(elapsed, 7000ms);
}

TEST(ProcessGroup, AStopRequestCutsTheWaitShort) {
  quarn::testing::ScratchDir dir;
  Group group(ignoring_term(dir.path() / "armed", "exec sleep 60"));
  ASSERT_TRUE(trap_set(dir.path() / "armed"));
  std::stop_source stop;
  stop.request_stop();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(terminate_group(group.id(), system_sleeper(), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE(group_is_alive(group.id()));
}

TEST(ProcessGroup, UnusedAndRefusedIds) {
  SpawnOptions options;
  options.program = "/bin/true";
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  auto unused = static_cast<std::uint32_t>(child->pid());
  EXPECT_FALSE(group_is_alive(unused));
  EXPECT_FALSE(interrupt_group(unused));
  EXPECT_FALSE(group_is_alive(0x7fffffffu + 1));

  // 0 and 1 would reach this program's own group or every process of the user: never
  // signalled, never taken for gone.
  for (std::uint32_t refused : {0u, 1u}) {
    CountingSleeper sleeper;
    EXPECT_TRUE(group_is_alive(refused));
    EXPECT_FALSE(terminate_group(refused, sleeper));
    EXPECT_FALSE(interrupt_group(refused));
    EXPECT_EQ(sleeper.sleeps, 0);
  }
}

TEST(ProcessGroup, InterruptEndsASleepGroupEvenWhenThisProcessIgnoresInterrupts) {
  for (bool ignoring : {false, true}) {
    auto previous = ::signal(SIGINT, ignoring ? SIG_IGN : SIG_DFL);
    {
      Group group("exec sleep 60");
      EXPECT_TRUE(interrupt_group(group.id())) << ignoring;
      EXPECT_TRUE(gone_within(group.id(), 2000ms)) << ignoring;
      group.reaper.join();
      ASSERT_TRUE(group.child.exit_status());
      EXPECT_EQ(group.child.exit_status()->signal, SIGINT);
      EXPECT_FALSE(interrupt_group(group.id()));
    }
    ::signal(SIGINT, previous);
  }
}

struct BoundedCase {
  const char* name;
  const char* program;
  std::vector<std::string> arguments;
  bool pipe_stdout;
  std::chrono::milliseconds limit;
  std::optional<BoundedChildError> error;
  std::string output;
};

TEST(BoundedChildOutput, LimitsAndFailuresLeaveNoProcessBehind) {
  const BoundedCase cases[] = {
      {"exactly the limit", "/usr/bin/printf", {"0123456789"}, true, 5000ms, {}, "0123456789"},
      {"one byte over",
       "/usr/bin/printf",
       {"0123456789A"},
       true,
       5000ms,
       BoundedChildError::kOutputTooLarge,
       ""},
      {"never ends", "/bin/sleep", {"60"}, true, 1000ms, BoundedChildError::kTimedOut, ""},
      {"output still open",
       "/bin/sh",
       {"-c", "printf ok; exec sleep 60"},
       true,
       500ms,
       BoundedChildError::kTimedOut,
       ""},
      {"no pipe", "/bin/sleep", {"60"}, false, 1000ms, BoundedChildError::kStdoutUnavailable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.program = c.program;
    options.arguments = c.arguments;
    options.stdout_mode = c.pipe_stdout ? ChildStdio::kPipe : ChildStdio::kNull;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    auto started = std::chrono::steady_clock::now();
    auto result = wait_for_bounded_child_output(*child, c.limit, 10);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, c.limit + 1000ms);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      if (*c.error == BoundedChildError::kTimedOut) {
        EXPECT_GE(elapsed, c.limit);
      }
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->stdout_bytes, c.output);
      EXPECT_EQ(result->status.code, 0);
    }
    // Reaped in every case: no process and no zombie.
    EXPECT_TRUE(child->reaped());
    EXPECT_FALSE(process_exists(child->pid()));
  }
}

TEST(BoundedChildOutput, TheGroupEndsWithTheWaitAndAStopEndsItEarly) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "answered");
    SpawnOptions options;
    options.program = "/bin/sh";
    // Leaves a process of its group behind it, holding no pipe, and answers at once or never.
    options.arguments = {"-c", std::string("sleep 60 </dev/null >/dev/null 2>&1 & echo $!") +
                                   (stop ? "; exec sleep 60" : "")};
    options.stdout_mode = ChildStdio::kPipe;
    options.new_process_group = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
    std::thread stopper;
    if (stop) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        const std::uint64_t one = 1;
        (void)!::write(stop_fd.get(), &one, sizeof one);
      });
    }
    auto result = wait_for_bounded_child_output(*child, 20s, 100,
                                                {.stop_fd = stop_fd.get(), .end_group = true});
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(child->reaped());
    // The one left behind was killed; it is gone once its new parent has reaped it.
    bool gone = false;
    for (int wait = 0; wait < 500 && !gone; ++wait) {
      gone = !group_is_alive(static_cast<std::uint32_t>(child->pid()));
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    if (stop) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), BoundedChildError::kStopped);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status.code, 0);
      EXPECT_FALSE(result->stdout_bytes.empty());
    }
  }
}

TEST(BoundedChildOutput, ExitStatusAndErrorNames) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "printf abc; exit 3"};
  options.stdout_mode = ChildStdio::kPipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  auto result = wait_for_bounded_child_output(*child, 5s, 3);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_bytes, "abc");
  EXPECT_EQ(result->status.code, 3);

  EXPECT_EQ(bounded_child_error_name(BoundedChildError::kStdoutUnavailable), "stdout_unavailable");
  EXPECT_EQ(bounded_child_error_name(BoundedChildError::kReadFailed), "read_failed");
  EXPECT_EQ(bounded_child_error_name(BoundedChildError::kOutputTooLarge), "output_too_large");
  EXPECT_EQ(bounded_child_error_name(BoundedChildError::kWaitFailed), "wait_failed");
  EXPECT_EQ(bounded_child_error_name(BoundedChildError::kTimedOut), "timed_out");
  EXPECT_EQ(bounded_child_error_name(BoundedChildError::kStopped), "stopped");
}

}  // namespace
}  // namespace quarn
