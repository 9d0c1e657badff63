#include "attempts/terminal/local_attempt_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "service/fake_attempts.h"
#include "service/fake_service.h"

namespace quarn::local_attempts {
namespace local_attempt_calls_test {

using json::Value;
using quarn::testing::FakeAttempts;
using quarn::testing::FakeService;
using quarn::testing::Reply;

constexpr const char* kToken = "qdt_local-attempt-calls-0123456789abcdefghijklmno";
constexpr const char* kAttemptId = "33333333-3333-4333-8333-333333333333";

trust::ClaimedAttempt attempt() {
  return {kAttemptId, "11111111-1111-4111-8111-111111111111",
          "22222222-2222-4222-8222-222222222222", std::string(64, 'a'), std::string(64, 'b')};
}

class LocalAttemptCalls : public ::testing::Test {
 protected:
  FakeService service;
  FakeAttempts attempts{service, kToken};
  std::shared_ptr<const HttpClient> client = std::make_shared<const HttpClient>();
  trust::TransportContext context{.client = *client, .origin = service.origin()};
  SecretBytes token = SecretBytes::from(kToken);

  std::string path(const std::string& suffix) const {
    return "/api/desktop/local/attempts/" + std::string(kAttemptId) + suffix;
  }
  std::vector<std::string> bodies(const std::string& suffix) const {
    std::vector<std::string> out;
    for (const auto& request : service.requests("POST", path(suffix))) {
      EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kToken);
      EXPECT_EQ(request.header("content-type"), "application/json");
      out.push_back(request.body);
    }
    return out;
  }
};

TEST_F(LocalAttemptCalls, RepliesAreJudgedByStatusThenBody) {
  const struct {
    Reply reply;
    std::expected<Value, std::string> expected;
  } rows[] = {
      {Reply::json(200, R"({"outcome":"acknowledged","control":"commit","x":[1]})"),
       Value::parse(R"({"outcome":"acknowledged","control":"commit","x":[1]})")},
      {Reply::json(204, ""), std::unexpected(std::string("Local attempt response is invalid"))},
      {Reply::json(200, "not json"),
       std::unexpected(std::string("Local attempt response is invalid"))},
      {Reply::json(409, R"({"outcome":"acknowledged"})"),
       std::unexpected(std::string("Local attempt transition was rejected"))},
      {Reply::redirect("/elsewhere"),
       std::unexpected(std::string("Local attempt transition was rejected"))},
  };
  for (const auto& row : rows) {
    service.queue("POST", path("/ack"), row.reply);
    EXPECT_EQ(post_ack(context, token, attempt(), "op-1"), row.expected);
  }
  const trust::TransportContext nowhere{.client = *client, .origin = "http://127.0.0.1:1"};
  EXPECT_EQ(post_heartbeat(nowhere, token, attempt()),
            std::unexpected(std::string("Local attempt transport is unavailable")));
}

TEST_F(LocalAttemptCalls, BodiesKeepTheirKeyOrders) {
  ASSERT_TRUE(post_ack(context, token, attempt(), "op-1"));
  ASSERT_TRUE(post_heartbeat(context, token, attempt()));
  ASSERT_TRUE(post_event(context, token, attempt(), Value::parse(R"({"z":1,"a":{"y":2,"b":3}})")));
  const std::string hashes = R"("request_hash":")" + std::string(64, 'a') +
                             R"(","reconciliation_hash":")" + std::string(64, 'b') + R"(")";
  const std::string instance = R"("worker_instance_id":"22222222-2222-4222-8222-222222222222")";
  EXPECT_EQ(bodies("/ack"),
            std::vector<std::string>{"{" + instance + R"(,"native_operation_id":"op-1",)" + hashes +
                                     "}"});
  EXPECT_EQ(bodies("/heartbeat"), std::vector<std::string>{"{" + instance + "," + hashes + "}"});
  // The event travels unchanged, its own key order included.
  EXPECT_EQ(bodies("/events"),
            std::vector<std::string>{"{" + instance + "," + hashes +
                                     R"(,"events":[{"z":1,"a":{"y":2,"b":3}}]})"});
}

