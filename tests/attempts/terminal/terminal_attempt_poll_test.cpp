// Terminal attempts end to end: the real development poll claims from the fake service and the
// terminal executor validates, acknowledges, runs the session operation, delivers the sealed
// record and reports.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "trust/claim_rules.h"
#include "attempts/terminal/terminal_attempt_executor.h"
#include "background_fixture.h"
#include "common/crypto.h"
#include "common/ids.h"
#include "service/fake_attempts.h"

namespace quarn::terminal {
namespace terminal_attempt_poll_test {

using json::Value;
using quarn::supervisor::testing::BackgroundTest;
using quarn::supervisor::testing::kClaimPath;
using quarn::supervisor::testing::kDeviceToken;
using quarn::supervisor::testing::kTerminalProvider;
using quarn::testing::FakeAttempts;
using quarn::testing::RecordedRequest;
using quarn::testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kAttemptId = "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b";
constexpr const char* kInvocation = "44444444-5555-4666-8777-888888888888";
constexpr const char* kGrant = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c11";
constexpr const char* kUser = "abcdef12-2222-4333-8444-5555555555ee";
constexpr const char* kAgent = "22222222-3333-4444-8555-666666666666";
const std::string kAttemptPath = std::string("/api/desktop/local/attempts/") + kAttemptId;

class TerminalAttemptPoll : public BackgroundTest {
 protected:
  // Sessions run in real time beside the poll's virtual time.
  std::shared_ptr<SessionRegistry> registry = SessionRegistry::create(
      system_clock(), system_sleeper(), std::make_shared<ThreadTaskRunner>());
  std::optional<FakeAttempts> attempts;
  std::shared_ptr<supervisor::BridgeSupervisor> supervisor;
  std::string root = scratch.dir("project");

  TerminalAttemptPoll() { install_terminal_executors(executors, registry); }
  ~TerminalAttemptPoll() override { registry->terminate_all_background(); }

  void boot() {
    if (!attempts) attempts.emplace(service, kDeviceToken);
    supervisor = make();
    ASSERT_TRUE(supervisor);
    share(*supervisor, {root});
  }

  Value request(Value fields) const {
    fields["rootGrantId"] = kGrant;
    fields["relay"] = Value::parse(attempts->relay().recipient_json().dump());
    return fields;
  }
  void claim_next(const Value& run_request) {
    const std::string hash(64, 'a');
    const Value claim = {
        {"outcome", "claimed"},
        {"invocation",
         {{"id", kInvocation},
          {"providerRegistrationId", kTerminalProvider},
          {"operation", "process.run"},
          {"payloadHash", hash}}},
        {"attempt",
         {{"attemptId", kAttemptId},
          {"providerRegistrationId", kTerminalProvider},
          {"workerInstanceId", supervisor->worker_instance_id},
          {"requestHash", hash},
          {"reconciliationHash", std::string(64, 'd')}}},
        {"authorityEnvelope",
         {{"schemaVersion", 1},
          {"operation", "process.run"},
          {"request", run_request},
          {"userId", kUser},
          {"agentId", kAgent}}},
        {"authorityResources",
         Value::array(
             {{{"grantId", kGrant},
               {"generation", 7},
               {"resourceFingerprint", trust::canonical_root_fingerprint(root, "write")},
               {"resource", {{"kind", "root"}, {"canonicalPath", root}, {"access", "write"}}}}})}};
    service.queue("POST", kClaimPath, Reply::json(200, claim.dump()));
  }

  void poll() {
    supervisor->start_development_poll(token(), supervisor->generation.load());
    steps.advance(1s);
  }

  std::vector<std::string> trail() const {
    return quarn::testing::attempt_trail(service, "/api/desktop/heartbeat");
  }
  std::vector<Value> reports() const {
    return quarn::testing::terminal_evidence(service, kAttemptPath);
  }
  SessionOwner owner() const { return SessionOwner{kTerminalProvider, kUser, kAgent}; }
  Record session(const std::string& id) {
    auto r = registry->read(id, owner(), root, 0);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(Record::object());
  }
  std::vector<std::string> session_ids() const {
    std::vector<std::string> ids;
    for (const auto& view : registry->snapshot()) ids.push_back(view.id);
    return ids;
  }

