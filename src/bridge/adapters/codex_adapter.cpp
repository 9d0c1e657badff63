// The adapter of Codex, driven through its app server: JSON-RPC 2.0 on the harness's standard
// streams, one message a line, without the "jsonrpc" member. The sidecar initializes the server,
// starts one thread in the operation's folder under the approval policy that asks for anything
// not known to be safe, in a sandbox that writes only the workspace, and starts one turn with
// the prompt. Every approval the server asks for becomes one approval request, answered for that
// one action only (never for the session); "turn/interrupt" stops the turn; "turn/completed"
// ends it.
#include <map>

#include "bridge/adapters/harness_adapter.h"
#include "bridge/adapters/harness_process.h"
#include "common/json/json_lookup.h"
#include "common/unicode.h"

namespace quarn::bridge {

using json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxRememberedFiles = 64;

class CodexAdapter final : public HarnessTurn {
 public:
  explicit CodexAdapter(HarnessHost& host) : HarnessTurn(host) {}

  void start(const HarnessRun& run) override {
    run_ = run;
    HarnessProcess::Options options{.program = run.program, .arguments = run.arguments,
                                    .cwd = run.cwd};
    if (run.codex_home) options.environment.emplace_back("CODEX_HOME", *run.codex_home);
    if (!process_.start(host_, options)) {
      return finish({"failed", Value(), harness_error("local_harness_unavailable")});
    }
    phase_ = Phase::Initializing;
    initialize_id_ = request(
        "initialize",
        Value{{"clientInfo", {{"name", "quarn_desktop"}, {"title", "Quarn Desktop"}, {"version", "1"}}}});
    deadline_ = Clock::now() + setup_limit();
  }

 private:
  void on_signal(const HarnessSignal& signal) override {
    const auto* received = std::get_if<HarnessMessage>(&signal);
    if (received == nullptr || !received->message.is_object()) return malformed();
    const Value& message = received->message;
    const Value* id = json::member(message, "id");
    const std::string* method = json::string_member(message, "method");
    const Value* params = json::member(message, "params");
    if (method != nullptr && id != nullptr) {
      // Every request the server may send carries its parameters as an object.
      if (params == nullptr || !params->is_object()) return malformed();
      return server_request(*id, *method, *params);
    }
    if (method != nullptr) return notification(*method, params ? *params : Value::object());
    if (id != nullptr) return response(*id, message);
    malformed();
  }

  void on_approval(const std::string& request_id, bool accepted) override {
    auto pending = approvals_.find(request_id);
    if (pending == approvals_.end()) return;
    answer(pending->second, accepted ? Answer::Accept : Answer::Decline);
    approvals_.erase(pending);
  }

  void on_cancel() override {
    if (done() || canceled_) return;
    canceled_ = true;
    if (phase_ == Phase::Initializing || phase_ == Phase::StartingThread) {
      return finish({"canceled", Value(), Value()});
    }
    // A turn whose id is not known yet is interrupted once it is.
    if (phase_ == Phase::Running) interrupt();
    for (auto& [request_id, pending] : approvals_) answer(pending, Answer::Cancel);
    approvals_.clear();
    deadline_ = Clock::now() + kCancelGrace;
  }

  enum class Phase { Idle, Initializing, StartingThread, StartingTurn, Running };
  enum class Answer { Accept, Decline, Cancel };
  struct PendingApproval {
    Value rpc_id;
    std::string method;
    Value permissions;  // what a permission request asked for
  };

  std::int64_t request(const char* method, Value params) {
    const std::int64_t id = next_id_++;
    process_.send(Value{{"id", id}, {"method", method}, {"params", std::move(params)}});
    return id;
  }

