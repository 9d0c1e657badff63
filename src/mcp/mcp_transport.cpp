#include "mcp/mcp_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "common/text_failure.h"
#include "common/unicode.h"

namespace quarn::mcp {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65'536;

void make_non_blocking(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One deadline for a whole operation; none when now + timeout cannot be represented.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds timeout) {
    const auto now = Steady::now();
    if (timeout <=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::time_point::max() - now)) {
      at_ = now + std::chrono::duration_cast<Steady::duration>(timeout);
    }
  }
  // Milliseconds left for poll(), rounded up; -1 without a deadline.
  int poll_timeout() const {
    if (!at_) return -1;
    const auto left = *at_ - Steady::now();
    if (left <= Steady::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  bool passed() const { return at_ && Steady::now() >= *at_; }

 private:
  std::optional<Steady::time_point> at_;
};

// An eventfd that becomes readable when the stop token fires, for poll() to watch.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_.valid()) callback_.emplace(std::move(stop), Signal{fd_.get()});
  }
  int fd() const { return fd_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  UniqueFd fd_;
  std::optional<std::stop_callback<Signal>> callback_;
};

enum class Wake { Ready, TimedOut, Stopped };

// Waits until `fd` is ready for `events` (an error or hang-up counts as ready: the next read or
// write reports it), the deadline passes or the stop token fires.
Wake wait_for(int fd, short events, const Deadline& deadline, const StopWake& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    const int count = stop.fd() >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, deadline.poll_timeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wake::Ready;  // let the read or write report what is wrong
    }
    if (count == 2 && fds[1].revents != 0) return Wake::Stopped;
    if (fds[0].revents != 0) return Wake::Ready;
    if (deadline.passed()) return Wake::TimedOut;
  }
}

// Trailing Unicode white space (the line end included) removed; `line` is valid UTF-8.
std::string_view trim_end(std::string_view line) {
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    auto c = unicode::decode_next(line, i);
    if (!c) break;
    if (!unicode::is_white_space(*c)) end = i;
  }
  return line.substr(0, end);
}

std::optional<std::uint64_t> non_negative_integer(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

McpChannel::McpChannel(UniqueFd to_server, UniqueFd from_server)
    : to_server_(std::move(to_server)), from_server_(std::move(from_server)) {
  make_non_blocking(to_server_.get());
  make_non_blocking(from_server_.get());
}

std::expected<void, std::string> send(McpChannel& channel, const json::Value& message,
                                      std::chrono::nanoseconds timeout, std::stop_token stop) {
  auto text = json::write_sorted(message);
  if (!text) return text_failure("Local MCP request serialization failed");
  if (text->size() > kMaxMessageBytes) return text_failure("Local MCP request is too large");
  text->push_back('\n');

  const Deadline deadline(timeout);
  const StopWake wake(std::move(stop));
  std::string_view rest = *text;
  while (!rest.empty()) {
    if (deadline.passed()) return text_failure("Local MCP request delivery failed");
    const ssize_t n = ::write(channel.to_server(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const Wake woke = wait_for(channel.to_server(), POLLOUT, deadline, wake);
      if (woke == Wake::Stopped) return text_failure(kStopped);
      if (woke == Wake::TimedOut) return text_failure("Local MCP request delivery failed");
      continue;
    }
    return text_failure(
        "Local MCP request delivery failed");  // EPIPE, another error, or no progress
  }
  return {};
}

std::expected<json::Value, std::string> response(McpChannel& channel,
                                                 std::chrono::nanoseconds timeout, std::uint64_t id,
                                                 std::stop_token stop) {
  const Deadline deadline(timeout);
  const StopWake wake(std::move(stop));
  std::string& buffered = channel.buffered_;

  for (int lines = 0; lines < kMaxLinesPerResponse;) {
    // The next line: up to and including a LF, or what is left at the end of the stream.
    std::string line;
    if (auto lf = buffered.find('\n'); lf != std::string::npos) {
      if (lf + 1 > kMaxLineBytes) return text_failure("Local MCP response is too large");
      line = buffered.substr(0, lf + 1);
      buffered.erase(0, lf + 1);
    } else if (buffered.size() > kMaxLineBytes) {
      return text_failure("Local MCP response is too large");
    } else if (channel.ended_) {
      if (buffered.empty()) return text_failure("Local MCP process closed its transport");
      line = std::move(buffered);
      buffered.clear();
    } else {
      // Checked before every wait, so a server trickling bytes cannot outlast the deadline.
      if (deadline.passed()) return text_failure("Local MCP response timed out");
      const Wake woke = wait_for(channel.from_server(), POLLIN, deadline, wake);
      if (woke == Wake::Stopped) return text_failure(kStopped);
      if (woke == Wake::TimedOut) return text_failure("Local MCP response timed out");
      char chunk[kReadChunk];
      const ssize_t n = ::read(channel.from_server(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return text_failure("Local MCP response read failed");
      }
      if (n == 0) {
        channel.ended_ = true;
      } else {
        buffered.append(chunk, static_cast<std::size_t>(n));
      }
      continue;
    }
    ++lines;

    if (!unicode::is_valid_utf8(line)) return text_failure("Local MCP response read failed");
    json::ReadOptions options;
    options.last_wins_everywhere = true;
    options.max_depth = 512;
    auto value = json::parse_strict(trim_end(line), options);
    if (!value) return text_failure("Local MCP response is invalid");

    if (!value->is_object()) continue;
    auto member = value->find("id");
    if (member == value->end() || non_negative_integer(*member) != id) continue;

    auto version = value->find("jsonrpc");
    if (version == value->end() || *version != "2.0") {
      return text_failure("Local MCP JSON-RPC version is invalid");
    }
    if (value->contains("error")) return text_failure("Local MCP server rejected the request");
    auto result = value->find("result");
    if (result == value->end()) return text_failure("Local MCP result is unavailable");
    return *result;
  }
  return text_failure("Local MCP response correlation failed");
}

}  // namespace quarn::mcp
