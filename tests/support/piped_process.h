// A program (the bridge executable, most often) with piped standard streams, for tests that talk
// to it line by line and then read how it ended.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "common/fd.h"
#include "common/process/child_process.h"
#include "common/process/process_group.h"

namespace quarn::testing {

struct PipedProcess {
  ChildProcess child;
  UniqueFd in, out, err;
  std::string pending;  // standard output read but not yet taken as a line

  // `program` with `arguments`, its environment the test's with `extra_environment` added.
  static PipedProcess start(const std::string& program, std::vector<std::string> arguments,
                            std::vector<std::string> extra_environment = {}) {
    SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.stdin_mode = ChildStdio::kPipe;
    options.stdout_mode = ChildStdio::kPipe;
    options.stderr_mode = ChildStdio::kPipe;
    if (!extra_environment.empty()) {
      std::vector<std::string> environment;
      for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
      environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
      options.environment = std::move(environment);
    }
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child.has_value());
    PipedProcess process{std::move(*child)};
    process.in = std::move(process.child.stdin_pipe());
    process.out = std::move(process.child.stdout_pipe());
    process.err = std::move(process.child.stderr_pipe());
    return process;
  }

  // The next line of standard output within 10 s; empty at its end or on time-out.
  std::string line() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pending.find('\n') == std::string::npos) {
      pollfd entry{out.get(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > give_up || ::poll(&entry, 1, 100) < 0) return {};
      if (entry.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n <= 0) return {};
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string taken = pending.substr(0, pending.find('\n'));
    pending.erase(0, taken.size() + 1);
    return taken;
  }

  // Writes `text` whole to standard input.
  bool write(const std::string& text) {
    return ::write(in.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Waits (at most 10 s) for the end: the exit status, then what is left of stdout and stderr.
  std::tuple<ExitStatus, std::string, std::string> finish() {
    in.reset();
    auto status = child.wait_for(std::chrono::seconds(10));
    EXPECT_TRUE(status && *status) << "still running";
    if (!status || !*status) {
      terminate_and_reap(child);
      return {};
    }
    return {**status, pending + drain(out), drain(err)};
  }

  static std::string drain(UniqueFd& fd) {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
};

}  // namespace quarn::testing