  void response(const Value& id, const Value& message) {
    const std::optional<std::int64_t> number =
        id.is_number_integer() ? std::optional(id.get<std::int64_t>()) : std::nullopt;
    const Value* result = json::member(message, "result");
    const bool failed = json::member(message, "error") != nullptr || result == nullptr;
    if (phase_ == Phase::Initializing && number == initialize_id_) {
      if (failed) return finish({"failed", Value(), harness_error("local_harness_protocol_failed")});
      process_.send(Value{{"method", "initialized"}});
      Value params{{"cwd", run_.cwd}, {"approvalPolicy", "untrusted"}, {"sandbox", "workspace-write"}};
      if (run_.model) params["model"] = *run_.model;
      phase_ = Phase::StartingThread;
      thread_request_ = request("thread/start", std::move(params));
      deadline_ = Clock::now() + setup_limit();
    } else if (phase_ == Phase::StartingThread && number == thread_request_) {
      const Value* thread = failed ? nullptr : json::member(*result, "thread");
      const std::string* thread_id = thread ? json::string_member(*thread, "id") : nullptr;
      if (thread_id == nullptr) {
        return finish({"failed", Value(), harness_error("local_harness_protocol_failed")});
      }
      thread_id_ = *thread_id;
      phase_ = Phase::StartingTurn;
      turn_request_ = request(
          "turn/start",
          Value{{"threadId", thread_id_},
                {"input", Value::array({{{"type", "text"}, {"text", run_.prompt}}})}});
      prompt_sent();
    } else if (phase_ == Phase::StartingTurn && number == turn_request_) {
      const Value* turn = failed ? nullptr : json::member(*result, "turn");
      const std::string* turn_id = turn ? json::string_member(*turn, "id") : nullptr;
      if (turn_id == nullptr) {
        // Refused: the turn never ran.
        return finish({"failed", Value(), harness_error("local_harness_prompt_failed")});
      }
      turn_id_ = *turn_id;
      phase_ = Phase::Running;
      if (canceled_) interrupt();
    }
  }

  void interrupt() {
    (void)request("turn/interrupt", Value{{"threadId", thread_id_}, {"turnId", turn_id_}});
  }

  void notification(const std::string& method, const Value& params) {
    if (method == "item/started" || method == "item/completed") remember_item(method, params);
    host_.event(Value{{"method", method}, {"params", params}});
    if (method != "turn/completed") return;
    // The turn's end may come before the answer to its start.
    const Value* turn = json::member(params, "turn");
    const std::string* turn_id = turn ? json::string_member(*turn, "id") : nullptr;
    if (phase_ != Phase::Running && phase_ != Phase::StartingTurn) return;
    if (phase_ == Phase::Running && (turn_id == nullptr || *turn_id != turn_id_)) return;
    if (turn_id != nullptr) turn_id_ = *turn_id;
    const std::string* status = turn ? json::string_member(*turn, "status") : nullptr;
    Value result{{"harness_session_id", thread_id_},
                 {"turn_id", turn_id_},
                 {"stop_reason", status ? *status : std::string()},
                 {"output", output_.text},
                 {"output_truncated", output_.truncated}};
    if (status != nullptr && *status == "completed" && !canceled_) {
      return finish({"succeeded", std::move(result), Value()});
    }
    if (status != nullptr && *status == "interrupted") {
      return finish({"canceled", std::move(result), Value()});
    }
    if (canceled_) return finish({"canceled", std::move(result), Value()});
    // The turn may have acted before it failed: its outcome is unknown.
    finish({"unknown_outcome", std::move(result), harness_error("local_harness_prompt_failed")});
  }

  // The agent's words for the output, and the files a change would touch for its approval.
  void remember_item(const std::string& method, const Value& params) {
    const Value* item = json::member(params, "item");
    const std::string* type = item ? json::string_member(*item, "type") : nullptr;
    const std::string* item_id = item ? json::string_member(*item, "id") : nullptr;
    if (type == nullptr) return;
    if (*type == "agentMessage" && method == "item/completed") {
      if (const std::string* text = json::string_member(*item, "text")) output_.add_block(*text);
    } else if (*type == "fileChange" && item_id != nullptr &&
               changed_files_.size() < kMaxRememberedFiles) {
      std::vector<std::string>& files = changed_files_[*item_id];
      if (const Value* changes = json::member(*item, "changes"); changes && changes->is_array()) {
        files.clear();
        for (const Value& change : *changes) {
          if (const std::string* path = json::string_member(change, "path")) files.push_back(*path);
        }
      }
    }
  }

