// The adapter of Antigravity through its "agentapi" program, which serves an agent's terminal
// over HTTP on a loopback port: GET /status ("running" or "stable"), POST /message (a "user"
// message) and GET /messages (the conversation). agentapi wraps the agent command given after
// "--"; the request names that agent by agentapi's name for it, and its program must lie beside
// the agentapi the user confirmed. The sidecar starts
// "agentapi server --type <agent> --port <port> -- <agent program>" in the operation's folder,
// waits until the server answers, checks that the listener on the port is the started process's
// own, notes how long the conversation is, sends the prompt as one user message, and follows the
// status until the agent is stable with an answer after the prompt's entry, or stable again after
// it ran. That interface carries no permission requests and no answers to them: the sidecar
// never types anything into the agent's screen, so whatever the agent would ask for is never
// allowed, and a turn that waits on such a question ends there. "cancel" ends the server and
// the agent.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "bridge/adapters/harness_adapter.h"
#include "bridge/adapters/harness_process.h"
#include "common/json/json_lookup.h"
#include "common/net/http_client.h"

namespace quarn::bridge {

using json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollPeriod = 200ms;
constexpr auto kRequestLimit = 5s;
constexpr std::size_t kMaxReply = 4 * 1024 * 1024;

// A loopback port nobody listens on right now.
std::optional<std::uint16_t> free_loopback_port() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

// The agents agentapi names and knows the screens of, each by the name of its program.
constexpr std::string_view kWrappableAgents[] = {
    "aider",        "amp",    "auggie", "claude",   "codex", "copilot",
    "cursor-agent", "gemini", "goose",  "opencode", "q"};

// The socket inodes the process `pid` holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unread;
    const std::string target = std::filesystem::read_symlink(it->path(), unread).string();
    if (!unread && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// Whether every TCP listener on `port` (IPv4 and IPv6, any address) belongs to this user and is
// held by the process `pid`, and there is one: then a connection to the port reaches that
// process and nobody else.
bool listener_is_own(std::uint16_t port, pid_t pid) {
  const std::set<std::string> held = socket_inodes(pid);
  bool found = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // listening sockets only
      unsigned long local_port = 0;
      try {
        local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
      } catch (const std::exception&) {
        return false;
      }
      if (local_port != port) continue;
      found = true;
      if (uid != std::to_string(::getuid()) || !held.contains(inode)) return false;
    }
  }
  return found;
}

class AgentApiAdapter final : public HarnessTurn {
 public:
  explicit AgentApiAdapter(HarnessHost& host) : HarnessTurn(host) {}
  ~AgentApiAdapter() override {
    follower_.request_stop();
    if (follower_.joinable()) follower_.join();
  }

  void start(const HarnessRun& run) override {
    if (!run.agent)
      return finish({"failed", Value(), harness_error("local_harness_agent_unknown")});
    const std::optional<std::uint16_t> port = free_loopback_port();
    std::vector<std::string> arguments = run.arguments;
    if (port) {
      arguments.insert(arguments.end(), {"--type", run.agent->type, "--port", std::to_string(*port),
                                         "--", run.agent->program});
    }
    if (!port || !process_.start(host_, {.program = run.program,
                                         .arguments = arguments,
                                         .cwd = run.cwd,
                                         .json_output = false})) {
      return finish({"failed", Value(), harness_error("local_harness_unavailable")});
    }
    follower_ = std::jthread([this, port = *port, pid = process_.pid(), prompt = run.prompt](
                                 std::stop_token stop) { follow(stop, port, pid, prompt); });
  }

 private:
  void on_signal(const HarnessSignal& signal) override {
    const auto* received = std::get_if<HarnessMessage>(&signal);
    const std::string* step = received ? json::string_member(received->message, "step") : nullptr;
    if (step == nullptr) return;
    const Value& message = received->message;
    if (*step == "sent") {
      prompt_sent();
    } else if (*step == "event") {
      host_.event(message.value("event", Value()));
    } else if (*step == "done") {
      if (const std::string* text = json::string_member(message, "output")) output_.append(*text);
      finish({"succeeded",
              Value{{"stop_reason", "stable"}, {"output", output_.text},
                    {"output_truncated", output_.truncated}},
              Value()});
    } else if (*step == "unavailable") {
      end_unanswered("local_harness_unresponsive");
    } else if (*step == "foreign") {
      end_unanswered("local_harness_port_unverified");
    } else if (*step == "refused") {
      end_unanswered("local_harness_prompt_failed");
    } else if (*step == "lost") {
      // The server stopped answering, or answered what it should not.
      end_unanswered("local_harness_protocol_failed");
    }
  }

  void on_approval(const std::string&, bool) override {}

  // The interface has no interrupt: the server and the agent are ended.
  void on_cancel() override {
    if (done()) return;
    follower_.request_stop();
    process_.stop();
    finish({"canceled", Value(), Value()});
  }