  static Value code(std::string_view c) { return Value::object({{"code", c}}); }
  static constexpr const char* kCommitted = "runtime_error/info";
  static constexpr const char* kUnavailable = "runtime_error/error";
};

// The run is waited for up to the longest yield, so a slow machine still sees it finish.
TEST_F(TerminalAttemptPoll, ExecIsRunSealedDeliveredAndCommitted) {
  boot();
  claim_next(request({{"mode", "exec"}, {"command", "echo hi"}, {"yieldMs", 10000}}));
  poll();

  EXPECT_EQ(trail(), (std::vector<std::string>{"claim", "ack", "observations", "events",
                                               "heartbeat", "status", "status", "terminal"}));
  for (const RecordedRequest& r : service.requests()) {
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kDeviceToken) << r.path;
  }
  auto claims = service.requests("POST", kClaimPath);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, std::string("{\"provider_registration_id\":\"") + kTerminalProvider +
                                "\",\"worker_instance_id\":\"" + supervisor->worker_instance_id +
                                "\",\"executor_version\":\"quarn-desktop-terminal-attempt/5\","
                                "\"lease_seconds\":60}");
  auto acks = service.requests("POST", kAttemptPath + "/ack");
  ASSERT_EQ(acks.size(), 1u);
  Value ack = Value::parse(acks[0].body);
  EXPECT_EQ(ack.size(), 4u);
  const std::string native = ack.at("native_operation_id");
  EXPECT_TRUE(is_canonical_uuid(native));
  EXPECT_EQ(native[14], '4');

  auto opened = attempts->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].plaintext.starts_with("{\"cursor\":")) << opened[0].plaintext;
  Value record = Value::parse(opened[0].plaintext);
  EXPECT_EQ(record.at("output"), "hi\n");
  EXPECT_EQ(record.at("exitCode"), 0);

  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("status"), "succeeded");
  const Value& result = all[0].at("result");
  EXPECT_EQ(result.at("outputSha256"), sha256_hex(opened[0].plaintext));
  EXPECT_EQ(result.at("outputSha256"), result.at("sha256"));
  EXPECT_EQ(result.at("mediaType"), "text/plain");
  EXPECT_EQ(result.at("byteLength"), opened[0].plaintext.size());
  EXPECT_EQ(categories(), std::vector<std::string>{kCommitted});
}

TEST_F(TerminalAttemptPoll, AnAckThatDoesNotAuthorizeStartsNothing) {
  // The unsharing handler first: a scripted route, as "stop" is, overrides handlers.
  for (bool unshare : {true, false}) {
    SCOPED_TRACE(unshare ? "root unshared" : "control stop");
    service.clear_requests();
    if (unshare) {
      service.handle("POST", kAttemptPath + "/ack", [this](const RecordedRequest&) {
        supervisor->configuration.lock()->local_project_roots.clear();
        return Reply::json(200, R"({"outcome":"acknowledged"})");
      });
    } else {
      service.on("POST", kAttemptPath + "/ack",
                 Reply::json(200, R"({"outcome":"acknowledged","control":"stop"})"));
    }
    boot();
    claim_next(request({{"mode", "exec"}, {"command", "touch started"}}));
    poll();
    EXPECT_EQ(trail(), (std::vector<std::string>{"claim", "ack"}));
    EXPECT_TRUE(session_ids().empty());
    EXPECT_FALSE(std::filesystem::exists(root + "/started"));
  }
}