  void server_request(const Value& id, const std::string& method, const Value& params) {
    const bool approval = method == "item/commandExecution/requestApproval" ||
                          method == "item/fileChange/requestApproval" ||
                          method == "item/permissions/requestApproval";
    if (approval) {
      PendingApproval pending{id, method, params.value("permissions", Value::object())};
      if (canceled_ || (phase_ != Phase::Running && phase_ != Phase::StartingTurn)) {
        return answer(pending, Answer::Cancel);
      }
      approvals_.emplace(host_.request_approval(display(method, params)), std::move(pending));
    } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
      // The older form is refused unasked, with its own refusal: the action is not run and the
      // agent may go on otherwise.
      process_.send(
          Value{{"id", id},
                {"result",
                 {{"decision",
                   {{"denied", {{"rejection", "This client does not allow this operation."}}}}}}}});
    } else if (method == "mcpServer/elicitation/request") {
      process_.send(Value{{"id", id}, {"result", {{"action", "decline"}, {"content", nullptr}}}});
    } else {
      // Nothing else was offered to the server.
      process_.send(
          Value{{"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
  }

  // What the user is shown: the command and its folder, or the files a change touches, and
  // the reason the harness gave.
  std::string display(const std::string& method, const Value& params) const {
    std::string text;
    auto line = [&text](const std::string& label, const std::string& value) {
      text += (text.empty() ? "" : "\n") + label + value;
    };
    if (method == "item/commandExecution/requestApproval") {
      if (const std::string* command = json::string_member(params, "command")) line("Run: ", *command);
      if (const std::string* cwd = json::string_member(params, "cwd")) line("Folder: ", *cwd);
      if (text.empty()) line("", "Network access for a command");
    } else if (method == "item/fileChange/requestApproval") {
      line("", "Change files");
      const std::string* item_id = json::string_member(params, "itemId");
      if (auto files = item_id ? changed_files_.find(*item_id) : changed_files_.end();
          files != changed_files_.end()) {
        for (const std::string& path : files->second) line("File: ", path);
      }
      if (const std::string* root = json::string_member(params, "grantRoot")) {
        line("Write access under: ", *root);
      }
    } else {
      line("", "Additional permissions");
      if (auto text_of = json::write_compact(params.value("permissions", Value::object()))) {
        line("Requested: ", *text_of);
      }
    }
    if (const std::string* reason = json::string_member(params, "reason")) line("Reason: ", *reason);
    if (!unicode::is_valid_utf8(text)) text = "An operation of the harness";
    return bounded_text(std::move(text), kMaxApprovalDisplay);
  }

  // One action allowed or refused; never a grant for the session, never a policy amendment.
  void answer(const PendingApproval& pending, Answer answer) {
    Value result;
    if (pending.method == "item/permissions/requestApproval") {
      result = Value{{"permissions", answer == Answer::Accept ? pending.permissions : Value::object()},
                     {"scope", "turn"}};
    } else {
      result = Value{{"decision", answer == Answer::Accept    ? "accept"
                                  : answer == Answer::Decline ? "decline"
                                                              : "cancel"}};
    }
    process_.send(Value{{"id", pending.rpc_id}, {"result", std::move(result)}});
  }

  void malformed() { end_unanswered("local_harness_protocol_failed"); }

  HarnessRun run_;
  Phase phase_ = Phase::Idle;
  std::int64_t next_id_ = 1;
  std::int64_t initialize_id_ = 0;
  std::int64_t thread_request_ = 0;
  std::int64_t turn_request_ = 0;
  std::string thread_id_;
  std::string turn_id_;
  std::map<std::string, PendingApproval> approvals_;  // by approval request id
  std::map<std::string, std::vector<std::string>> changed_files_;  // by item id
};

}  // namespace

std::unique_ptr<HarnessAdapter> make_codex_adapter(HarnessHost& host) {
  return std::make_unique<CodexAdapter>(host);
}

}  // namespace quarn::bridge
