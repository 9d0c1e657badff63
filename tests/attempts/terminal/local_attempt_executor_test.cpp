#include "attempts/terminal/local_attempt_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "attempts/terminal/local_attempt_protocol.h"
#include "common/ids.h"
#include "fake_bridge_dir.h"
#include "harness/desktop_integration.h"
#include "harness/runtime_global.h"
#include "piped_process.h"
#include "scoped_env.h"
#include "scripted_dialogs.h"
#include "service/fake_service.h"
#include "virtual_time.h"

namespace quarn::local_attempts {
namespace local_attempt_executor_test {

using json::Value;
using quarn::testing::FakeBridgeDir;
using quarn::testing::FakeService;
using quarn::testing::Reply;
using quarn::testing::ScriptedDialogs;
using namespace std::chrono_literals;

constexpr const char* kToken = "qdt_local-attempt-executor-0123456789abcdefghijkl";
constexpr const char* kAttemptId = "33333333-3333-4333-8333-333333333333";
constexpr const char* kOperationId = "5e1d2c3b-4a59-4867-8f9e-a0b1c2d3e4f5";
constexpr const char* kRequestId = "77777777-7777-4777-8777-777777777777";
const std::string kAttemptPath = std::string("/api/desktop/local/attempts/") + kAttemptId;

// Waits in real time for at most `patience`; when nothing came, the deadline on the virtual
// clock has passed (the clock is moved there). After `events_before_quiet` signals the patience
// drops to `quiet_patience`, for sidecars that then say nothing for a while.
class VirtualSignalWait final : public SignalWait {
 public:
  explicit VirtualSignalWait(quarn::testing::VirtualTime& time) : time_(time) {}
  std::optional<AttemptSignal> next(SignalQueue& queue, SteadyTime deadline) override {
    auto received = queue.recv_for(events_ >= events_before_quiet ? quiet_patience : patience);
    if (received.item) {
      ++events_;
      return std::move(received.item);
    }
    const auto now = time_.steady_now();
    if (deadline > now) time_.advance(deadline - now);
    ++advances_;
    if (on_advance) on_advance(advances_);
    return std::nullopt;
  }
  std::chrono::milliseconds patience{10'000};
  std::chrono::milliseconds quiet_patience{0};
  std::size_t events_before_quiet = SIZE_MAX;
  std::function<void(std::size_t)> on_advance;  // after each move of the clock, counted from 1
  // Counts signals and moves of the clock from here.
  void restart_counts() { events_ = advances_ = 0; }

 private:
  quarn::testing::VirtualTime& time_;
  std::size_t events_ = 0;
  std::size_t advances_ = 0;
};

class DialogApplication final : public supervisor::ApplicationHandle {
 public:
  trust::MessageDialogs& dialogs() override { return dialogs_; }
  ScriptedDialogs dialogs_;
};

class LocalAttemptExecutorTest : public ::testing::Test {
 protected:
  FakeService service;
  quarn::testing::VirtualTime time;
  std::shared_ptr<const HttpClient> client = std::make_shared<const HttpClient>();
  SecretBytes token = SecretBytes::from(kToken);
  trust::TransportContext ctx{*client, service.origin(), time, time, {}};
  ThreadTaskRunner tasks;
  FakeBridgeDir bridge;
  VirtualSignalWait wait{time};
  std::shared_ptr<DialogApplication> app = std::make_shared<DialogApplication>();
  ScriptedDialogs& dialogs = app->dialogs_;
  std::shared_ptr<supervisor::HarnessIntegration> harness =
      supervisor::unavailable_harness_integration();
  std::atomic<bool> stop{false};
  runtime::WorkerConfiguration worker{.worker_id = "w",
                                      .kind = runtime::HarnessKind::Opencode,
                                      .executable_path = "/usr/bin/opencode",
                                      .allowed_roots = {"/work/a", "/work/b"}};
  std::optional<supervisor::RuntimeGlobalLocalStatus> runtime_global;
  ValidatedClaim claim{
      {kAttemptId, "11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
       std::string(64, 'a'), std::string(64, 'c')},
      Value::parse(R"({"schemaVersion":1,"operation":"harness.delegate",
                       "request":{"cwd":"/work/a","prompt":"fix it"}})")};

  LocalAttemptExecutorTest() {
    service.set_clock(&time);
    service.on("POST", kAttemptPath + "/ack", Reply::json(200, R"({"outcome":"acknowledged"})"));
    service.on("POST", kAttemptPath + "/heartbeat",
               Reply::json(200, R"({"outcome":"alive","control":"continue"})"));
    service.on("POST", kAttemptPath + "/events", Reply::json(200, R"({"outcome":"appended"})"));
    service.on("POST", kAttemptPath + "/terminal", Reply::json(200, R"({"outcome":"terminal"})"));
    service.on("POST", kAttemptPath + "/approval-wait",
               Reply::json(200, R"({"outcome":"recorded"})"));
  }
  ~LocalAttemptExecutorTest() override {
    dialogs.release();
    tasks.shutdown();
  }

  std::string bridge_program = bridge.program();

  std::expected<void, std::string> run() {
    const LocalAttempt attempt{.bridge_executable = bridge_program,
                               .app = app,
                               .transport = ctx,
                               .client = client,
                               .tasks = tasks,
                               .device_token = token,
                               .dispatch_stop = [this] { return stop.load(); },
                               .worker = worker,
                               .runtime_global = runtime_global,
                               .channel = Channel::Production,
                               .harness = *harness,
                               .wait = wait};
    return execute_claimed(claim, attempt);
  }

