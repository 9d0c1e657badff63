// The adapter of Claude Code, driven in its headless mode: printing mode with streamed JSON
// input and output, one JSON message a line. The sidecar writes the prompt as one user message
// and keeps the harness's input open; the harness asks for every permission it needs with a
// "can_use_tool" control request, which becomes one approval request and is answered for that
// one call only (the permission is never widened); an "interrupt" control request stops the
// turn; the "result" message ends it. The prompt goes out once the harness answered the
// "initialize" control request that opens its control protocol.
#include <map>

#include "bridge/adapters/harness_adapter.h"
#include "bridge/adapters/harness_process.h"
#include "common/json/json_lookup.h"
#include "common/unicode.h"

namespace quarn::bridge {

using json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInitializeId = "quarn-initialize";
constexpr const char* kInterruptId = "quarn-interrupt";

// What the user is shown for a tool call: the tool, then what it would act on.
std::string tool_display(const std::string& tool, const Value& input) {
  std::string display = "Tool: " + tool;
  static constexpr std::pair<const char*, const char*> kShown[] = {
      {"command", "Run"},  {"file_path", "File"}, {"notebook_path", "File"},
      {"path", "Path"},    {"url", "URL"},        {"description", "Description"}};
  for (const auto& [key, label] : kShown) {
    if (const std::string* value = json::string_member(input, key)) {
      display += std::string("\n") + label + ": " + *value;
    }
  }
  if (!unicode::is_valid_utf8(display)) display = "An operation of the harness";
  return bounded_text(std::move(display), kMaxApprovalDisplay);
}

class ClaudeAdapter final : public HarnessTurn {
 public:
  explicit ClaudeAdapter(HarnessHost& host) : HarnessTurn(host) {}

  void start(const HarnessRun& run) override {
    std::vector<std::string> arguments = run.arguments;
    if (run.model) {
      arguments.push_back("--model");
      arguments.push_back(*run.model);
    }
    if (!process_.start(host_, {.program = run.program, .arguments = arguments, .cwd = run.cwd})) {
      return finish({"failed", Value(), harness_error("local_harness_unavailable")});
    }
    prompt_ = run.prompt;
    process_.send(Value{{"type", "control_request"},
                        {"request_id", kInitializeId},
                        {"request", {{"subtype", "initialize"}}}});
    deadline_ = Clock::now() + setup_limit();
  }

 private:
  void on_signal(const HarnessSignal& signal) override {
    const Value* message = std::get_if<HarnessMessage>(&signal) != nullptr
                               ? &std::get<HarnessMessage>(signal).message
                               : nullptr;
    const std::string* type = message ? json::string_member(*message, "type") : nullptr;
    if (type == nullptr) return malformed();
    if (*type == "control_response") return control_response(*message);
    if (*type == "control_request") return control_request(*message);
    if (*type == "control_cancel_request") {
      // The harness withdrew a question: a later answer to it goes nowhere.
      if (const std::string* id = json::string_member(*message, "request_id")) {
        std::erase_if(permissions_, [&](const auto& entry) { return entry.second.id == *id; });
      }
      return;
    }
    if (*type == "system") {
      if (const std::string* session = json::string_member(*message, "session_id")) {
        session_id_ = *session;
      }
    } else if (*type == "assistant") {
      collect_text(*message);
    } else if (*type == "result") {
      return turn_ended(*message);
    }
    host_.event(*message);
  }

  void on_approval(const std::string& request_id, bool accepted) override {
    auto pending = permissions_.find(request_id);
    if (pending == permissions_.end()) return;
    answer(pending->second, accepted);
    permissions_.erase(pending);
  }

  void on_cancel() override {
    if (done() || canceled_) return;
    canceled_ = true;
    // Before the prompt nothing was asked of the harness.
    if (!prompt_is_out()) return finish({"canceled", Value(), Value()});
    process_.send(Value{{"type", "control_request"},
                        {"request_id", kInterruptId},
                        {"request", {{"subtype", "interrupt"}}}});
    for (auto& [request_id, pending] : permissions_) answer(pending, false);
    permissions_.clear();
    deadline_ = Clock::now() + kCancelGrace;
  }

