// The adapter of harnesses that speak the Agent Client Protocol (version 1): JSON-RPC 2.0, one
// message a line, on the harness's standard streams. The sidecar is the client: it initializes
// the agent, opens one session in the operation's folder, sends the prompt, relays every
// session update as an event and turns each permission request into an approval request.
#include <map>

#include "bridge/adapters/harness_adapter.h"
#include "bridge/adapters/harness_process.h"
#include "common/json/json_lookup.h"
#include "common/unicode.h"

namespace quarn::bridge {

using json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProtocolVersion = 1;

// What the user is shown for a permission request: the tool call's title, kind and files.
std::string permission_display(const Value& params) {
  const Value* call = json::member(params, "toolCall");
  std::string display;
  if (const std::string* title = call ? json::string_member(*call, "title") : nullptr) {
    display += *title;
  }
  if (const std::string* kind = call ? json::string_member(*call, "kind") : nullptr) {
    display += (display.empty() ? "" : "\n") + std::string("Kind: ") + *kind;
  }
  if (const Value* locations = call ? json::member(*call, "locations") : nullptr;
      locations != nullptr && locations->is_array()) {
    for (const Value& location : *locations) {
      if (const std::string* path = json::string_member(location, "path")) {
        display += (display.empty() ? "" : "\n") + std::string("File: ") + *path;
      }
    }
  }
  if (display.empty() || !unicode::is_valid_utf8(display)) {
    display = "An operation of the harness";
  }
  return bounded_text(std::move(display), kMaxApprovalDisplay);
}

class AcpAdapter final : public HarnessTurn {
 public:
  explicit AcpAdapter(HarnessHost& host) : HarnessTurn(host) {}

  void start(const HarnessRun& run) override {
    run_ = run;
    if (!process_.start(host_, {.program = run.program, .arguments = run.arguments,
                                .cwd = run.cwd})) {
      finish({"failed", Value(), harness_error("local_harness_unavailable")});
      return;
    }
    phase_ = Phase::Initializing;
    initialize_id_ =
        request("initialize", Value{{"protocolVersion", kProtocolVersion},
                                    {"clientCapabilities",
                                     {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                                      {"terminal", false}}}});
    deadline_ = Clock::now() + setup_limit();
  }

 private:
  void on_signal(const HarnessSignal& signal) override {
    if (std::holds_alternative<HarnessMalformed>(signal)) {
      return end_unanswered("local_harness_protocol_failed");
    }
    const Value& message = std::get<HarnessMessage>(signal).message;
    if (!message.is_object()) return;
    const Value* id = json::member(message, "id");
    const std::string* method = json::string_member(message, "method");
    const Value* params = json::member(message, "params");
    if (method != nullptr && id != nullptr) {
      agent_request(*id, *method, params);
    } else if (method != nullptr) {
      notification(*method, params ? *params : Value());
    } else if (id != nullptr) {
      response(*id, message);
    }
  }

  void on_approval(const std::string& request_id, bool accepted) override {
    auto pending = permissions_.find(request_id);
    if (pending == permissions_.end()) return;
    answer_permission(pending->second, accepted ? "allow_once" : "reject_once");
    permissions_.erase(pending);
  }

  void on_cancel() override {
    if (done() || canceled_) return;
    canceled_ = true;
    if (phase_ != Phase::Prompting) {
      finish({"canceled", Value(), Value()});
      return;
    }
    notify("session/cancel", Value{{"sessionId", session_id_}});
    // Questions still open are answered as canceled, as the protocol asks of a client.
    for (auto& [request_id, pending] : permissions_) answer_permission(pending, "");
    permissions_.clear();
    deadline_ = Clock::now() + kCancelGrace;
  }

  enum class Phase { Idle, Initializing, CreatingSession, Prompting };
  struct PendingPermission {
    Value rpc_id;
    Value options;
  };

