#include "bridge/browser/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>

#include "common/process/process_group.h"

namespace quarn::bridge {

using json::Value;

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= unsigned(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every \uXXXX escape of a surrogate that is not half of a pair written as \ufffd.
// Everything else, malformed escapes included, is copied for the reader to judge.
std::string with_lone_surrogates_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string || c != '\\' || i + 1 >= text.size()) {
      if (c == '"') in_string = !in_string;
      out.push_back(c);
      continue;
    }
    const auto unit = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
    if (!unit) {  // another escape: copied whole so its second byte is not read as a quote
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (is_high_surrogate(*unit) && i + 12 <= text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u') {
      if (const auto low = hex4(text, i + 8); low && is_low_surrogate(*low)) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 5;
  }
  return out;
}

// The number of the top-level member "id" of an object that may not be valid JSON.
std::optional<std::uint64_t> reply_id(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (c == '"') {
      const std::size_t begin = i + 1;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::nullopt;
      if (depth != 1 || text.substr(begin, i - begin) != "id") continue;
      std::size_t at = text.find_first_not_of(" \t\r\n", i + 1);
      if (at == std::string_view::npos || text[at] != ':') continue;
      at = text.find_first_not_of(" \t\r\n", at + 1);
      if (at == std::string_view::npos) return std::nullopt;
      std::uint64_t id = 0;
      auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), id);
      if (ec != std::errc{}) return std::nullopt;
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> read_devtools_message(std::string_view text) {
  if (auto message = json::parse_strict(text)) return std::move(*message);
  if (auto message = json::parse_strict(with_lone_surrogates_replaced(text))) {
    return std::move(*message);
  }
  const auto id = reply_id(text);
  if (!id) return std::nullopt;
  Value reply = Value::object();
  reply["id"] = *id;
  reply["error"] = Value::object();
  reply["error"]["message"] = kUnreadableReply;
  return reply;
}

std::expected<std::unique_ptr<DevToolsPipe>, std::string> DevToolsPipe::launch(
    const BrowserLaunch& how) {
  int to_browser[2];
  int from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0) return std::unexpected("Browser pipes unavailable");
  UniqueFd browser_reads(to_browser[0]);
  UniqueFd commands(to_browser[1]);
  if (::pipe2(from_browser, O_CLOEXEC) != 0) return std::unexpected("Browser pipes unavailable");
  UniqueFd replies(from_browser[0]);
  UniqueFd browser_writes(from_browser[1]);
  UniqueFd log(::open(how.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log.valid()) return std::unexpected("Browser log unavailable");

  SpawnOptions options{.program = how.executable};
  options.arguments = {"--remote-debugging-pipe",
                       "--user-data-dir=" + how.user_data_directory,
                       "--no-first-run",
                       "--no-default-browser-check",
                       "--disable-background-networking",
                       "--disable-component-update",
                       "--disable-sync",
                       "--disable-quic"};
  if (how.headless) options.arguments.push_back("--headless=new");
  if (how.no_sandbox) options.arguments.push_back("--no-sandbox");
  for (const std::string& extra : how.extra_arguments) options.arguments.push_back(extra);
  options.arguments.push_back("about:blank");
  options.stdin_mode = ChildStdio::kNull;
  options.stdout_mode = ChildStdio::kInherit;
  options.stderr_mode = ChildStdio::kInherit;
  options.descriptors = {
      {log.get(), 1}, {log.get(), 2}, {browser_reads.get(), 3}, {browser_writes.get(), 4}};
  options.new_process_group = true;
  options.parent_death_signal = SIGKILL;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected("Browser failed to start");
  return std::unique_ptr<DevToolsPipe>(
      new DevToolsPipe(std::move(*child), std::move(commands), std::move(replies)));
}

DevToolsPipe::DevToolsPipe(ChildProcess child, UniqueFd commands, UniqueFd replies)
    : child_(std::move(child)), commands_(std::move(commands)), replies_(std::move(replies)) {
  reader_ = std::thread([this] { read_replies(); });
}

DevToolsPipe::~DevToolsPipe() {
  // Without its pipe the browser closes by itself; whatever of its group is left is killed.
  commands_.reset();
  const pid_t group = child_.pid();
  if (child_.wait_for(std::chrono::seconds(2)).value_or(std::nullopt) == std::nullopt) {
    child_.kill();
  }
  if (group > 1) signal_group(static_cast<std::uint32_t>(group), SIGKILL);
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

void DevToolsPipe::read_replies() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) break;
    }
    pollfd ready{replies_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    const ssize_t n = ::read(replies_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
      auto message = read_devtools_message(std::string_view(pending).substr(start, end - start));
      if (!message) continue;
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(*message));
      arrived_.notify_all();
    }
    pending.erase(0, start);
    if (pending.size() > kMaxMessage) break;
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
}

std::optional<Value> DevToolsPipe::next_message(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
  if (inbox_.empty()) return std::nullopt;
  Value message = std::move(inbox_.front());
  inbox_.pop_front();
  return message;
}

bool DevToolsPipe::alive() {
  std::lock_guard lock(mutex_);
  return !closed_ || !inbox_.empty();
}

bool DevToolsPipe::send(std::string_view method, const Value& params, std::string_view session) {
  Value message = Value::object();
  message["id"] = next_id_++;
  message["method"] = method;
  message["params"] = params.is_null() ? Value::object() : params;
  if (!session.empty()) message["sessionId"] = session;
  auto text = json::write_compact(message);
  if (!text) return false;
  text->push_back('\0');
  return write_all(commands_.get(), *text);
}

std::expected<Value, std::string> DevToolsPipe::call(std::string_view method, const Value& params,
                                                     std::string_view session,
                                                     std::chrono::milliseconds timeout,
                                                     const std::function<bool()>& abandon) {
  const std::uint64_t id = next_id_;
  if (!send(method, params, session)) return std::unexpected("Browser is unavailable");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected("Browser did not answer");
    if (abandon && abandon()) return std::unexpected(std::string(kAbandoned));
    auto message = next_message(
        std::min(std::chrono::milliseconds(50),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    if (!message) {
      if (!alive()) return std::unexpected("Browser is unavailable");
      continue;
    }
    auto reply_id = message->find("id");
    if (reply_id != message->end()) {
      if (json::as_uint64(*reply_id) != id) continue;  // a reply nobody waits for
      auto error = message->find("error");
      if (error != message->end()) {
        auto text = error->is_object() ? error->find("message") : error->end();
        return std::unexpected(text != error->end() && text->is_string()
                                   ? text->get<std::string>()
                                   : std::string("Browser command failed"));
      }
      auto result = message->find("result");
      return result == message->end() ? Value::object() : *result;
    }
    if (handler_) handler_(*message);
  }
}

bool DevToolsPipe::pump(std::chrono::milliseconds timeout) {
  auto message = next_message(timeout);
  if (!message) return false;
  if (!message->contains("id") && handler_) handler_(*message);
  return true;
}

}  // namespace quarn::bridge