  struct PendingPermission {
    std::string id;  // the harness's control request id
    Value input;     // the tool's input, handed back unchanged when allowed
  };

  // The answer to the initialize request hands the prompt over; any other answer is to an
  // interrupt.
  void control_response(const Value& message) {
    if (prompt_is_out()) return;
    const Value* response = json::member(message, "response");
    const std::string* id = response ? json::string_member(*response, "request_id") : nullptr;
    const std::string* subtype = response ? json::string_member(*response, "subtype") : nullptr;
    if (id == nullptr || *id != kInitializeId) return;
    if (subtype == nullptr || *subtype != "success") {
      return finish({"failed", Value(), harness_error("local_harness_protocol_failed")});
    }
    process_.send(Value{
        {"type", "user"},
        {"message",
         {{"role", "user"}, {"content", Value::array({{{"type", "text"}, {"text", prompt_}}})}}}});
    prompt_sent();
  }

  void control_request(const Value& message) {
    const std::string* id = json::string_member(message, "request_id");
    const Value* request = json::member(message, "request");
    const std::string* subtype = request ? json::string_member(*request, "subtype") : nullptr;
    if (id == nullptr || subtype == nullptr) return malformed();
    const std::string* tool = json::string_member(*request, "tool_name");
    if (*subtype != "can_use_tool" || tool == nullptr) {
      // Nothing else was offered to the harness.
      process_.send(Value{{"type", "control_response"},
                          {"response",
                           {{"subtype", "error"},
                            {"request_id", *id},
                            {"error", "Not supported by this client"}}}});
      return;
    }
    PendingPermission pending{*id, request->value("input", Value::object())};
    // A question for the user is not a permission, and nobody is there to answer it.
    if (canceled_ || *tool == "AskUserQuestion") return answer(pending, false);
    permissions_.emplace(host_.request_approval(tool_display(*tool, pending.input)),
                         std::move(pending));
  }

  // Allows or denies this one call; no rule or mode of the harness is ever changed.
  void answer(const PendingPermission& pending, bool allowed) {
    Value decision = allowed ? Value{{"behavior", "allow"}, {"updatedInput", pending.input}}
                             : Value{{"behavior", "deny"},
                                     {"message", "The user did not allow this operation."}};
    process_.send(Value{{"type", "control_response"},
                        {"response",
                         {{"subtype", "success"},
                          {"request_id", pending.id},
                          {"response", std::move(decision)}}}});
  }

  void collect_text(const Value& message) {
    const Value* inner = json::member(message, "message");
    const Value* content = inner ? json::member(*inner, "content") : nullptr;
    if (content == nullptr || !content->is_array()) return;
    for (const Value& block : *content) {
      const std::string* kind = json::string_member(block, "type");
      const std::string* text = json::string_member(block, "text");
      if (kind != nullptr && *kind == "text" && text != nullptr) output_.add_block(*text);
    }
  }

  void turn_ended(const Value& message) {
    host_.event(message);
    const std::string* subtype = json::string_member(message, "subtype");
    const Value* is_error = json::member(message, "is_error");
    if (const std::string* session = json::string_member(message, "session_id")) {
      session_id_ = *session;
    }
    Value result{{"harness_session_id", session_id_},
                 {"stop_reason", subtype ? *subtype : std::string()},
                 {"output", output_.text},
                 {"output_truncated", output_.truncated}};
    process_.close_input();  // the harness ends once its input does
    if (canceled_) return finish({"canceled", std::move(result), Value()});
    if (subtype != nullptr && *subtype == "success" &&
        !(is_error != nullptr && is_error->is_boolean() && is_error->get<bool>())) {
      return finish({"succeeded", std::move(result), Value()});
    }
    // The turn may have acted before it failed: its outcome is unknown.
    finish({"unknown_outcome", std::move(result), harness_error("local_harness_prompt_failed")});
  }

  void malformed() { end_unanswered("local_harness_protocol_failed"); }

  std::string prompt_;
  std::map<std::string, PendingPermission> permissions_;  // by approval request id
  std::string session_id_;
};

}  // namespace

std::unique_ptr<HarnessAdapter> make_claude_adapter(HarnessHost& host) {
  return std::make_unique<ClaudeAdapter>(host);
}

}  // namespace quarn::bridge
