#include "common/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process_exists.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Kind = ChildEvent::Kind;

using quarn::testing::process_exists;

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", std::move(script)};
  return options;
}

// Every event up to and including the end, failing the test when it does not come in time.
std::vector<ChildEvent> events_to_end(StreamingChild& child) {
  std::vector<ChildEvent> events;
  for (;;) {
    auto event = child.next_event(10s);
    if (!event) {
      ADD_FAILURE() << "no event within 10 s";
      return events;
    }
    events.push_back(*event);
    if (event->kind == Kind::kEnd) return events;
  }
}

TEST(ChildProcess, RefusesWhatItCannotStart) {
  SpawnOptions relative;
  relative.program = "sh";
  EXPECT_EQ(ChildProcess::spawn(relative).error(), SpawnError::kInvalidProgram);
  SpawnOptions nul = shell(std::string("echo a\0b", 8));
  EXPECT_EQ(ChildProcess::spawn(nul).error(), SpawnError::kInvalidProgram);
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  EXPECT_EQ(ChildProcess::spawn(missing).error(), SpawnError::kSpawnFailed);
}

TEST(ChildProcess, DroppingAnUnreapedChildKillsAndReapsIt) {
  pid_t pid;
  {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.arguments = {"60"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    pid = child->pid();
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, EnvironmentWorkingDirectoryAndExitStatus) {
  SpawnOptions options = shell("printf '%s|%s' \"$ONLY\" \"$(pwd)\" >&2; exit 7");
  options.environment = std::vector<std::string>{"ONLY=value"};
  options.working_directory = "/usr";
  options.stderr_mode = ChildStdio::kPipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  std::string text(64, '\0');
  auto n = ::read(child->stderr_pipe().get(), text.data(), text.size());
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(text, "value|/usr");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(child->kill());  // reaped: nothing left to signal
}

TEST(ChildProcess, ANewSessionHasNoControllingTerminal) {
  // Both ways of starting: posix_spawn, and fork with a parent-death signal.
  for (int death_signal : {0, SIGKILL}) {
    // The shell's own pid, then the session and terminal fields of its /proc stat.
    SpawnOptions options = shell("read -r pid comm state ppid pgrp sid tty rest < /proc/self/stat; "
                                 "echo \"$$ $pgrp $sid $tty\"");
    options.new_session = true;
    options.new_process_group = true;  // implied; asking for both must still start
    options.parent_death_signal = death_signal;
    options.stdout_mode = ChildStdio::kPipe;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << death_signal;
    std::string text(128, '\0');
    auto n = ::read(child->stdout_pipe().get(), text.data(), text.size());
    ASSERT_GT(n, 0);
    text.resize(static_cast<std::size_t>(n));
    const std::string pid = std::to_string(child->pid());
    EXPECT_EQ(text, pid + " " + pid + " " + pid + " 0\n") << death_signal;
    ASSERT_TRUE(child->wait());
  }
}

TEST(StreamingChild, ALastLineAlwaysArrivesBeforeTheTermination) {
  for (int run = 0; run < 200; ++run) {
    SpawnOptions options;
    options.program = "/bin/echo";
    options.arguments = {"last line"};
    auto child = StreamingChild::start(options);
    ASSERT_TRUE(child);
    auto events = events_to_end(**child);
    ASSERT_EQ(events.size(), 3u) << "run " << run;
    EXPECT_EQ(events[0].kind, Kind::kStdout);
    EXPECT_EQ(events[0].bytes, "last line\n");
    EXPECT_EQ(events[1].kind, Kind::kTerminated);
    EXPECT_EQ(events[1].status.code, 0);
    EXPECT_EQ(events[2].kind, Kind::kEnd);
  }
}

TEST(StreamingChild, OutputErrorAndExitArriveInOrderThenTheEnd) {
  auto child =
      StreamingChild::start(shell("echo out; sleep 0.05; echo err >&2; sleep 0.05; exit 3"));
  ASSERT_TRUE(child);
  auto events = events_to_end(**child);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, Kind::kStdout);
  EXPECT_EQ(events[0].bytes, "out\n");
  EXPECT_EQ(events[1].kind, Kind::kStderr);
  EXPECT_EQ(events[1].bytes, "err\n");
  EXPECT_EQ(events[2].kind, Kind::kTerminated);
  EXPECT_EQ(events[2].status.code, 3);
  EXPECT_EQ(events[3].kind, Kind::kEnd);
  // Asked again after the end, the end is answered again.
  auto again = (*child)->next_event(0s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Kind::kEnd);
}

TEST(StreamingChild, InputIsEchoedAndWritingToAnEndedChildFails) {
  SpawnOptions options;
  options.program = "/bin/cat";
  auto child = StreamingChild::start(options);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->write("hello\n"));
  auto echoed = (*child)->next_event(10s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->bytes, "hello\n");
  (*child)->close_stdin();
  auto events = events_to_end(**child);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, Kind::kTerminated);
  EXPECT_FALSE((*child)->write("after the end\n"));

  SpawnOptions quick;
  quick.program = "/bin/true";
  auto ended = StreamingChild::start(quick);
  ASSERT_TRUE(ended);
  events_to_end(**ended);
  // The reader is gone: the write fails with EPIPE and this process lives on.
  EXPECT_FALSE((*ended)->write(std::string(128 * 1024, 'x')));
}

TEST(StreamingChild, ChildrenStartedTogetherFromTwoThreadsBothReachTheirEnd) {
  // A child that inherited the other's input pipe would keep it from ever seeing end of file.
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<StreamingChild> children[2];
    std::thread starters[2];
    for (int i = 0; i < 2; ++i) {
      starters[i] = std::thread([&, i] {
        SpawnOptions options;
        options.program = "/bin/cat";
        auto child = StreamingChild::start(options);
        if (child) children[i] = std::move(*child);
      });
    }
    for (auto& starter : starters) starter.join();
    for (auto& child : children) {
      ASSERT_TRUE(child);
      child->close_stdin();
    }
    for (auto& child : children) {
      auto events = events_to_end(*child);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().kind, Kind::kEnd);
    }
  }
}

TEST(StreamingChild, AGrandchildHoldingThePipesDoesNotDelayTheTermination) {
  SpawnOptions options = shell("sleep 30 & echo started");
  options.new_process_group = true;
  auto child = StreamingChild::start(options);
  ASSERT_TRUE(child);
  pid_t group = (*child)->pid();
  auto started = std::chrono::steady_clock::now();
  auto events = events_to_end(**child);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::kill(-group, SIGKILL);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].bytes, "started\n");
  EXPECT_EQ(events[1].kind, Kind::kTerminated);
}

TEST(StreamingChild, DroppingItKillsAndReapsTheChild) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"60"};
  auto child = StreamingChild::start(options);
  ASSERT_TRUE(child);
  pid_t pid = (*child)->pid();
  ASSERT_TRUE(process_exists(pid));
  child->reset();
  EXPECT_FALSE(process_exists(pid));
}

TEST(StreamingChild, AKilledChildReportsTheSignal) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"60"};
  auto child = StreamingChild::start(options);
  ASSERT_TRUE(child);
  EXPECT_TRUE((*child)->kill());
  auto events = events_to_end(**child);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::kTerminated);
  EXPECT_EQ(events[0].status.signal, SIGKILL);
  EXPECT_FALSE(events[0].status.code);
}

}  // namespace
}  // namespace quarn
