// The adapter of Antigravity through its "agentapi" program, which serves the agent over HTTP
// on a loopback port: GET /status ("running" or "stable"), POST /message (a "user" message) and
// GET /messages (the conversation). The sidecar starts "agentapi server --port <port>" in the
// operation's folder, waits until the server answers, sends the prompt as one user message, and
// follows the status until the agent is stable again after it ran; the conversation then gives
// the output. That interface carries no permission requests and no answers to them: the sidecar
// never types anything into the agent's screen, so whatever the agent would ask for is never
// allowed, and a turn that waits on such a question ends there. "cancel" ends the server and
// the agent.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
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

class AgentApiAdapter final : public HarnessTurn {
 public:
  explicit AgentApiAdapter(HarnessHost& host) : HarnessTurn(host) {}
  ~AgentApiAdapter() override {
    follower_.request_stop();
    if (follower_.joinable()) follower_.join();
  }

  void start(const HarnessRun& run) override {
    const std::optional<std::uint16_t> port = free_loopback_port();
    std::vector<std::string> arguments = run.arguments;
    if (port) {
      arguments.push_back("--port");
      arguments.push_back(std::to_string(*port));
    }
    if (!port || !process_.start(host_, {.program = run.program,
                                         .arguments = arguments,
                                         .cwd = run.cwd,
                                         .json_output = false})) {
      return finish({"failed", Value(), harness_error("local_harness_unavailable")});
    }
    phase_ = Phase::Starting;
    follower_ = std::jthread([this, base = "http://127.0.0.1:" + std::to_string(*port),
                              prompt = run.prompt](std::stop_token stop) {
      follow(stop, base, prompt);
    });
  }

  void handle(const HarnessSignal& signal) override {
    if (done()) return;
    if (std::holds_alternative<HarnessExited>(signal)) {
      return end_unanswered("local_harness_exited", phase_ == Phase::Running);
    }
    const auto* received = std::get_if<HarnessMessage>(&signal);
    const std::string* step = received ? json::string_member(received->message, "step") : nullptr;
    if (step == nullptr) return;
    const Value& message = received->message;
    if (*step == "sent") {
      phase_ = Phase::Running;
    } else if (*step == "event") {
      host_.event(message.value("event", Value()));
    } else if (*step == "done") {
      if (const std::string* text = json::string_member(message, "output")) output_.append(*text);
      finish({"succeeded",
              Value{{"stop_reason", "stable"}, {"output", output_.text},
                    {"output_truncated", output_.truncated}},
              Value()});
    } else if (*step == "unavailable") {
      finish({"failed", Value(), harness_error("local_harness_unresponsive")});
    } else if (*step == "refused") {
      finish({"failed", Value(), harness_error("local_harness_prompt_failed")});
    } else if (*step == "lost") {
      // The server stopped answering, or answered what it should not.
      end_unanswered("local_harness_protocol_failed", phase_ == Phase::Running);
    }
  }

  void approval_answered(const std::string&, bool) override {}

  // The interface has no interrupt: the server and the agent are ended.
  void cancel() override {
    if (done()) return;
    follower_.request_stop();
    process_.stop();
    finish({"canceled", Value(), Value()});
  }

 private:
  enum class Phase { Idle, Starting, Running };

  void post(Value message) { host_.post(HarnessMessage{std::move(message)}); }

  // Waits `period`, or less when asked to stop; false once asked.
  static bool pause(std::stop_token& stop, std::chrono::milliseconds period) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
  }

  // One call to the server: its JSON reply, or none when it failed or was not JSON.
  std::optional<Value> call(std::stop_token& stop, const std::string& method,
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
    if (!reply || !reply->ok()) return std::nullopt;
    auto value = json::parse_strict(reply->body, {.last_wins_everywhere = true});
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  // The server's side of the operation, on its own thread; every step goes to the loop.
  void follow(std::stop_token stop, const std::string& base, const std::string& prompt) {
    const auto ready_by = Clock::now() + kSetupLimit;
    std::optional<Value> status;
    while (!(status = call(stop, "GET", base + "/status", nullptr))) {
      if (Clock::now() >= ready_by || !pause(stop, kPollPeriod)) {
        if (!stop.stop_requested()) post(Value{{"step", "unavailable"}});
        return;
      }
    }
    const Value message{{"content", prompt}, {"type", "user"}};
    if (!call(stop, "POST", base + "/message", &message)) {
      if (!stop.stop_requested()) post(Value{{"step", "refused"}});
      return;
    }
    post(Value{{"step", "sent"}});
    std::string last;
    bool ran = false;
    for (;;) {
      if (!pause(stop, kPollPeriod)) return;
      status = call(stop, "GET", base + "/status", nullptr);
      const std::string* now = status ? json::string_member(*status, "status") : nullptr;
      if (now == nullptr) {
        if (!stop.stop_requested()) post(Value{{"step", "lost"}});
        return;
      }
      if (*now != last) {
        last = *now;
        post(Value{{"step", "event"}, {"event", {{"status", last}}}});
      }
      ran = ran || last == "running";
      if (last != "stable") continue;
      std::optional<Value> conversation = call(stop, "GET", base + "/messages", nullptr);
      const Value* messages = conversation ? json::member(*conversation, "messages") : nullptr;
      if (messages == nullptr || !messages->is_array()) {
        if (!stop.stop_requested()) post(Value{{"step", "lost"}});
        return;
      }
      // Stable again after it ran, or already answered after the prompt.
      const Value* answer = nullptr;
      bool after_prompt = false;
      for (const Value& entry : *messages) {
        const std::string* role = json::string_member(entry, "role");
        const std::string* content = json::string_member(entry, "content");
        if (role == nullptr || content == nullptr) continue;
        if (*role == "user" && *content == prompt) {
          after_prompt = true;
          answer = nullptr;
        }
        if (*role == "agent" && after_prompt) answer = &entry;
      }
      if (!ran && answer == nullptr) continue;
      post(Value{{"step", "done"},
                 {"output", answer ? *json::string_member(*answer, "content") : std::string()}});
      return;
    }
  }

  HttpClient client_;
  Phase phase_ = Phase::Idle;
  std::jthread follower_;
};

}  // namespace

std::unique_ptr<HarnessAdapter> make_agentapi_adapter(HarnessHost& host) {
  return std::make_unique<AgentApiAdapter>(host);
}

}  // namespace quarn::bridge