TEST_F(TerminalAttemptPoll, ARefusedUploadStopsTheNewSession) {
  service.on("POST", kAttemptPath + "/observations", Reply::json(403, "{}"));
  boot();
  claim_next(request({{"mode", "exec"}, {"command", "sleep 60"}, {"yieldMs", 0}}));
  poll();

  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("status"), "failed");
  EXPECT_EQ(all[0].at("error"), code("terminal_observation_relay_failed"));
  auto ids = session_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(session(ids[0])["stopReason"], "stopped");
  EXPECT_EQ(categories(), std::vector<std::string>{kUnavailable});
}

TEST_F(TerminalAttemptPoll, AnnouncementAndDeliveryFailuresHaveTheirCodes) {
  boot();
  service.queue("POST", kAttemptPath + "/events", Reply::json(500, "{}"));
  claim_next(request({{"mode", "exec"}, {"command", "true"}}));
  poll();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].at("error"), code("terminal_observation_announcement_failed"));

  service.clear_requests();
  attempts->script_status({R"({"status":"revoked"})"});
  claim_next(request({{"mode", "exec"}, {"command", "true"}}));
  poll();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].at("error"), code("terminal_observation_delivery_failed"));
}

TEST_F(TerminalAttemptPoll, LogsOfAnUnknownSessionFailAndAFailedReportIsTheAnswer) {
  boot();
  const std::string unknown = uuid_v4();
  claim_next(request({{"mode", "logs"}, {"processId", unknown}}));
  poll();
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("error"), code("terminal_session_failed"));

  // When the failure report is refused too, its error is the answer.
  service.clear_requests();
  service.on("POST", kAttemptPath + "/terminal", Reply::json(500, "{}"));
  HttpClient client;
  const trust::TransportContext ctx{client, service.origin()};
  auto device_token = token();
  claim_next(request({{"mode", "logs"}, {"processId", unknown}}));
  supervisor::TerminalClaim claim{
      kTerminalProvider, supervisor->worker_instance_id,        {root}, ctx,
      device_token,      [](std::string_view) { return false; }};
  auto outcome = claim_and_execute(claim, *registry);
  EXPECT_EQ(outcome, supervisor::ClaimOutcome::failed("File attempt transition was rejected"));
}

TEST_F(TerminalAttemptPoll, AKillIsNotUndoneByAFailedReport) {
  boot();
  // A session of this owner, started directly.
  ShellCommand command{"/bin/sh", {"-c", "exec sleep 60"}, root, {}};
  auto id = registry->start(command, {}, owner(), root, 900s, false);
  ASSERT_TRUE(id) << id.error();
  service.on("POST", kAttemptPath + "/terminal", Reply::json(500, "{}"));
  claim_next(request({{"mode", "kill"}, {"processId", *id}}));
  poll();
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(categories(), std::vector<std::string>{kUnavailable});
  // The kill's own stop stands; nothing else was started or stopped.
  EXPECT_EQ(session(*id)["stopReason"], "stopped");
  EXPECT_EQ(session_ids().size(), 1u);
}

TEST_F(TerminalAttemptPoll, AnExecSessionIsStoppedWhenItsRootStopsBeingShared) {
  boot();
  claim_next(request({{"mode", "exec"}, {"command", "sleep 60"}, {"yieldMs", 0}}));
  poll();
  auto ids = session_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(session(ids[0])["running"].get<bool>());
  supervisor->configuration.lock()->local_project_roots.clear();
  auto unshared = std::chrono::steady_clock::now();
  auto deadline = unshared + 3s;
  while (session(ids[0])["stopReason"].is_null() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(session(ids[0])["stopReason"], "local_access_changed");
  // The watchdog looks every 100 ms; allow for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - unshared, 1000ms);
}

TEST_F(TerminalAttemptPoll, AnEmptyClaimReplyIsInvalid) {
  boot();
  service.queue("POST", kClaimPath, Reply{204, "", "application/json"});
  poll();
  EXPECT_EQ(trail(), std::vector<std::string>{"claim"});
  EXPECT_EQ(categories(), std::vector<std::string>{kUnavailable});
}

}  // namespace terminal_attempt_poll_test
}  // namespace quarn::terminal
