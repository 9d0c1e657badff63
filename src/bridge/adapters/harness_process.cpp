#include "bridge/adapters/harness_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bridge/line_io.h"

extern char** environ;

namespace quarn::bridge {

std::string bounded_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

namespace {

// The sidecar's environment with `added` set on top of it.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const auto& [key, value] : added) replaced = replaced || name == key;
    if (!replaced) out.emplace_back(variable);
  }
  for (const auto& [key, value] : added) out.push_back(key + "=" + value);
  return out;
}

// Reads `fd` until it ends, or until `stop_fd` becomes readable, keeping nothing.
void discard_until_end(int fd, int stop_fd) {
  char buffer[16384];
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

SpawnOptions harness_process_options(const std::string& program,
                                     std::vector<std::string> arguments) {
  SpawnOptions spawn;
  spawn.program = program;
  spawn.arguments = std::move(arguments);
  spawn.stdin_mode = ChildStdio::kNull;
  spawn.stdout_mode = ChildStdio::kNull;
  spawn.stderr_mode = ChildStdio::kNull;  // never mixed into the sidecar's own output
  // Its own session and group, so ending it ends everything it started and what it runs for the
  // service never reaches a terminal; and it dies with the sidecar, which starts it from the
  // thread that lives as long as the process.
  spawn.new_session = true;
  spawn.parent_death_signal = SIGKILL;
  return spawn;
}

bool HarnessProcess::start(HarnessHost& host, const Options& options) {
  SpawnOptions spawn = harness_process_options(options.program, options.arguments);
  spawn.working_directory = options.cwd;
  if (!options.environment.empty()) spawn.environment = environment_with(options.environment);
  spawn.stdin_mode = ChildStdio::kPipe;
  spawn.stdout_mode = ChildStdio::kPipe;
  auto child = ChildProcess::spawn(spawn);
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!child || !stop_.valid()) return false;
  child_.emplace(std::move(*child));
  input_ = std::move(child_->stdin_pipe());
  reader_ = std::thread([this, &host, json_output = options.json_output,
                         output = std::move(child_->stdout_pipe())] {
    if (json_output) {
      read_json_lines(
          output.get(), kMaxHarnessMessage,
          [&host](json::Value message) {
            host.post(HarnessMessage{std::move(message)});
            return true;
          },
          stop_.get(), [&host] { host.post(HarnessMalformed{}); });
    } else {
      discard_until_end(output.get(), stop_.get());
    }
    host.post(HarnessExited{});
  });
  return true;
}

void HarnessProcess::send(const json::Value& message) {
  if (input_.valid()) (void)write_json_line(input_.get(), message);
}

void HarnessProcess::stop() {
  if (child_) {
    // The whole group: the harness and whatever it started.
    if (child_->pid() > 1) (void)::kill(-child_->pid(), SIGKILL);
    (void)child_->wait();
    child_.reset();
  }
  input_.reset();
  if (stop_.valid()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
}

}  // namespace quarn::bridge