  static std::string out(const std::string& line) { return "out " + line + "\\n\n"; }
  static std::string staged(const std::string& attempt = "{attempt}",
                            const std::string& operation = kOperationId) {
    return out(R"({"type":"local_attempt_staged","attempt_id":")" + attempt +
               R"(","native_operation_id":")" + operation + R"("})");
  }
  static std::string terminal(const std::string& evidence) {
    return out(R"({"type":"local_attempt_terminal","worker_instance_id":"sidecar-worker",)"
               R"("evidence":)" +
               evidence + "}");
  }
  static std::string approval(const std::string& request_id = kRequestId,
                              const std::string& extra = "") {
    return out(R"({"type":"local_attempt_approval","attempt_id":"{attempt}",)"
               R"("native_operation_id":")" +
               std::string(kOperationId) + R"(","request_id":")" + request_id +
               R"(","display":"Run: rm -rf build")" + extra + "}");
  }

  std::vector<Value> posted(const std::string& tail) {
    std::vector<Value> out;
    for (const auto& r : service.requests("POST", kAttemptPath + tail)) {
      EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
      out.push_back(Value::parse(r.body));
    }
    return out;
  }
  // The approval-wait reports run detached; waits (in real time) until `count` have arrived.
  std::vector<Value> approval_waits(std::size_t count) {
    for (int i = 0; i < 1000 && posted("/approval-wait").size() < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return posted("/approval-wait");
  }
  std::vector<std::string> line_types(pid_t pid) {
    std::vector<std::string> out;
    for (const Value& line : bridge.input_lines(pid)) {
      out.push_back(line.contains("type") ? line["type"].get<std::string>() : "context");
    }
    return out;
  }
  static std::string unknown_outcome_report() {
    return R"({"evidence":{"attemptId":")" + std::string(kAttemptId) +
           R"(","error":null,"nativeOperationId":")" + kOperationId +
           R"(","reconciliationHash":")" + std::string(64, 'c') + R"(","requestHash":")" +
           std::string(64, 'a') +
           R"(","result":null,"schemaVersion":1,"status":"unknown_outcome"},)"
           R"("worker_instance_id":"22222222-2222-4222-8222-222222222222"})";
  }
};

TEST_F(LocalAttemptExecutorTest, RelaysTheRoadFromStagingToTheTerminalReport) {
  // Noise before the staged event (another type, and an event in the staged event's chunk
  // after it) is not read; two events become two calls in order.
  bridge.scenario(out(R"({"type":"local_attempt_event","event":"early"})") + "out " +
                  R"({"type":"progress"}\n)" +
                  R"({"type":"local_attempt_staged","attempt_id":"{attempt}",)"
                  R"("native_operation_id":")" +
                  kOperationId + R"("}\n{"type":"local_attempt_event","event":"same chunk"}\n)" +
                  "\n" + "err noise\nwait_line\n" +
                  out(R"({"type":"local_attempt_event","event":{"n":1},"extra":true})") +
                  out(R"({"type":"local_attempt_event","event":null})") +
                  terminal(R"({"status":"succeeded","result":{"harness_session_id":"s",)"
                           R"("_quarn_local_mcp_snapshot":{"servers":[]}}})"));

  ASSERT_TRUE(run());
  ASSERT_EQ(bridge.pids().size(), 1u);
  const pid_t pid = bridge.pids()[0];
  EXPECT_EQ(line_types(pid), (std::vector<std::string>{"context", "commit"}));
  const std::vector<Value> lines = bridge.input_lines(pid);
  EXPECT_EQ(
      json::write_compact(lines[0]).value(),
      R"({"harness_kind":"opencode","executable_path":"/usr/bin/opencode",)"
      R"("channel":"production","allowed_roots":["/work/a","/work/b"],"codex_home":null,)"
      R"("manifest":null,"runtime_global":null,"attempt":{"attempt_id":")" +
          std::string(kAttemptId) +
          R"(","worker_instance_id":"22222222-2222-4222-8222-222222222222",)"
          R"("request_hash":")" +
          std::string(64, 'a') + R"(","reconciliation_hash":")" + std::string(64, 'c') +
          R"(","operation":"harness.delegate","request":{"cwd":"/work/a","prompt":"fix it"}}})");
  EXPECT_EQ(json::write_compact(lines[1]).value(),
            R"({"type":"commit","attempt_id":")" + std::string(kAttemptId) +
                R"(","native_operation_id":")" + kOperationId + R"("})");

  const std::vector<Value> acks = posted("/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["native_operation_id"], kOperationId);
  const std::vector<Value> events = posted("/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["events"], Value::parse(R"([{"n":1}])"));
  EXPECT_EQ(events[1]["events"], Value::parse("[null]"));
  const std::vector<Value> reports = posted("/terminal");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::write_compact(reports[0]).value(),
            R"({"evidence":{"result":{"harness_session_id":"s"},"status":"succeeded"},)"
            R"("worker_instance_id":"sidecar-worker"})");
  EXPECT_TRUE(posted("/heartbeat").empty());
  EXPECT_TRUE(FakeBridgeDir::gone(pid));
}

TEST_F(LocalAttemptExecutorTest, FailuresBeforeTheCommitReportNothing) {
  struct Case {
    std::string scenario;
    std::string error;
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"", "Local attempt staging timed out", false},
      {staged("44444444-4444-4444-8444-444444444444"), "Local attempt staging identity changed",
       false},
      {staged("{attempt}", "not-a-uuid"), "Local attempt staging identity changed", false},
      {out(R"({"type":"local_attempt_staged","attempt_id":"{attempt}"})"),
       "Local attempt staging response is invalid", false},
      {"out {not json\\n\n", "Local attempt sidecar output is invalid", false},
      {"exit 0\n", "Local attempt sidecar failed before ACK", false},
      {"out_bytes 1048577\n", "Local attempt sidecar output is too large", false},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    bridge.scenario(c.scenario);
    wait.events_before_quiet = 0;
    wait.quiet_patience = c.scenario.empty() ? 500ms : 10'000ms;
    const SteadyTime started = time.steady_now();
    EXPECT_EQ(run().error(), c.error) << c.scenario;
    if (c.scenario.empty()) {
      EXPECT_EQ(time.steady_now() - started, 15s);
    }
    EXPECT_TRUE(service.requests().empty()) << c.scenario;
    EXPECT_EQ(line_types(bridge.pids().back()), std::vector<std::string>{"context"});
  }
  for (pid_t pid : bridge.pids()) EXPECT_TRUE(FakeBridgeDir::gone(pid));

  // An acknowledgement that does not authorise dispatch: nothing is written after the context.
  wait.quiet_patience = 10'000ms;
  for (const char* reply :
       {R"({"outcome":"acknowledged","control":"stop"})", R"({"outcome":"rejected"})"}) {
    service.on("POST", kAttemptPath + "/ack", Reply::json(200, reply));
    bridge.scenario(staged());
    EXPECT_EQ(run().error(), "Local attempt ACK did not authorize dispatch") << reply;
    EXPECT_EQ(line_types(bridge.pids().back()), std::vector<std::string>{"context"});
  }
  service.on("POST", kAttemptPath + "/ack", Reply::json(200, R"({"outcome":"reconciled"})"));
  stop = true;
  bridge.scenario(staged());
  EXPECT_EQ(run().error(), "Local attempt ACK did not authorize dispatch");
  EXPECT_TRUE(posted("/terminal").empty());

  // A worker whose executable path is not UTF-8 never starts a sidecar.
  const std::size_t runs = bridge.pids().size();
  worker.executable_path = "/usr/bin/\xff";
  EXPECT_EQ(run().error(), "Local attempt executable path is invalid");
  EXPECT_EQ(bridge.pids().size(), runs);
}

