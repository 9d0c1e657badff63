#include "bridge/local_attempt.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bridge/adapters/harness_adapter.h"
#include "bridge/files/claude_code_files.h"
#include "bridge/files/codex_files.h"
#include "bridge/line_io.h"
#include "bridge/test_hooks.h"
#include "common/home_directory.h"
#include "common/ids.h"
#include "common/json/json_lookup.h"
#include "common/message_channel.h"
#include "common/paths.h"
#include "common/real_path.h"
#include "common/time.h"
#include "common/unicode.h"

namespace quarn::bridge {

using json::Value;

namespace {

constexpr std::size_t kMaxPrompt = 1'048'576;
constexpr std::size_t kMaxModel = 256;
// An event whose line would be longer is relayed as a note of its size: the desktop reads
// lines of at most 1 MiB.
constexpr std::size_t kMaxEvent = 512 * 1024;
constexpr std::chrono::seconds kContextLimit{60};
constexpr std::size_t kQueued = 64;

// The desktop's deadline of a committed operation; at it the harness is canceled, as the desktop
// cancels it then, even when no desktop is left to say so.
std::chrono::milliseconds execution_limit() {
  return test_interval("QUARN_TEST_BRIDGE_EXECUTION_LIMIT_MS").value_or(std::chrono::hours(1));
}

struct DesktopLine {
  Value line;
};
struct DesktopEnded {};
using Incoming = std::variant<DesktopLine, DesktopEnded, HarnessSignal>;

// The identity every line about the attempt carries.
struct AttemptIdentity {
  std::string attempt_id;
  std::string worker_instance_id;
  std::string request_hash;
  std::string reconciliation_hash;
};

struct Context {
  std::string kind;
  std::string executable_path;
  std::vector<std::string> allowed_roots;
  std::optional<std::string> codex_home;
  Value manifest;
  // The global runtime's working directory, when the worker has one: the folder of attempts that
  // belong to no project.
  std::optional<std::string> global_cwd;
  AttemptIdentity identity;
  Value request;
};

std::optional<Context> read_context(const Value& line) {
  const Value* attempt = json::member(line, "attempt");
  const std::string* kind = json::string_member(line, "harness_kind");
  const std::string* executable = json::string_member(line, "executable_path");
  if (attempt == nullptr || kind == nullptr || executable == nullptr) return std::nullopt;
  Context context{.kind = *kind, .executable_path = *executable};
  const char* keys[] = {"attempt_id", "worker_instance_id", "request_hash", "reconciliation_hash"};
  std::string* fields[] = {&context.identity.attempt_id, &context.identity.worker_instance_id,
                           &context.identity.request_hash, &context.identity.reconciliation_hash};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string* value = json::string_member(*attempt, keys[i]);
    if (value == nullptr) return std::nullopt;
    *fields[i] = *value;
  }
  const std::string* operation = json::string_member(*attempt, "operation");
  if (operation == nullptr || *operation != "harness.delegate") return std::nullopt;
  context.request = attempt->value("request", Value());
  if (auto roots = line.find("allowed_roots"); roots != line.end() && roots->is_array()) {
    for (const Value& root : *roots) {
      if (root.is_string()) context.allowed_roots.push_back(root.get<std::string>());
    }
  }
  context.manifest = line.value("manifest", Value());
  if (const std::string* home = json::string_member(line, "codex_home")) context.codex_home = *home;
  if (const Value* global = json::member(line, "runtime_global")) {
    const Value* supported = json::member(*global, "supported");
    const std::string* cwd = json::string_member(*global, "cwd");
    if (supported != nullptr && *supported == true && cwd != nullptr && !cwd->empty() &&
        cwd->front() == '/') {
      context.global_cwd = *cwd;
    }
  }
  return context;
}

// The harness run the request asks for, or the code of the failure it will be reported with.
std::variant<HarnessRun, std::string> plan(const Context& context) {
  std::optional<std::vector<std::string>> arguments =
      harness_arguments(context.kind, context.executable_path, context.manifest);
  if (!arguments) return std::string("local_harness_unsupported");
  const std::string* prompt = json::string_member(context.request, "prompt");
  const std::string* cwd = json::string_member(context.request, "cwd");
  // The model, when the request names one, goes to the harness as one argument of its own.
  const Value* model = json::member(context.request, "model");
  const bool model_valid =
      model == nullptr || model->is_null() ||
      (model->is_string() && !model->get_ref<const std::string&>().empty() &&
       model->get_ref<const std::string&>().size() <= kMaxModel &&
       model->get_ref<const std::string&>().front() != '-' &&
       unicode::is_valid_utf8(model->get_ref<const std::string&>()) &&
       std::ranges::none_of(model->get_ref<const std::string&>(),
                            [](unsigned char c) { return c < 0x20 || c == 0x7F; }));
  if (!model_valid || prompt == nullptr || prompt->empty() || prompt->size() > kMaxPrompt ||
      !unicode::is_valid_utf8(*prompt) || cwd == nullptr || cwd->empty() || cwd->front() != '/' ||
      context.executable_path.empty() || context.executable_path.front() != '/') {
    return std::string("local_request_invalid");
  }
  // The folder as it is now, and only inside a root the user allowed for this worker, or the
  // global runtime's folder itself.
  std::optional<std::string> folder = paths::real_path(*cwd);
  if (!folder || !paths::is_directory(*folder)) {
    return std::string("local_cwd_not_allowed");
  }
  bool allowed = false;
  for (const std::string& root : context.allowed_roots) {
    std::optional<std::string> resolved = paths::real_path(root);
    if (resolved && paths::starts_with(*folder, *resolved)) allowed = true;
  }
  if (context.global_cwd) {
    std::optional<std::string> global = paths::real_path(*context.global_cwd);
    if (global && *global == *folder) allowed = true;
  }
  if (!allowed) return std::string("local_cwd_not_allowed");
  // agentapi serves an agent the request names; without one it would serve nothing.
  std::optional<WrappedAgent> agent;
  if (context.kind == "antigravity") {
    const Value* name = json::member(context.request, "agent");
    agent = name ? wrapped_agent(context.executable_path, *name) : std::nullopt;
    if (!agent) return std::string("local_harness_agent_unknown");
  }
  return HarnessRun{.kind = context.kind,
                    .program = context.executable_path,
                    .arguments = std::move(*arguments),
                    .cwd = std::move(*folder),
                    .prompt = *prompt,
                    .model = model && model->is_string() ? std::optional(model->get<std::string>())
                                                         : std::nullopt,
                    .codex_home = context.codex_home,
                    .agent = std::move(agent)};
}

// The session's MCP servers as the harness's own configuration gives them for `run`'s folder
// (read as the CLI MCP inventory reads them), for the harnesses that keep such a configuration:
// {"harnessKind", "sessionId", "cwd", "checkedAt", "servers": [{"name", "state"}]}.
std::optional<Value> session_mcp_snapshot(const HarnessRun& run, const std::string& session_id) {
  if (session_id.empty() || (run.kind != "claude_code" && run.kind != "codex")) return std::nullopt;
  const std::optional<std::string> home = user_home_directory();
  if (!home) return std::nullopt;
  std::optional<Value> servers =
      run.kind == "claude_code"
          ? claude_code::mcp_servers(*home, run.cwd)
          : codex::mcp_servers(codex::home_folder(run.codex_home, *home), run.cwd);
  if (!servers) return std::nullopt;
  return Value{{"harnessKind", run.kind},
               {"sessionId", session_id},
               {"cwd", run.cwd},
               {"checkedAt", format_rfc3339(system_clock().now())},
               {"servers", std::move(*servers)}};
}

class LocalAttemptRun final : public HarnessHost {
 public:
  LocalAttemptRun() {
    auto [sender, receiver] = make_channel<Incoming>(kQueued);
    sender_ = std::move(sender);
    queue_ = std::move(receiver);
  }