  void post(Value message) { host_.post(HarnessMessage{std::move(message)}); }
  void post_step(const std::stop_token& stop, const char* step) {
    if (!stop.stop_requested()) post(Value{{"step", step}});
  }

  // Waits `period`, or less when asked to stop; false once asked.
  static bool pause(std::stop_token& stop, std::chrono::milliseconds period) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
  }

  // One call to the server: its reply, or none when no reply came.
  std::optional<HttpResponse> exchange(std::stop_token& stop, const std::string& method,
                                       const std::string& url, const Value* body) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = kRequestLimit;
    request.max_response_bytes = kMaxReply;
    request.stop = stop;
    if (body != nullptr) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = json::write_compact(*body).value_or("{}");
    }
    auto reply = client_.send(request);
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }
  // A GET's JSON reply, or none when it failed or was not JSON.
  std::optional<Value> get(std::stop_token& stop, const std::string& url) {
    std::optional<HttpResponse> reply = exchange(stop, "GET", url, nullptr);
    if (!reply || !reply->ok()) return std::nullopt;
    auto value = json::parse_strict(reply->body, {.last_wins_everywhere = true});
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  // The conversation's entries, or none when the server did not give them.
  std::optional<Value> conversation(std::stop_token& stop, const std::string& base) {
    std::optional<Value> reply = get(stop, base + "/messages");
    const Value* messages = reply ? json::member(*reply, "messages") : nullptr;
    if (messages == nullptr || !messages->is_array()) return std::nullopt;
    return *messages;
  }

  // The server's side of the operation, on its own thread; every step goes to the loop.
  void follow(std::stop_token stop, std::uint16_t port, pid_t pid, const std::string& prompt) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto ready_by = Clock::now() + setup_limit();
    std::optional<Value> status;
    while (!(status = get(stop, base + "/status"))) {
      if (Clock::now() >= ready_by || !pause(stop, kPollPeriod)) {
        return post_step(stop, "unavailable");
      }
    }
    // The prompt goes only to the process this sidecar started, never to whoever else took the
    // port first.
    if (!listener_is_own(port, pid)) return post_step(stop, "foreign");
    // The turn's entries are those after the conversation as it was before the prompt.
    const std::optional<Value> before = conversation(stop, base);
    if (!before) return post_step(stop, "lost");
    const Value message{{"content", prompt}, {"type", "user"}};
    const std::optional<HttpResponse> posted = exchange(stop, "POST", base + "/message", &message);
    if (posted && !posted->ok()) return post_step(stop, "refused");
    // Without a reply the prompt may still have reached the agent.
    post_step(stop, "sent");
    if (!posted) return post_step(stop, "lost");
    std::string last;
    bool ran = false;
    for (;;) {
      if (!pause(stop, kPollPeriod)) return;
      status = get(stop, base + "/status");
      const std::string* now = status ? json::string_member(*status, "status") : nullptr;
      if (now == nullptr) return post_step(stop, "lost");
      if (*now != last) {
        last = *now;
        post(Value{{"step", "event"}, {"event", {{"status", last}}}});
      }
      ran = ran || last == "running";
      if (last != "stable") continue;
      const std::optional<Value> entries = conversation(stop, base);
      if (!entries) return post_step(stop, "lost");
      // The prompt's entry is the first user entry after those that were there before it (the
      // server may echo it with its own spacing); the answer is the last agent entry after it.
      const std::string* answer = nullptr;
      bool prompt_seen = false;
      for (std::size_t i = before->size(); i < entries->size(); ++i) {
        const std::string* role = json::string_member((*entries)[i], "role");
        const std::string* content = json::string_member((*entries)[i], "content");
        if (role == nullptr || content == nullptr) continue;
        if (*role == "user") prompt_seen = true;
        if (*role == "agent" && prompt_seen) answer = content;
      }
      if (!ran && answer == nullptr) continue;
      post(Value{{"step", "done"}, {"output", answer ? *answer : std::string()}});
      return;
    }
  }

  HttpClient client_;
  std::jthread follower_;
};

}  // namespace

std::optional<WrappedAgent> wrapped_agent(std::string_view agentapi, const Value& name) {
  if (!name.is_string()) return std::nullopt;
  const std::string& wanted = name.get_ref<const std::string&>();
  if (std::ranges::find(kWrappableAgents, wanted) == std::end(kWrappableAgents)) {
    return std::nullopt;
  }
  const std::size_t slash = agentapi.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string program = std::string(agentapi.substr(0, slash + 1)) + wanted;
  // A program the user installed beside agentapi: a regular file with an execute bit.
  struct stat status {};
  if (::stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_mode & 0111) == 0) {
    return std::nullopt;
  }
  return WrappedAgent{.type = wanted, .program = program};
}

std::unique_ptr<HarnessAdapter> make_agentapi_adapter(HarnessHost& host) {
  return std::make_unique<AgentApiAdapter>(host);
}

}  // namespace quarn::bridge