TEST_F(LocalAttemptExecutorTest, HeartbeatStopsSendOneCancelAndTheTerminalIsStillForwarded) {
  service.on("POST", kAttemptPath + "/heartbeat",
             Reply::json(200, R"({"outcome":"alive","control":"stop"})"));
  bridge.scenario(staged() + "wait_line\nwait_line\nwait_file beats\n" +
                  terminal(R"({"status":"canceled"})"));
  wait.events_before_quiet = 1;
  wait.quiet_patience = 50ms;
  // Three ticks have passed (each a heartbeat that says stop) before the sidecar ends.
  wait.on_advance = [&](std::size_t advances) {
    if (advances == 3) bridge.scratch.file("beats");
  };
  const SteadyTime started = time.steady_now();
  ASSERT_TRUE(run());
  EXPECT_GE(time.steady_now() - started, 45s);
  EXPECT_GE(posted("/heartbeat").size(), 2u);
  EXPECT_EQ(line_types(bridge.pids()[0]),
            (std::vector<std::string>{"context", "commit", "cancel"}));
  const std::vector<Value> reports = posted("/terminal");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["evidence"]["status"], "canceled");
  for (const auto& beat : service.requests("POST", kAttemptPath + "/heartbeat")) {
    EXPECT_EQ((beat.at - started) % 15s, 0s) << "heartbeats fall on the 15 s ticks";
  }
}

TEST_F(LocalAttemptExecutorTest, FailuresAfterTheCommitReportAnUnknownOutcome) {
  struct Case {
    std::string after_commit;
    std::string terminal_reply;  // empty: committed
    std::string error;
    std::size_t terminal_posts;
  };
  const std::vector<Case> cases = {
      {"exit 0\n", "", "Local attempt outcome is unknown", 1},
      {out(R"({"type":"local_attempt_event"})"), "", "Local attempt event is invalid", 1},
      {out("{}"), "", "Local attempt sidecar emitted an unknown event", 1},
      {staged(), "", "Local attempt sidecar emitted an unknown event", 1},
      {approval(kRequestId, R"(,"cwd":"/work/a")"), "", "Local approval request invalid", 1},
      {out(R"({"type":"local_attempt_approval","attempt_id":"{attempt}",)"
           R"("native_operation_id":"other","request_id":"x","display":"d"})"),
       "", "Local approval identity or display is invalid", 1},
      {terminal(R"({"status":"failed"})"), R"({"outcome":"rejected"})",
       "Local attempt terminal was not committed", 2},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    service.on("POST", kAttemptPath + "/terminal",
               Reply::json(
                   200, c.terminal_reply.empty() ? R"({"outcome":"terminal"})" : c.terminal_reply));
    bridge.scenario(staged() + "wait_line\n" + c.after_commit);
    EXPECT_EQ(run().error(), c.error) << c.after_commit;
    const auto reports = service.requests("POST", kAttemptPath + "/terminal");
    ASSERT_EQ(reports.size(), c.terminal_posts) << c.after_commit;
    EXPECT_EQ(reports.back().body, unknown_outcome_report()) << c.after_commit;
    EXPECT_TRUE(FakeBridgeDir::gone(bridge.pids().back()));
  }
  EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(LocalAttemptExecutorTest, NoTerminalWithinTheDeadline) {
  // The unknown-outcome report is answered slowly, so the sidecar has read the cancel line
  // before it is killed.
  Reply slow = Reply::json(200, R"({"outcome":"terminal"})");
  slow.delay = 300ms;
  service.on("POST", kAttemptPath + "/terminal", slow);
  bridge.scenario(staged() + "wait_line\nwait_line\n");
  wait.events_before_quiet = 1;
  const SteadyTime started = time.steady_now();
  EXPECT_EQ(run().error(), "Local attempt execution timed out");
  EXPECT_EQ(time.steady_now() - started, 3600s);
  // 15, 30, ... 3585 s after the commit, and maybe the one due with the deadline.
  const std::size_t beats = posted("/heartbeat").size();
  EXPECT_TRUE(beats == 239u || beats == 240u) << beats;
  EXPECT_EQ(line_types(bridge.pids()[0]),
            (std::vector<std::string>{"context", "commit", "cancel"}));
  const auto reports = service.requests("POST", kAttemptPath + "/terminal");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, unknown_outcome_report());
}

TEST_F(LocalAttemptExecutorTest, ApprovalsAskTheUserAndAnswerWithTheServicesConsent) {
  struct Case {
    std::string heartbeat;
    bool allowed;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"outcome":"alive","control":"continue"})", true, true},
      {R"({"outcome":"alive"})", true, false},
      {R"({"outcome":"alive","control":"continue"})", false, false},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    service.on("POST", kAttemptPath + "/heartbeat", Reply::json(200, c.heartbeat));
    dialogs.queue(c.allowed);
    dialogs.hold();
    const std::size_t shown = dialogs.shown().size();
    bridge.scenario(staged() + "wait_line\n" + approval() + "wait_line\n" +
                    terminal(R"({"status":"succeeded"})"));
    std::jthread released([&] {
      // "open" is reported while the dialog is on screen; then the user answers.
      ASSERT_TRUE(dialogs.wait_for_shown(shown + 1));
      EXPECT_EQ(approval_waits(1).size(), 1u);
      dialogs.release();
    });
    ASSERT_TRUE(run()) << c.heartbeat;
    released.join();

    const auto request = dialogs.shown().back();
    EXPECT_EQ(request.title, "Quarn local development approval");
    EXPECT_EQ(request.message,
              "opencode requests permission for one operation.\nProject: /work/a\n\n"
              "Run: rm -rf build\n\nAllow only this operation? No standing permission will be "
              "saved. If the task was canceled or access changed, this answer will be "
              "discarded.");
    const std::vector<Value> waits = approval_waits(2);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(
        json::write_compact(waits[0]).value(),
        R"({"reconciliation_hash":")" + std::string(64, 'c') + R"(","request_hash":")" +
            std::string(64, 'a') + R"(","request_id":")" + kRequestId +
            R"(","state":"open","worker_instance_id":"22222222-2222-4222-8222-222222222222"})");
    EXPECT_EQ(waits[1]["state"], "closed");
    EXPECT_EQ(posted("/heartbeat").size(), 1u) << "the consent check";
    const pid_t pid = bridge.pids().back();
    ASSERT_EQ(line_types(pid), (std::vector<std::string>{"context", "commit", "approval"}));
    EXPECT_EQ(bridge.input(pid).substr(bridge.input(pid).rfind("{\"accepted\"")),
              std::string(R"({"accepted":)") + (c.accepted ? "true" : "false") +
                  R"(,"attempt_id":")" + kAttemptId + R"(","native_operation_id":")" +
                  kOperationId + R"(","request_id":")" + kRequestId + R"(","type":"approval"})" +
                  "\n");
  }
}