  int run() {
    // Standard input is read until it ends; the reader holds only the queue, and is left to the
    // process's end.
    std::thread([sender = sender_] {
      read_json_lines(0, kMaxInputLine, [&sender](Value line) {
        return sender.send(DesktopLine{std::move(line)}) == SendResult::Sent;
      });
      (void)sender.send(DesktopEnded{});
    }).detach();

    auto first = queue_.recv_for(kContextLimit);
    const auto* line = first.item ? std::get_if<DesktopLine>(&*first.item) : nullptr;
    std::optional<Context> context = line ? read_context(line->line) : std::nullopt;
    if (!context) return 1;
    context_ = std::move(*context);
    std::variant<HarnessRun, std::string> planned = plan(context_);

    native_operation_id_ = uuid_v4();
    if (!write_json_line(1, Value{{"type", "local_attempt_staged"},
                                  {"attempt_id", context_.identity.attempt_id},
                                  {"native_operation_id", native_operation_id_}})) {
      return 1;
    }
    // Nothing is done before the desktop commits; a cancel or the end of input ends it here.
    if (!await_commit()) return 0;

    if (auto* code = std::get_if<std::string>(&planned)) {
      terminal({"failed", Value(), Value{{"code", *code}}});
      return 0;
    }
    adapter_ = make_harness_adapter(context_.kind, *this);
    if (!adapter_) {
      terminal({"failed", Value(), Value{{"code", "local_harness_unsupported"}}});
      return 0;
    }
    run_ = std::get<HarnessRun>(std::move(planned));
    adapter_->start(run_);
    std::optional<std::chrono::steady_clock::time_point> execution_deadline =
        std::chrono::steady_clock::now() + execution_limit();
    while (!outcome_) {
      std::optional<std::chrono::steady_clock::time_point> deadline = adapter_->deadline();
      if (execution_deadline && (!deadline || *execution_deadline < *deadline)) {
        deadline = execution_deadline;
      }
      std::optional<Incoming> next;
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        next = queue_.recv_for(std::max(left, std::chrono::steady_clock::duration::zero())).item;
        if (!next) {
          const auto now = std::chrono::steady_clock::now();
          if (execution_deadline && now >= *execution_deadline) {
            execution_deadline.reset();
            adapter_->cancel();
          } else if (auto wanted = adapter_->deadline(); wanted && now >= *wanted) {
            adapter_->expire();
          }
          continue;
        }
      } else {
        next = queue_.recv();
      }
      if (!next || std::holds_alternative<DesktopEnded>(*next)) {
        // Nobody is left to read a report: the harness is stopped and nothing is written.
        end_harness();
        return 0;
      }
      if (auto* desktop = std::get_if<DesktopLine>(&*next)) {
        desktop_line(desktop->line);
      } else {
        adapter_->handle(std::get<HarnessSignal>(*next));
      }
    }
    end_harness();
    terminal(*outcome_);
    return 0;
  }

