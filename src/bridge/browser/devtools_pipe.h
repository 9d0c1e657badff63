// One Chromium process driven through its DevTools protocol over a pair of pipes
// (--remote-debugging-pipe: the browser reads commands on its descriptor 3 and writes replies
// and events on its descriptor 4, each message a JSON text ended by a NUL byte). No debugging
// port is ever opened, so no other local user can reach the browser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/process/child_process.h"
#include "common/fd.h"
#include "common/json/json.h"

namespace quarn::bridge {

struct BrowserLaunch {
  std::string executable;
  std::string user_data_directory;
  std::string log_file;  // the browser's standard output and error go here
  bool headless = true;
  bool no_sandbox = false;
  std::vector<std::string> extra_arguments;
};

// Reads one message of the browser. Page text may hold a lone UTF-16 surrogate, which the
// browser writes as an escape ("\ud800") that no strict JSON reader takes: such a message is
// read again with each lone surrogate as U+FFFD. A message that still cannot be read becomes an
// error reply to the command whose id it names, so that the call waiting for it fails at once;
// nothing when it names no command.
std::optional<json::Value> read_devtools_message(std::string_view text);
inline constexpr std::string_view kUnreadableReply = "Browser sent a reply that could not be read";

class DevToolsPipe {
 public:
  // Starts the browser in a process group of its own that dies with this thread's process.
  static std::expected<std::unique_ptr<DevToolsPipe>, std::string> launch(const BrowserLaunch& how);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  pid_t pid() const { return child_.pid(); }

  // Events that arrive while a command waits for its reply are handed to this handler in order
  // (on the caller's thread).
  using EventHandler = std::function<void(const json::Value& event)>;
  void set_event_handler(EventHandler handler) { handler_ = std::move(handler); }

  // Sends a command (to `session` when given) without waiting for its reply.
  bool send(std::string_view method, const json::Value& params, std::string_view session = {});
  // Sends a command and waits up to `timeout` for its reply's "result"; the reply's error
  // message, or a text saying the browser went away or did not answer. `abandon` is asked
  // every 50 ms; when it says so the wait ends with kAbandoned (the reply is then ignored).
  std::expected<json::Value, std::string> call(std::string_view method, const json::Value& params,
                                               std::string_view session = {},
                                               std::chrono::milliseconds timeout = kCallTimeout,
                                               const std::function<bool()>& abandon = {});
  static constexpr std::string_view kAbandoned = "Browser command abandoned";
  // Waits up to `timeout` for one event and hands it to the handler; false when none came or
  // the browser went away.
  bool pump(std::chrono::milliseconds timeout);
  bool alive();

  static constexpr std::chrono::milliseconds kCallTimeout{30'000};

 private:
  DevToolsPipe(ChildProcess child, UniqueFd commands, UniqueFd replies);
  void read_replies();
  std::optional<json::Value> next_message(std::chrono::milliseconds timeout);

  ChildProcess child_;
  UniqueFd commands_;
  UniqueFd replies_;
  std::uint64_t next_id_ = 1;
  EventHandler handler_;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<json::Value> inbox_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace quarn::bridge