TEST_F(LocalAttemptExecutorTest, ASecondApprovalWhileOneIsOpenEndsTheAttempt) {
  dialogs.hold();
  bridge.scenario(staged() + "wait_line\n" + approval() +
                  approval("88888888-8888-4888-8888-888888888888"));
  EXPECT_EQ(run().error(), "Local approval is no longer authorized");
  // The first prompt shows its dialog (perhaps only now); the second never does.
  EXPECT_TRUE(dialogs.wait_for_shown(1));
  const std::vector<Value> waits = approval_waits(2);
  ASSERT_EQ(waits.size(), 2u);
  for (const Value& report : waits) EXPECT_EQ(report["request_id"], kRequestId);
  EXPECT_NE(waits[0]["state"], waits[1]["state"]);
  const auto reports = service.requests("POST", kAttemptPath + "/terminal");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, unknown_outcome_report());
  EXPECT_TRUE(FakeBridgeDir::gone(bridge.pids()[0]));
  // The dialog still on screen is answered later; its answer goes nowhere.
  dialogs.release();
  tasks.shutdown();
  EXPECT_EQ(dialogs.shown().size(), 1u);
}

// The real sidecar driving the scripted ACP agent.
class LocalAttemptSidecarTest : public LocalAttemptExecutorTest {
 protected:
  quarn::testing::ScratchDir scratch;
  std::string project = scratch.dir("project");

  LocalAttemptSidecarTest() {
    bridge_program = QUARN_BRIDGE_PATH;
    worker.kind = runtime::HarnessKind::Custom;
    worker.executable_path = ACP_AGENT_PATH;
    worker.manifest = runtime::CustomHarnessManifest{ACP_AGENT_PATH, {}, "acp", {}};
    worker.allowed_roots = {scratch.path().string()};
    ask("do the work");
  }
  void ask(const std::string& prompt, const std::string& cwd = "") {
    claim.envelope["request"] = Value{{"cwd", cwd.empty() ? project : cwd}, {"prompt", prompt}};
    // agentapi serves the agent the request names.
    if (worker.kind == runtime::HarnessKind::Antigravity)
      claim.envelope["request"]["agent"] = "claude";
  }
  // The agent's pid and its parent's (the sidecar's), as the agent wrote them.
  std::pair<pid_t, pid_t> agent_and_sidecar() const {
    std::ifstream in(project + "/agent-pid");
    pid_t agent = 0, sidecar = 0;
    in >> agent >> sidecar;
    return {agent, sidecar};
  }
  Value terminal_evidence() {
    const std::vector<Value> reports = posted("/terminal");
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? Value() : reports.back()["evidence"];
  }
};

TEST_F(LocalAttemptSidecarTest, TheAgentsPermissionRequestReachesTheUserAndItsAnswerTheAgent) {
  ask("permission please, then spawn");
  dialogs.queue(true);
  ASSERT_TRUE(run());

  const auto request = dialogs.shown().at(0);
  EXPECT_NE(
      request.message.find("custom requests permission for one operation.\nProject: " + project +
                           "\n\nEdit main.c\nKind: edit\nFile: " + project + "/main.c\n\n"),
      std::string::npos)
      << request.message;
  std::vector<std::string> chunks;
  for (const Value& event : posted("/events")) {
    EXPECT_EQ(event["events"][0]["method"], "session/update");
    chunks.push_back(event["events"][0]["params"]["update"]["content"]["text"]);
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"Working on: permission please, then spawn",
                                              "Permission: allow"}));
  const Value evidence = terminal_evidence();
  EXPECT_EQ(evidence["status"], "succeeded");
  EXPECT_EQ(evidence["attemptId"], kAttemptId);
  EXPECT_EQ(evidence["nativeOperationId"], posted("/ack").at(0)["native_operation_id"]);
  EXPECT_TRUE(is_canonical_uuid(evidence["nativeOperationId"].get<std::string>()));
  EXPECT_EQ(evidence["requestHash"], std::string(64, 'a'));
  EXPECT_EQ(evidence["reconciliationHash"], std::string(64, 'c'));
  EXPECT_EQ(evidence["schemaVersion"], 1);
  EXPECT_EQ(evidence["error"], Value());
  EXPECT_EQ(evidence["result"]["harness_session_id"], "sess-1");
  EXPECT_EQ(evidence["result"]["stop_reason"], "end_turn");
  EXPECT_EQ(posted("/terminal").at(0)["worker_instance_id"],
            "22222222-2222-4222-8222-222222222222");
  std::vector<std::string> keys;
  for (const auto& [key, value] : evidence.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"attemptId", "error", "nativeOperationId",
                                            "reconciliationHash", "requestHash", "result",
                                            "schemaVersion", "status"}));

  // Neither the sidecar, nor the agent, nor what the agent started is left running.
  const auto [agent, sidecar] = agent_and_sidecar();
  ASSERT_GT(agent, 1);
  EXPECT_TRUE(FakeBridgeDir::gone(sidecar));
  EXPECT_TRUE(FakeBridgeDir::gone(agent));
  pid_t child = 0;
  std::ifstream(project + "/child-pid") >> child;
  ASSERT_GT(child, 1);
  EXPECT_TRUE(FakeBridgeDir::gone(child));
}