  // ---- HarnessHost ----

  void post(HarnessSignal signal) override { (void)sender_.send(std::move(signal)); }

  void event(Value event) override {
    Value line{{"type", "local_attempt_event"}, {"event", std::move(event)}};
    if (auto text = json::write_compact(line); !text || text->size() > kMaxEvent) {
      line["event"] = Value{{"truncated", true}, {"bytes", text ? text->size() : 0}};
    }
    (void)write_json_line(1, line);
  }

  std::string request_approval(std::string display) override {
    std::string request_id = uuid_v4();
    pending_approvals_.insert(request_id);
    (void)write_json_line(1, Value{{"type", "local_attempt_approval"},
                                   {"attempt_id", context_.identity.attempt_id},
                                   {"native_operation_id", native_operation_id_},
                                   {"request_id", request_id},
                                   {"display", std::move(display)}});
    return request_id;
  }

  void finish(HarnessOutcome outcome) override {
    if (!outcome_) outcome_ = std::move(outcome);
  }

 private:
  // Stops the harness. The queue is closed first: a reader that waits for room in it is let go
  // rather than waited for.
  void end_harness() {
    queue_ = ChannelReceiver<Incoming>();
    adapter_.reset();
  }

  bool about_this_operation(const Value& line) const {
    const std::string* attempt = json::string_member(line, "attempt_id");
    const std::string* operation = json::string_member(line, "native_operation_id");
    return attempt != nullptr && operation != nullptr && *attempt == context_.identity.attempt_id &&
           *operation == native_operation_id_;
  }

  bool await_commit() {
    for (;;) {
      std::optional<Incoming> next = queue_.recv();
      const auto* desktop = next ? std::get_if<DesktopLine>(&*next) : nullptr;
      if (desktop == nullptr) return false;
      const std::string* type = json::string_member(desktop->line, "type");
      if (type == nullptr || !about_this_operation(desktop->line)) continue;
      if (*type == "commit") return true;
      if (*type == "cancel") return false;
    }
  }

  void desktop_line(const Value& line) {
    const std::string* type = json::string_member(line, "type");
    if (type == nullptr || !about_this_operation(line)) return;
    if (*type == "cancel") {
      adapter_->cancel();
    } else if (*type == "approval") {
      const std::string* request_id = json::string_member(line, "request_id");
      auto accepted = line.find("accepted");
      if (request_id == nullptr || accepted == line.end() || !accepted->is_boolean()) return;
      if (pending_approvals_.erase(*request_id) == 0) return;
      adapter_->approval_answered(*request_id, accepted->get<bool>());
    }
  }

  // The one terminal line; its evidence has the service's terminal-report form (keys sorted).
  void terminal(HarnessOutcome outcome) {
    const AttemptIdentity& id = context_.identity;
    // The MCP servers of the harness session, which the desktop keeps for sessions of the global
    // runtime and takes out before the report goes on.
    if (outcome.result.is_object()) {
      const std::string* session = json::string_member(outcome.result, "harness_session_id");
      if (auto snapshot = session ? session_mcp_snapshot(run_, *session) : std::nullopt) {
        outcome.result["_quarn_local_mcp_snapshot"] = std::move(*snapshot);
      }
    }
    Value evidence{{"attemptId", id.attempt_id},
                   {"error", outcome.error},
                   {"nativeOperationId", native_operation_id_},
                   {"reconciliationHash", id.reconciliation_hash},
                   {"requestHash", id.request_hash},
                   {"result", outcome.result},
                   {"schemaVersion", 1},
                   {"status", outcome.status}};
    (void)write_json_line(1, Value{{"type", "local_attempt_terminal"},
                                   {"worker_instance_id", id.worker_instance_id},
                                   {"evidence", std::move(evidence)}});
  }

  ChannelSender<Incoming> sender_;
  ChannelReceiver<Incoming> queue_;
  Context context_;
  HarnessRun run_;
  std::string native_operation_id_;
  std::set<std::string> pending_approvals_;
  std::unique_ptr<HarnessAdapter> adapter_;
  std::optional<HarnessOutcome> outcome_;
};

}  // namespace

int run_local_attempt() {
  LocalAttemptRun run;
  return run.run();
}

}  // namespace quarn::bridge