TEST_F(LocalAttemptCalls, TerminalLinesAreCheckedAndForwarded) {
  const struct {
    const char* line;
    std::optional<Reply> reply;
    std::expected<void, std::string> expected;
    std::optional<std::string> sent;
  } rows[] = {
      {R"({"type":"local_attempt_terminal","worker_instance_id":"w","evidence":null})",
       std::nullopt,
       {},
       R"({"evidence":null,"worker_instance_id":"w"})"},
      {R"({"worker_instance_id":"w","evidence":{"b":1,"a":2}})",
       Reply::json(200, R"({"outcome":"reconciled"})"),
       {},
       R"({"evidence":{"a":2,"b":1},"worker_instance_id":"w"})"},
      {R"({"worker_instance_id":7,"evidence":{}})", std::nullopt,
       std::unexpected(std::string(kTerminalOmittedWorker)), std::nullopt},
      {R"({"worker_instance_id":"w"})", std::nullopt,
       std::unexpected(std::string(kTerminalOmittedEvidence)), std::nullopt},
      {R"({"worker_instance_id":"w","evidence":1})", Reply::json(200, R"({"outcome":"refused"})"),
       std::unexpected(std::string(kTerminalNotCommitted)),
       R"({"evidence":1,"worker_instance_id":"w"})"},
      {R"({"worker_instance_id":"w","evidence":1})", Reply::json(500, ""),
       std::unexpected(std::string("Local attempt transition was rejected")),
       R"({"evidence":1,"worker_instance_id":"w"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    service.clear_requests();
    if (row.reply) service.queue("POST", path("/terminal"), *row.reply);
    EXPECT_EQ(post_terminal(context, token, kAttemptId, Value::parse(row.line)), row.expected);
    EXPECT_EQ(bodies("/terminal"),
              row.sent ? std::vector<std::string>{*row.sent} : std::vector<std::string>{});
  }
}

TEST_F(LocalAttemptCalls, AnUnknownOutcomeIsReportedWithItsEvidence) {
  EXPECT_EQ(json::write_sorted(unknown_outcome_evidence(attempt(), "op-9")),
            R"({"attemptId":")" + std::string(kAttemptId) +
                R"(","error":null,"nativeOperationId":"op-9","reconciliationHash":")" +
                std::string(64, 'b') + R"(","requestHash":")" + std::string(64, 'a') +
                R"(","result":null,"schemaVersion":1,"status":"unknown_outcome"})");
  report_unknown_outcome_best_effort(context, token, attempt(), "op-9");
  const auto sent = bodies("/terminal");
  ASSERT_EQ(sent.size(), 1u);
  const Value body = Value::parse(sent[0]);
  EXPECT_EQ(body["worker_instance_id"], attempt().worker_instance_id);
  EXPECT_EQ(body["evidence"], unknown_outcome_evidence(attempt(), "op-9"));
}

TEST_F(LocalAttemptCalls, ApprovalWaitReportsRunDetachedAndFailQuietly) {
  ThreadTaskRunner tasks;
  service.queue("POST", path("/approval-wait"), Reply::json(500, ""));
  report_approval_wait_best_effort(tasks, client, service.origin(), token, attempt(), "req-1",
                                   "open");
  report_approval_wait_best_effort(tasks, client, service.origin(), token, attempt(), "req-1",
                                   "closed");
  token.clear();  // the reports hold their own copies
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tasks.running() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(tasks.running(), 0u);
  tasks.shutdown();
  auto sent = bodies("/approval-wait");
  std::sort(sent.begin(), sent.end());
  const std::string tail = R"(","worker_instance_id":"22222222-2222-4222-8222-222222222222"})";
  const std::string head = R"({"reconciliation_hash":")" + std::string(64, 'b') +
                           R"(","request_hash":")" + std::string(64, 'a') +
                           R"(","request_id":"req-1","state":")";
  EXPECT_EQ(sent, (std::vector<std::string>{head + "closed" + tail, head + "open" + tail}));
}

}  // namespace local_attempt_calls_test
}  // namespace quarn::local_attempts