TEST_F(LocalAttemptSidecarTest, DeclinedAndCanceledOperations) {
  // Declined: the agent is told "reject", never the standing choice.
  ask("permission please");
  dialogs.queue(false);
  ASSERT_TRUE(run());
  EXPECT_EQ(posted("/events").back()["events"][0]["params"]["update"]["content"]["text"],
            "Permission: reject");

  // A heartbeat that says stop cancels the agent's turn; the canceled report is forwarded.
  service.clear_requests();
  service.on("POST", kAttemptPath + "/heartbeat",
             Reply::json(200, R"({"outcome":"alive","control":"stop"})"));
  ask("wait for it");
  // Long enough for a sidecar to stage on a loaded machine; the tick comes after that quiet.
  wait.patience = 5'000ms;
  ASSERT_TRUE(run());
  const Value evidence = terminal_evidence();
  EXPECT_EQ(evidence["status"], "canceled");
  EXPECT_EQ(evidence["result"]["stop_reason"], "cancelled");
  EXPECT_EQ(posted("/heartbeat").size(), 1u);
}

TEST_F(LocalAttemptSidecarTest, RequestsItCannotCarryOutFailAfterTheCommit) {
  struct Case {
    std::function<void()> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {[&] { worker.kind = runtime::HarnessKind::Antigravity; }, "local_harness_unsupported"},
      {[&] { ask("x", "/"); }, "local_cwd_not_allowed"},
      {[&] { ask("x", project + "/missing"); }, "local_cwd_not_allowed"},
      {[&] {
         claim.envelope["request"] = Value{{"cwd", project}};
       },
       "local_request_invalid"},
      {[&] { worker.executable_path = scratch / "not-there"; }, "local_harness_unavailable"},
      {[&] { ask("crash"); }, "local_harness_exited"},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    const runtime::WorkerConfiguration configured = worker;
    c.arrange();
    ASSERT_TRUE(run()) << c.code;
    const Value evidence = terminal_evidence();
    EXPECT_EQ(evidence["error"], Value({{"code", c.code}})) << c.code;
    EXPECT_EQ(evidence["status"], c.code == "local_harness_exited" ? "unknown_outcome" : "failed");
    worker = configured;
    ask("do the work");
  }
}


// The real sidecar driving the stand-ins of the harnesses it speaks to by their own protocols.
struct HarnessCase {
  runtime::HarnessKind kind;
  const char* name;     // the program's file name, as harness detection finds it
  const char* program;  // the stand-in
};
const HarnessCase kClaude{runtime::HarnessKind::ClaudeCode, "claude", CLAUDE_STAND_IN_PATH};
const HarnessCase kCodex{runtime::HarnessKind::Codex, "codex", CODEX_STAND_IN_PATH};
const HarnessCase kAntigravity{runtime::HarnessKind::Antigravity, "agentapi",
                               AGENTAPI_STAND_IN_PATH};

