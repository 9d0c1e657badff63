// Runs work in a child process that dies by SIGKILL at a chosen fault point, as a crash would.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "child_wait.h"
#include "recording/capture/recording_fault_points.h"

namespace quarn::recording::testing {

// Runs `work` in a child process that kills itself with SIGKILL at the `kill_at`-th fault point
// (counted from 1). True when the child died there, false when it ran to its end.
inline bool run_killed_at(int kill_at, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    int seen = 0;
    ScopedFaultPointHook hook([&](std::string_view) {
      if (++seen == kill_at) ::kill(::getpid(), SIGKILL);
    });
    work();
    ::_exit(0);
  }
  const auto waited = ::quarn::testing::wait_child(child);
  EXPECT_TRUE(waited) << "the child hung";
  const int status = waited.value_or(0);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

}  // namespace quarn::recording::testing