  std::int64_t request(const char* method, Value params) {
    const std::int64_t id = next_id_++;
    send(Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return id;
  }
  void notify(const char* method, Value params) {
    send(Value{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }
  void send(const Value& message) { process_.send(message); }

  void response(const Value& id, const Value& message) {
    const std::optional<std::int64_t> number =
        id.is_number_integer() ? std::optional(id.get<std::int64_t>()) : std::nullopt;
    const Value* result = json::member(message, "result");
    const bool failed = json::member(message, "error") != nullptr || result == nullptr;
    if (phase_ == Phase::Initializing && number == initialize_id_) {
      const Value* version = failed ? nullptr : json::member(*result, "protocolVersion");
      if (failed) return finish({"failed", Value(), harness_error("local_harness_protocol_failed")});
      if (version == nullptr || !version->is_number_integer() ||
          version->get<std::int64_t>() != kProtocolVersion) {
        return finish({"failed", Value(), harness_error("local_harness_protocol_unsupported")});
      }
      phase_ = Phase::CreatingSession;
      session_id_request_ =
          request("session/new", Value{{"cwd", run_.cwd}, {"mcpServers", Value::array()}});
      deadline_ = Clock::now() + setup_limit();
    } else if (phase_ == Phase::CreatingSession && number == session_id_request_) {
      const std::string* session = failed ? nullptr : json::string_member(*result, "sessionId");
      if (session == nullptr) {
        return finish({"failed", Value(), harness_error("local_harness_protocol_failed")});
      }
      session_id_ = *session;
      phase_ = Phase::Prompting;
      prompt_id_ =
          request("session/prompt",
                  Value{{"sessionId", session_id_},
                        {"prompt", Value::array({{{"type", "text"}, {"text", run_.prompt}}})}});
      prompt_sent();
    } else if (phase_ == Phase::Prompting && number == prompt_id_) {
      // The turn may have acted before it failed: its outcome is unknown.
      const std::string* reason = failed ? nullptr : json::string_member(*result, "stopReason");
      if (reason == nullptr) {
        return finish({"unknown_outcome", Value(), harness_error("local_harness_prompt_failed")});
      }
      if (*reason == "cancelled") return finish({"canceled", turn_result(*reason), Value()});
      if (*reason == "refusal") {
        return finish({"failed", turn_result(*reason), harness_error("local_harness_refused")});
      }
      finish({"succeeded", turn_result(*reason), Value()});
    }
  }

  Value turn_result(const std::string& stop_reason) const {
    return Value{{"harness_session_id", session_id_},
                 {"stop_reason", stop_reason},
                 {"output", output_.text},
                 {"output_truncated", output_.truncated}};
  }

  void notification(const std::string& method, const Value& params) {
    if (method != "session/update") return;
    if (const Value* update = json::member(params, "update")) {
      const Value* content = json::member(*update, "content");
      if (json::string_member(*update, "sessionUpdate") != nullptr &&
          *json::string_member(*update, "sessionUpdate") == "agent_message_chunk" &&
          content != nullptr) {
        if (const std::string* text = json::string_member(*content, "text")) output_.append(*text);
      }
    }
    host_.event(Value{{"method", method}, {"params", params}});
  }

  void agent_request(const Value& id, const std::string& method, const Value* params) {
    if (method != "session/request_permission") {
      // Nothing else was offered to the agent (no files, no terminals).
      send(Value{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"error", {{"code", -32601}, {"message", "Method not found"}}}});
      return;
    }
    // A permission request names its session, tool call and options in an object.
    if (params == nullptr || !params->is_object()) {
      return end_unanswered("local_harness_protocol_failed");
    }
    PendingPermission pending{id, params->value("options", Value::array())};
    if (canceled_ || phase_ != Phase::Prompting) {
      answer_permission(pending, "");
      return;
    }
    permissions_.emplace(host_.request_approval(permission_display(*params)), std::move(pending));
  }

  // Selects the option of `kind` ("allow_once" or "reject_once"); without one, or with an empty
  // kind, the request is answered as canceled. A standing choice is never selected.
  void answer_permission(const PendingPermission& pending, std::string_view kind) {
    Value outcome{{"outcome", "cancelled"}};
    if (!kind.empty() && pending.options.is_array()) {
      for (const Value& option : pending.options) {
        const std::string* option_kind = json::string_member(option, "kind");
        const Value* option_id = json::member(option, "optionId");
        if (option_kind != nullptr && *option_kind == kind && option_id != nullptr) {
          outcome = Value{{"outcome", "selected"}, {"optionId", *option_id}};
          break;
        }
      }
    }
    send(Value{{"jsonrpc", "2.0"}, {"id", pending.rpc_id}, {"result", {{"outcome", outcome}}}});
  }

  HarnessRun run_;
  Phase phase_ = Phase::Idle;
  std::int64_t next_id_ = 1;
  std::int64_t initialize_id_ = 0;
  std::int64_t session_id_request_ = 0;
  std::int64_t prompt_id_ = 0;
  std::string session_id_;
  std::map<std::string, PendingPermission> permissions_;  // by approval request id
};

}  // namespace

std::optional<std::vector<std::string>> acp_arguments(std::string_view kind,
                                                      const Value& manifest) {
  if (kind == "opencode") return std::vector<std::string>{"acp"};
  if (kind == "grok") return std::vector<std::string>{"agent", "stdio"};
  if (kind != "custom") return std::nullopt;
  const std::string* protocol = json::string_member(manifest, "protocol");
  const Value* args = json::member(manifest, "args");
  if (protocol == nullptr || *protocol != "acp" || args == nullptr || !args->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const Value& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    out.push_back(arg.get<std::string>());
  }
  return out;
}

std::unique_ptr<HarnessAdapter> make_acp_adapter(HarnessHost& host) {
  return std::make_unique<AcpAdapter>(host);
}

}  // namespace quarn::bridge
