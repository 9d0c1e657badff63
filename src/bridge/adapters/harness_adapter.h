// How the sidecar drives a coding-agent harness through one delegated operation. An adapter is
// event driven: the sidecar's one loop hands it what the harness wrote, the user's answers to its
// approval requests, a cancel and the expiry of what it waits for, and the adapter reports
// back through its host. The worker mode drives its harnesses through the same layer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.h"

namespace quarn::bridge {

// How long a harness may take to answer each step of the set-up of a run, before the prompt goes
// out (60 s; test builds may shorten it). Once the prompt is out no limit of the set-up applies:
// a working agent may be quiet for long, and the attempt's execution deadline bounds its turn.
std::chrono::milliseconds setup_limit();
// How long a harness may take to end its turn once canceled, before its process group is ended.
inline constexpr std::chrono::seconds kCancelGrace{10};

// The agent agentapi serves: agentapi's name for it and its program.
struct WrappedAgent {
  std::string type;
  std::string program;
};

// One delegated operation, as the sidecar checked it.
struct HarnessRun {
  std::string kind;     // the harness kind's wire name ("opencode", "custom", ...)
  std::string program;  // absolute path of the harness executable
  std::vector<std::string> arguments;
  std::string cwd;  // canonical, inside one of the worker's allowed roots
  std::string prompt;
  std::optional<std::string> model;       // the model the request names, if any
  std::optional<std::string> codex_home;  // the worker's Codex home, for Codex
  std::optional<WrappedAgent> agent;      // for agentapi, the agent it serves
};

// How the operation ended: "succeeded", "failed", "canceled" or "unknown_outcome", with its
// result and its error ({"code": ...} or null).
struct HarnessOutcome {
  std::string status;
  json::Value result;
  json::Value error;
};

// What the harness process did, as the adapter's reader thread posts it to the loop.
struct HarnessMessage {
  json::Value message;
};
// A line of the harness that is not one JSON value.
struct HarnessMalformed {};
struct HarnessExited {};
using HarnessSignal = std::variant<HarnessMessage, HarnessMalformed, HarnessExited>;

class HarnessHost {
 public:
  virtual ~HarnessHost() = default;
  // From any thread: a signal the loop hands to the adapter's `handle` in order.
  virtual void post(HarnessSignal signal) = 0;
  // Relays one event to the desktop.
  virtual void event(json::Value event) = 0;
  // Asks the user through the desktop to allow one operation described by `display`; the
  // answer comes back through `approval_answered` under the returned request id.
  virtual std::string request_approval(std::string display) = 0;
  // Ends the operation; called once.
  virtual void finish(HarnessOutcome outcome) = 0;
};

class HarnessAdapter {
 public:
  // Whatever of the harness still runs is killed.
  virtual ~HarnessAdapter() = default;
  virtual void start(const HarnessRun& run) = 0;
  virtual void handle(const HarnessSignal& signal) = 0;
  virtual void approval_answered(const std::string& request_id, bool accepted) = 0;
  virtual void cancel() = 0;
  // When the adapter wants `expire` called (it waits for a reply), if at all.
  virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
  virtual void expire() = 0;
};

// The program arguments that start a harness kind as an ACP agent on standard streams (a
// custom agent's come from its manifest); none for a kind this build drives otherwise or not
// at all.
std::optional<std::vector<std::string>> acp_arguments(std::string_view kind,
                                                      const json::Value& manifest);

// The program arguments that start the harness `executable` of a kind for one operation (an
// adapter may add those of the request, such as its model); none when this build cannot drive
// that harness: Antigravity only through its "agentapi" program.
std::optional<std::vector<std::string>> harness_arguments(std::string_view kind,
                                                          std::string_view executable,
                                                          const json::Value& manifest);

// The agent that the request's `name` asks agentapi (at `agentapi`) to serve: one agentapi knows
// by that name, whose program of that name lies beside agentapi as a regular executable file;
// none otherwise.
std::optional<WrappedAgent> wrapped_agent(std::string_view agentapi, const json::Value& name);

// The adapter of a harness kind, or none when this build cannot drive it.
std::unique_ptr<HarnessAdapter> make_harness_adapter(std::string_view kind, HarnessHost& host);

}  // namespace quarn::bridge
