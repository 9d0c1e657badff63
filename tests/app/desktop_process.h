// Runs the built quarn-desktop executable in a child process with a chosen environment and
// collects what it printed and how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "poll_until.h"

namespace quarn::testing {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed by a signal or still running at the deadline
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

// Runs the executable `exe` (a copy or link of the application). Environment: only the given
// variables (plus PATH and the sanitizers' options).
inline ProcessResult run_desktop_at(const std::string& exe, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(30),
                                    std::atomic<pid_t>* started = nullptr) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_text = {exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (started != nullptr) started->store(pid);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = deadline - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::milliseconds(0)) break;
    if (::poll(fds, 2,
               static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  if (open > 0) {
    ::kill(pid, SIGKILL);
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    ::waitpid(pid, &status, 0);
    result.status = -1;
  } else {
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return result;
}

// Asks `done` every 100 ms until it holds or `deadline` has passed; a loaded machine running
// the whole suite on two cores can take many seconds for a web view's first page.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds deadline = std::chrono::seconds(90)) {
  return ::quarn::testing::poll_until(done, deadline, std::chrono::milliseconds(100));
}

inline ProcessResult run_desktop(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(30),
                                 std::atomic<pid_t>* started = nullptr) {
  return run_desktop_at(QUARN_DESKTOP_EXE, args, env, deadline, started);
}

}  // namespace quarn::testing
