// Waiting for a forked child with a bound. A child forked from a process with other threads
// can inherit a lock one of them held at that moment and then wait for it forever; a wait
// without a bound would leave the whole test hanging until the runner's timeout, saying nothing.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "poll_until.h"

namespace quarn::testing {

// The child's wait status once it has ended. A child still running after `bound` has its
// threads' stacks printed (when gdb is installed), is killed and reaped, and gives nullopt.
inline std::optional<int> wait_child(pid_t child,
                                     std::chrono::seconds bound = std::chrono::seconds(120)) {
  int status = 0;
  pid_t ended = 0;
  if (poll_until(
          [&] {
            ended = ::waitpid(child, &status, WNOHANG);
            return ended == child || (ended < 0 && errno != EINTR);
          },
          bound, std::chrono::milliseconds(5))) {
    return ended == child ? std::optional<int>(status) : std::nullopt;
  }
  std::printf("child %d still runs after %lld s; its threads:\n", static_cast<int>(child),
              static_cast<long long>(bound.count()));
  std::fflush(stdout);
  const std::string trace = "command -v gdb >/dev/null && gdb -batch -p " +
                            std::to_string(child) +
                            " -ex 'thread apply all bt 12' 2>/dev/null | grep '^#\\|^Thread'";
  (void)std::system(trace.c_str());
  ::kill(child, SIGKILL);
  (void)::waitpid(child, &status, 0);
  return std::nullopt;
}

}  // namespace quarn::testing