class LocalHarnessTest : public LocalAttemptSidecarTest {
 protected:
  static ::testing::AssertionResult ok(const std::expected<void, std::string>& result) {
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error();
  }
  // The worker of `harness`, its program linked under the name detection gives it.
  void use(const HarnessCase& harness) {
    const std::string program = scratch / (std::string("bin/") + harness.name);
    std::filesystem::create_directories(scratch / "bin");
    std::error_code ignored;
    std::filesystem::remove(program, ignored);
    std::filesystem::create_symlink(harness.program, program);
    // The agent agentapi serves, beside it.
    if (harness.kind == runtime::HarnessKind::Antigravity &&
        !std::filesystem::exists(scratch / "bin/claude")) {
      std::filesystem::create_symlink(CLAUDE_STAND_IN_PATH, scratch / "bin/claude");
    }
    worker.kind = harness.kind;
    worker.executable_path = program;
    worker.manifest.reset();
  }
  std::string project_file(const std::string& name) const {
    std::ifstream in(project + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every event relayed, in compact form, one a line.
  std::string relayed() {
    std::string out;
    for (const Value& call : posted("/events")) out += json::write_compact(call["events"][0]).value() + "\n";
    return out;
  }
  // Neither the sidecar, nor the harness, nor what the harness started is left running.
  void expect_nothing_left(const std::string& label) {
    const auto [agent, sidecar] = agent_and_sidecar();
    for (pid_t pid : {agent, sidecar}) {
      if (pid > 1) {
        EXPECT_TRUE(FakeBridgeDir::gone(pid)) << label;
      }
    }
    pid_t child = 0;
    std::ifstream(project + "/child-pid") >> child;
    if (child > 1) {
      EXPECT_TRUE(FakeBridgeDir::gone(child)) << label;
    }
    for (pid_t pid : bridge.pids()) EXPECT_TRUE(FakeBridgeDir::gone(pid)) << label;
  }
  void clear_project() {
    for (const char* name : {"agent-pid", "agent-args", "agent-env", "agent-input", "child-pid",
                             "approved.txt", "acted.txt", "legacy.txt", "squat", "squatter-pid"}) {
      std::filesystem::remove(project + "/" + name);
    }
  }
};

TEST_F(LocalHarnessTest, PermissionsAskTheUserOnceAndTheAnswerReachesTheHarness) {
  struct Case {
    HarnessCase harness;
    bool allowed;
    std::string said;  // what the harness reported of the answer
  };
  const std::vector<Case> cases = {
      {kClaude, true, "Permission: allow"},   {kClaude, false, "Permission: deny"},
      {kCodex, true, "Decision: accept"},     {kCodex, false, "Decision: decline"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.harness.name) + (c.allowed ? " allowed" : " declined");
    service.clear_requests();
    clear_project();
    use(c.harness);
    ask("permission please, then spawn");
    claim.envelope["request"]["model"] = "test-model";
    dialogs.queue(c.allowed);
    const std::size_t shown = dialogs.shown().size();
    ASSERT_TRUE(ok(run())) << label;

    ASSERT_EQ(dialogs.shown().size(), shown + 1) << label;
    const std::string message = dialogs.shown().back().message;
    EXPECT_NE(message.find("Run: touch approved.txt"), std::string::npos) << message;
    EXPECT_NE(message.find("Project: " + project), std::string::npos) << message;
    // Only an allowed operation acted, and it was allowed for that one call.
    EXPECT_EQ(std::filesystem::exists(project + "/approved.txt"), c.allowed) << label;
    const std::string events = relayed();
    EXPECT_NE(events.find("Working on: permission please, then spawn"), std::string::npos) << events;
    EXPECT_NE(events.find(c.said), std::string::npos) << label << "\n" << events;
    // Never a standing permission: no rule, mode or session grant goes back.
    const std::string input = project_file("agent-input");
    EXPECT_EQ(input.find("updatedPermissions"), std::string::npos) << input;
    EXPECT_EQ(input.find("acceptForSession"), std::string::npos) << input;

    const Value evidence = terminal_evidence();
    EXPECT_EQ(evidence["status"], "succeeded") << evidence;
    EXPECT_EQ(evidence["attemptId"], kAttemptId);
    EXPECT_EQ(evidence["nativeOperationId"], posted("/ack").at(0)["native_operation_id"]);
    // The agent's messages, each set apart.
    EXPECT_EQ(evidence["result"]["output"],
              "Working on: permission please, then spawn\n\n" + c.said)
        << evidence;
    // The model of the request reaches the harness; no secret of the desktop does.
    if (c.harness.kind == runtime::HarnessKind::ClaudeCode) {
      EXPECT_NE(project_file("agent-args").find("--model\ntest-model\n"), std::string::npos);
    } else {
      EXPECT_NE(input.find(R"("model":"test-model")"), std::string::npos) << input;
    }
    EXPECT_EQ(project_file("agent-env").find(kToken), std::string::npos);
    EXPECT_EQ(project_file("agent-args").find(kToken), std::string::npos);
    expect_nothing_left(label);
  }
}

TEST_F(LocalHarnessTest, TheHarnessIsStartedInItsDocumentedMode) {
  use(kClaude);
  ask("hello");
  ASSERT_TRUE(ok(run()));
  EXPECT_EQ(project_file("agent-args"),
            "-p\n--input-format\nstream-json\n--output-format\nstream-json\n--verbose\n"
            "--permission-mode\nmanual\n--permission-prompts\nhost\n--permission-prompt-tool\n"
            "stdio\n");
  EXPECT_EQ(terminal_evidence()["result"]["harness_session_id"], "claude-session-1");

  // A message too large for the desktop's line is relayed as a note of its size; the output
  // keeps its first 64 KiB.
  service.clear_requests();
  ask("large");
  ASSERT_TRUE(ok(run()));
  EXPECT_NE(relayed().find(R"({"truncated":true,"bytes":)"), std::string::npos);
  const Value large = terminal_evidence();
  EXPECT_EQ(large["status"], "succeeded");
  EXPECT_EQ(large["result"]["output_truncated"], true);
  EXPECT_EQ(large["result"]["output"].get<std::string>().size(), 65'536u);

  // Codex runs in the worker's Codex home, asking for anything not known to be safe, in a
  // sandbox that writes only the workspace.
  service.clear_requests();
  clear_project();
  use(kCodex);
  ask("hello");
  worker.codex_home = scratch.dir("codex-home");
  ASSERT_TRUE(ok(run()));
  EXPECT_EQ(project_file("agent-args"), "app-server\n");
  EXPECT_NE(project_file("agent-env").find("CODEX_HOME=" + *worker.codex_home + "\n"),
            std::string::npos);
  const std::string input = project_file("agent-input");
  EXPECT_NE(input.find(R"("approvalPolicy":"untrusted")"), std::string::npos) << input;
  EXPECT_NE(input.find(R"("sandbox":"workspace-write")"), std::string::npos) << input;
  EXPECT_NE(input.find(R"("cwd":")" + project + "\""), std::string::npos) << input;
  EXPECT_EQ(terminal_evidence()["result"]["output"], "Working on: hello");

  // Antigravity's agentapi serves on a loopback port; its conversation gives the output.
  service.clear_requests();
  clear_project();
  use(kAntigravity);
  ask("do the work");
  ASSERT_TRUE(ok(run()));
  // As agentapi documents it: the agent it serves after "--".
  const std::string args = project_file("agent-args");
  EXPECT_TRUE(args.starts_with("server\n--type\nclaude\n--port\n")) << args;
  EXPECT_TRUE(args.ends_with("\n--\n" + scratch / "bin/claude" + "\n")) << args;
  const Value evidence = terminal_evidence();
  EXPECT_EQ(evidence["status"], "succeeded") << evidence;
  EXPECT_EQ(evidence["result"]["output"], "Working on: do the work");
  EXPECT_EQ(relayed(), "{\"status\":\"running\"}\n{\"status\":\"stable\"}\n");
  EXPECT_TRUE(dialogs.shown().empty());
  expect_nothing_left("agentapi");
}

TEST_F(LocalHarnessTest, CancelMidTurnEndsTheHarnessAndEverythingItStarted) {
  service.on("POST", kAttemptPath + "/heartbeat",
             Reply::json(200, R"({"outcome":"alive","control":"stop"})"));
  // Long enough for a sidecar to stage on a loaded machine; the ticks come after that quiet.
  wait.patience = 5'000ms;
  for (const HarnessCase& harness : {kClaude, kCodex, kAntigravity}) {
    service.clear_requests();
    clear_project();
    use(harness);
    ask("spawn, then wait");
    ASSERT_TRUE(ok(run())) << harness.name;
    const Value evidence = terminal_evidence();
    EXPECT_EQ(evidence["status"], "canceled") << harness.name << " " << evidence;
    EXPECT_EQ(posted("/heartbeat").size(), 1u) << harness.name;
    expect_nothing_left(harness.name);
  }
}

TEST_F(LocalHarnessTest, HarnessFailuresEndWithOneClearReport) {
  struct Case {
    HarnessCase harness;
    std::function<void()> arrange;
    std::string status;
    std::string code;
  };
  const auto prompt = [&](const char* text) { return [&, text] { ask(text); }; };
  const std::vector<Case> cases = {
      {kClaude, [&] { ask("x", "/"); }, "failed", "local_cwd_not_allowed"},
      {kCodex, [&] { worker.executable_path = scratch / "bin/missing"; }, "failed",
       "local_harness_unavailable"},
      {kClaude, prompt("crash"), "unknown_outcome", "local_harness_exited"},
      {kCodex, prompt("crash"), "unknown_outcome", "local_harness_exited"},
      {kClaude, prompt("garbage"), "unknown_outcome", "local_harness_protocol_failed"},
      {kCodex, prompt("garbage"), "unknown_outcome", "local_harness_protocol_failed"},
      {kClaude, prompt("flood"), "unknown_outcome", "local_harness_protocol_failed"},
      {kCodex, prompt("flood"), "unknown_outcome", "local_harness_protocol_failed"},
      {kClaude, prompt("fail"), "unknown_outcome", "local_harness_prompt_failed"},
      {kCodex, prompt("fail"), "unknown_outcome", "local_harness_prompt_failed"},
      {kAntigravity, prompt("garbage"), "unknown_outcome", "local_harness_protocol_failed"},
      {kAntigravity,
       [&] {
         std::filesystem::remove(worker.executable_path);
         std::filesystem::create_symlink("/bin/false", worker.executable_path);
       },
       "failed", "local_harness_exited"},
      // Only the agentapi program of Antigravity is driven; the application is reached by hooks.
      {kAntigravity,
       [&] {
         const std::string app = scratch / "bin/antigravity";
         std::filesystem::copy_file(AGENTAPI_STAND_IN_PATH, app,
                                    std::filesystem::copy_options::overwrite_existing);
         worker.executable_path = app;
       },
       "failed", "local_harness_unsupported"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.harness.name) + " " + c.code;
    service.clear_requests();
    clear_project();
    use(c.harness);
    ask("do the work");
    c.arrange();
    ASSERT_TRUE(ok(run())) << label;
    const Value evidence = terminal_evidence();
    EXPECT_EQ(evidence["status"], c.status) << label << " " << evidence;
    EXPECT_EQ(evidence["error"], Value({{"code", c.code}})) << label;
    EXPECT_TRUE(dialogs.shown().empty()) << label;
    expect_nothing_left(label);
  }
}

TEST_F(LocalHarnessTest, ASilentHarnessFailsBeforeThePromptAndIsOfUnknownOutcomeAfterIt) {
  // Each step of the set-up may take a second here. Once the prompt is out no such limit holds:
  // the sidecar waits, and only the desktop ends the turn (here at its first heartbeat, which
  // the service refuses, after a quiet longer than a step of the set-up may take; its hour's
  // deadline ends such a turn the same way).
  quarn::testing::ScopedEnv setup("QUARN_TEST_BRIDGE_SETUP_LIMIT_MS", "1000");
  struct Case {
    HarnessCase harness;
    bool after_prompt;  // silent once it has the prompt; else silent before it
  };
  for (const Case& c :
       {Case{kClaude, false}, Case{kCodex, false}, Case{kClaude, true}, Case{kCodex, true}}) {
    const std::string label =
        std::string(c.harness.name) + (c.after_prompt ? " after the prompt" : " before it");
    service.clear_requests();
    clear_project();
    use(c.harness);
    ask(c.after_prompt ? "silent" : "hello");
    if (!c.after_prompt) claim.envelope["request"]["model"] = "silent";
    if (c.after_prompt) {
      service.on("POST", kAttemptPath + "/heartbeat", Reply::json(409, "{}"));
      wait.restart_counts();
      wait.events_before_quiet = 1;  // the staged line
      wait.quiet_patience = 2'500ms;
    }
    const auto result = run();
    const std::vector<Value> reports = posted("/terminal");
    ASSERT_EQ(reports.size(), 1u) << label;
    const Value& evidence = reports[0]["evidence"];
    if (c.after_prompt) {
      // The harness may have acted (it did): never reported as failed.
      EXPECT_EQ(result.error(), "Local attempt transition was rejected") << label;
      EXPECT_TRUE(std::filesystem::exists(project + "/acted.txt")) << label;
      EXPECT_EQ(evidence["status"], "unknown_outcome") << label << " " << evidence;
    } else {
      ASSERT_TRUE(ok(result)) << label;
      EXPECT_EQ(evidence["status"], "failed") << label << " " << evidence;
      EXPECT_EQ(evidence["error"], Value({{"code", "local_harness_unresponsive"}})) << label;
    }
    expect_nothing_left(label);
  }
}

TEST_F(LocalHarnessTest, AnAttemptOfTheGlobalRuntimeRunsThereAndItsMcpServersAreKept) {
  const std::string home = std::getenv("HOME");
  std::ofstream(home + "/.claude.json")
      << R"({"mcpServers":{"docs":{"type":"http","url":"https://docs.example"},)"
      << R"("tools":{"command":"tools-server"}}})";
  auto prepared = harness::runtime_global::prepare_runtime_global(
      home, runtime::HarnessKind::ClaudeCode, std::nullopt);
  ASSERT_TRUE(prepared && *prepared);
  const supervisor::RuntimeGlobalLocalStatus global = **prepared;
  harness = harness::desktop_harness_integration();
  use(kClaude);

  // The global runtime's folder is accepted only when the desktop names it, and nothing below it.
  struct Refused {
    std::string cwd;
    bool announced;
  };
  for (const Refused& c : {Refused{global.cwd, false}, Refused{global.snapshot_directory, true}}) {
    service.clear_requests();
    runtime_global = c.announced ? std::optional(global) : std::nullopt;
    ask("hello", c.cwd);
    ASSERT_TRUE(ok(run()));
    EXPECT_EQ(terminal_evidence()["error"], Value({{"code", "local_cwd_not_allowed"}})) << c.cwd;
  }

  service.clear_requests();
  runtime_global = global;
  ask("hello", global.cwd);
  ASSERT_TRUE(ok(run()));
  const Value evidence = terminal_evidence();
  EXPECT_EQ(evidence["status"], "succeeded") << evidence;
  EXPECT_EQ(evidence["result"]["harness_session_id"], "claude-session-1");
  // The snapshot never reaches the service; the desktop keeps it for the session.
  EXPECT_FALSE(evidence["result"].contains("_quarn_local_mcp_snapshot")) << evidence;
  const auto inventory = harness::runtime_global::load_session_mcp_snapshot(
      global, runtime::HarnessKind::ClaudeCode, "claude-session-1");
  ASSERT_TRUE(inventory);
  EXPECT_EQ((*inventory)["cwd"], global.cwd);
  EXPECT_EQ((*inventory)["servers"], Value::parse(R"([{"name":"docs","state":"configured"},)"
                                                  R"({"name":"tools","state":"configured"}])"));
  EXPECT_TRUE((*inventory)["checked_at"].is_string());
  std::filesystem::remove(home + "/.claude.json");
}

TEST_F(LocalHarnessTest, AgentApiServesTheNamedAgentOnlyOnItsOwnListener) {
  use(kAntigravity);
  struct Case {
    std::function<void()> arrange;
    std::string status;
    std::string code;  // empty on success
    bool started;      // agentapi ran
    bool prompted;     // the prompt reached a listener
  };
  const std::vector<Case> cases = {
      // No agent to serve, or none beside agentapi: nothing is started.
      {[&] { claim.envelope["request"].erase("agent"); }, "failed", "local_harness_agent_unknown",
       false, false},
      {[&] { claim.envelope["request"]["agent"] = "goose"; }, "failed",
       "local_harness_agent_unknown", false, false},
      {[&] { claim.envelope["request"]["agent"] = "/bin/sh"; }, "failed",
       "local_harness_agent_unknown", false, false},
      // Another process of another session holds the port: the prompt never goes there.
      {[&] { std::ofstream(project + "/squat") << "\n"; }, "failed",
       "local_harness_port_unverified", true, false},
      // Stable at every look, the prompt echoed with a trailing space: the answer still ends the
      // turn.
      {[&] { ask("settle, then answer"); }, "succeeded", "", true, true},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    clear_project();
    ask("do the work");
    c.arrange();
    const std::string label = c.code.empty() ? c.status : c.code;
    ASSERT_TRUE(ok(run())) << label;
    const Value evidence = terminal_evidence();
    EXPECT_EQ(evidence["status"], c.status) << label << " " << evidence;
    if (c.code.empty()) {
      EXPECT_EQ(evidence["result"]["output"], "Working on: settle, then answer") << evidence;
    } else {
      EXPECT_EQ(evidence["error"], Value({{"code", c.code}})) << label;
    }
    EXPECT_EQ(std::filesystem::exists(project + "/agent-pid"), c.started) << label;
    EXPECT_EQ(std::filesystem::exists(project + "/agent-input"), c.prompted) << label;
    expect_nothing_left(label);
    pid_t squatter = 0;
    std::ifstream(project + "/squatter-pid") >> squatter;
    if (squatter > 1) {
      EXPECT_TRUE(FakeBridgeDir::gone(squatter)) << label;
    }
  }
  clear_project();
}

TEST_F(LocalHarnessTest, CodexApprovalsOfTheOlderFormAreRefusedWithTheSchemasValue) {
  use(kCodex);
  ask("legacy");
  ASSERT_TRUE(ok(run()));
  const Value evidence = terminal_evidence();
  EXPECT_EQ(evidence["status"], "succeeded") << evidence;
  // ReviewDecision's refusal that lets the turn go on: {"denied": {"rejection": <text>}}.
  const std::string output = evidence["result"]["output"];
  const std::string said = output.substr(output.find("Legacy decision: ") + 17);
  const Value decision = Value::parse(said);
  ASSERT_TRUE(decision.is_object() && decision.size() == 1 && decision.contains("denied")) << said;
  ASSERT_TRUE(decision["denied"].is_object() && decision["denied"].size() == 1) << said;
  EXPECT_TRUE(decision["denied"]["rejection"].is_string()) << said;
  EXPECT_FALSE(std::filesystem::exists(project + "/legacy.txt"));
  EXPECT_TRUE(dialogs.shown().empty());
}

// The sidecar run by hand as the desktop runs it: the context, the staged line, the commit, and
// then its terminal line and its exit status.
struct DirectRun {
  Value terminal;
  ExitStatus status;
};

class LocalAttemptModeTest : public LocalHarnessTest {
 protected:
  DirectRun run_directly(std::vector<std::string> environment = {}) {
    auto sidecar = quarn::testing::PipedProcess::start(QUARN_BRIDGE_PATH, {"--local-attempt"},
                                                       std::move(environment));
    const auto write_line = [&](const Value& line) {
      EXPECT_TRUE(sidecar.write(json::write_compact(line).value() + "\n"));
    };
    write_line(execution_context(worker, Channel::Production, runtime_global, claim));
    const Value staged = Value::parse(sidecar.line());
    EXPECT_EQ(staged.value("type", ""), "local_attempt_staged");
    write_line(control_line("commit", kAttemptId, staged.value("native_operation_id", "")));
    DirectRun result;
    for (std::string line; !(line = sidecar.line()).empty();) {
      if (const Value read = Value::parse(line);
          read.value("type", "") == "local_attempt_terminal") {
        result.terminal = read;
        break;
      }
    }
    result.status = std::get<0>(sidecar.finish());
    return result;
  }
};

TEST_F(LocalAttemptModeTest,
       AMalformedRequestOfTheHarnessFailsTheAttemptAndTheSidecarExitsNormally) {
  // A permission request without parameters (ACP), an approval request whose parameters are an
  // array (Codex): each after the prompt went out.
  const std::vector<HarnessCase> harnesses = {
      {runtime::HarnessKind::Custom, "acp-agent", ACP_AGENT_PATH}, kCodex};
  for (const HarnessCase& harness : harnesses) {
    clear_project();
    if (harness.kind == runtime::HarnessKind::Custom) {
      worker.kind = runtime::HarnessKind::Custom;
      worker.executable_path = ACP_AGENT_PATH;
      worker.manifest = runtime::CustomHarnessManifest{ACP_AGENT_PATH, {}, "acp", {}};
    } else {
      use(harness);
    }
    ask("malformed");
    const DirectRun result = run_directly();
    EXPECT_EQ(result.status.code, 0) << harness.name;
    const Value& evidence = result.terminal["evidence"];
    EXPECT_EQ(evidence["status"], "unknown_outcome") << harness.name << " " << result.terminal;
    EXPECT_EQ(evidence["error"], Value({{"code", "local_harness_protocol_failed"}}))
        << harness.name;
    expect_nothing_left(harness.name);
  }
}

TEST_F(LocalAttemptModeTest, TheSidecarCancelsATurnThatOutlastsTheExecutionDeadline) {
  // Without a desktop to cancel it, an agentapi turn that never ends ends at the deadline.
  use(kAntigravity);
  ask("wait");
  const DirectRun result = run_directly({"QUARN_TEST_BRIDGE_EXECUTION_LIMIT_MS=1500"});
  EXPECT_EQ(result.status.code, 0);
  EXPECT_EQ(result.terminal["evidence"]["status"], "canceled") << result.terminal;
  EXPECT_TRUE(std::filesystem::exists(project + "/agent-input"));
  expect_nothing_left("agentapi");
}

}  // namespace local_attempt_executor_test
}  // namespace quarn::local_attempts
