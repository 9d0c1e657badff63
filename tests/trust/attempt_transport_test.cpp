#include "trust/attempt_transport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/ids.h"
#include "service/fake_attempts.h"
#include "trust/observation_sealing.h"
#include "trust_fixtures.h"

namespace quarn::trust {
namespace attempt_transport_test {

using namespace std::chrono_literals;
using json::Value;
using quarn::testing::FakeAttempts;
using quarn::testing::FakeService;
using quarn::testing::RecordedRequest;
using quarn::testing::Reply;
using quarn::testing::VirtualTime;
using namespace testing;

const std::string kBase = std::string("/api/desktop/local/attempts/") + kAttemptId;

struct Road {
  FakeService fake;
  FakeAttempts attempts{fake, kToken};
  VirtualTime time;
  HttpClient client;
  TransportContext ctx{.client = client, .origin = fake.origin(), .clock = time, .sleeper = time};
  SecretBytes bearer = token();
  ClaimedAttempt attempt = sample_attempt();
  Road() { fake.set_clock(&time); }

  std::vector<RecordedRequest> calls(const std::string& tail) const {
    return fake.requests("POST", kBase + tail);
  }
};

TEST(AttemptRoad, ClaimAckUploadAnnounceWaitAndReport) {
  Road road;
  const SteadyTime start = road.time.steady_now();
  const SystemTime wall_start = road.time.now();

  // The claim carries the relay recipient in its request, as a file read does.
  Value claim = {
      {"outcome", "claimed"},
      {"invocation",
       {{"id", "5e1d2c3b-4a59-4867-8f9e-a0b1c2d3e4f5"},
        {"providerRegistrationId", kProvider},
        {"operation", "file.read"},
        {"payloadHash", kRequestHash}}},
      {"attempt",
       {{"attemptId", kAttemptId},
        {"providerRegistrationId", kProvider},
        {"workerInstanceId", kWorker},
        {"requestHash", kRequestHash},
        {"reconciliationHash", kReconciliationHash}}},
      {"authorityEnvelope",
       {{"schemaVersion", 1},
        {"operation", "file.read"},
        {"request", {{"relay", road.attempts.relay().recipient_json()}}}}},
      {"authorityResources",
       {{{"grantId", "g"},
         {"generation", 1},
         {"resourceFingerprint", "f"},
         {"resource", {{"kind", "root"}, {"canonicalPath", "/p"}, {"access", "read"}}}}}}};
  road.fake.queue("POST", "/api/desktop/local/attempts/claim", Reply::json(200, claim.dump()));
  ClaimRequest request{kProvider, kWorker, std::string(kFileClaims.executor_version)};
  auto response = claim_attempt<RootResource>(road.ctx, road.bearer, request, kFileClaims.shape,
                                              read_root_resource);
  ASSERT_TRUE(response.has_value());
  auto checked =
      check_claim(std::move(*response), kFileClaims, {kProvider, kWorker, {"file.read"}, 1});
  ASSERT_TRUE(checked && *checked);
  const ClaimedAttempt attempt = (*checked)->attempt;
  auto recipient = read_relay_recipient((*checked)->request["relay"], json::Unknown::Reject);
  ASSERT_TRUE(recipient && valid_relay_recipient(*recipient));

  const std::string native = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  auto ack = acknowledge_attempt(road.ctx, road.bearer, attempt, native);
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(ack->authorizes_dispatch());

  const std::string observation_id = "obs-1";
  auto reference =
      upload_observation(road.ctx, road.bearer, attempt, *recipient,
                         {observation_id, "hello, relay", "file-chunk", "text/plain", {}});
  ASSERT_TRUE(reference.has_value()) << message(reference.error());
  ASSERT_EQ(road.attempts.opened().size(), 1u);
  EXPECT_EQ(road.attempts.opened()[0].plaintext, "hello, relay");
  EXPECT_EQ(road.attempts.opened()[0].observation_id, observation_id);

  ASSERT_TRUE(append_observation_event(road.ctx, road.bearer, attempt, observation_id).has_value());

  road.attempts.script_status({R"({"status":"available"})", R"({"status":"consuming"})",
                               R"({"status":"deleted","deletion_outcome":"deleted"})"});
  auto delivered =
      wait_for_observation_delivery(road.ctx, road.bearer, attempt, observation_id, {});
  ASSERT_TRUE(delivered.has_value()) << message(delivered.error());

  ASSERT_TRUE(terminal_attempt(road.ctx, road.bearer, attempt, native, "succeeded",
                               reference->to_json(), nullptr)
                  .has_value());

  // The journal: every call once, in the road's order, each with the device token.
  std::vector<std::string> paths;
  for (const auto& r : road.fake.requests()) {
    paths.push_back(r.path);
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken) << r.path;
  }
  const std::string status = kBase + "/observations/obs-1/status";
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/desktop/local/attempts/claim", kBase + "/ack",
                                             kBase + "/observations", kBase + "/events",
                                             kBase + "/heartbeat", status, status, status,
                                             kBase + "/terminal"}));
  // The heartbeat opens the wait; the polls follow 500 ms apart.
  auto beats = road.calls("/heartbeat");
  auto polls = road.calls("/observations/obs-1/status");
  ASSERT_EQ(beats.size(), 1u);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(beats[0].at, start);
  EXPECT_EQ(polls[0].at - start, 0ms);
  EXPECT_EQ(polls[1].at - start, 500ms);
  EXPECT_EQ(polls[2].at - start, 1000ms);

  // Records keep their declared order; assembled bodies are sorted at every level.
  const std::string hashes = std::string(R"("request_hash":")") + kRequestHash +
                             R"(","reconciliation_hash":")" + kReconciliationHash + R"(")";
  EXPECT_EQ(road.fake.requests("POST", "/api/desktop/local/attempts/claim")[0].body,
            std::string(R"({"provider_registration_id":")") + kProvider +
                R"(","worker_instance_id":")" + kWorker +
                R"(","executor_version":"quarn-desktop-file-attempt/1","lease_seconds":60})");
  EXPECT_EQ(road.calls("/ack")[0].body, std::string(R"({"worker_instance_id":")") + kWorker +
                                            R"(","native_operation_id":")" + native + R"(",)" +
                                            hashes + "}");
  EXPECT_EQ(beats[0].body,
            std::string(R"({"worker_instance_id":")") + kWorker + R"(",)" + hashes + "}");
  EXPECT_EQ(polls[0].body, std::string(R"({"reconciliation_hash":")") + kReconciliationHash +
                               R"(","request_hash":")" + kRequestHash +
                               R"(","worker_instance_id":")" + kWorker + R"("})");

  Value event_body = Value::parse(road.calls("/events")[0].body);
  EXPECT_TRUE(keys_ascending(event_body));
  ASSERT_EQ(event_body["events"].size(), 1u);
  const Value& event = event_body["events"][0];
  EXPECT_EQ(event["schemaVersion"], 1);
  EXPECT_EQ(event["providerSequence"], 1);
  EXPECT_EQ(event["kind"], "observation.available");
  EXPECT_EQ(event["payload"], Value({{"observationId", "obs-1"}}));
  EXPECT_TRUE(is_canonical_uuid(event["eventId"].get<std::string>()));
  EXPECT_EQ(event["observedAt"], format_rfc3339(wall_start));

  Value report = Value::parse(road.calls("/terminal")[0].body);
  EXPECT_TRUE(keys_ascending(report));
  std::vector<std::string> evidence_keys;
  for (auto it = report["evidence"].begin(); it != report["evidence"].end(); ++it) {
    evidence_keys.push_back(it.key());
  }
  EXPECT_EQ(evidence_keys, (std::vector<std::string>{"attemptId", "error", "nativeOperationId",
                                                     "reconciliationHash", "requestHash", "result",
                                                     "schemaVersion", "status"}));
  EXPECT_TRUE(report["evidence"]["error"].is_null());
  EXPECT_EQ(report["evidence"]["result"]["observationId"], "obs-1");
  EXPECT_EQ(report["evidence"]["result"]["byteLength"], 12);
}

TEST(AttemptTransport, ExchangeFailures) {
  struct Case {
    const char* name;
    Reply reply;
    TransportError error;
  };
  Reply slow = Reply::json(200, R"({"outcome":"acknowledged"})");
  slow.delay = 1500ms;
  const Case cases[] = {
      {"redirect", Reply::redirect("/elsewhere"), TransportError::Rejected},
      {"server error", Reply::json(503, R"({"outcome":"acknowledged"})"), TransportError::Rejected},
      {"no content", Reply::json(204, ""), TransportError::InvalidResponse},
      {"empty 200", Reply::json(200, ""), TransportError::InvalidResponse},
      {"not JSON", Reply::json(200, "acknowledged"), TransportError::InvalidResponse},
      {"repeated key", Reply::json(200, R"({"outcome":"x","outcome":"acknowledged"})"),
       TransportError::InvalidResponse},
      {"slower than the timeout", slow, TransportError::Unavailable},
      // The status is judged before the body that failed to arrive.
      {"body cut off", cut_off(200), TransportError::InvalidResponse},
      {"rejected, body cut off", cut_off(503), TransportError::Rejected},
  };
  for (const auto& c : cases) {
    FakeService fake;
    fake.queue("POST", kBase + "/ack", c.reply);
    fake.on("GET", "/elsewhere", Reply::json(200, R"({"outcome":"acknowledged"})"));
    fake.on("POST", "/elsewhere", Reply::json(200, R"({"outcome":"acknowledged"})"));
    // Only the slow reply meets a short timeout: a loaded machine may take longer than that to
    // answer the others.
    HttpClient client(HttpClient::Options{.timeout = c.reply.delay > 0ms ? 300ms : 30s});
    TransportContext ctx{.client = client, .origin = fake.origin()};
    auto ack = acknowledge_attempt(ctx, token(), sample_attempt(), "n");
    ASSERT_FALSE(ack.has_value()) << c.name;
    EXPECT_EQ(ack.error(), c.error) << c.name;
    EXPECT_TRUE(fake.requests("GET", "/elsewhere").empty() &&
                fake.requests("POST", "/elsewhere").empty());
  }
  EXPECT_EQ(message(TransportError::Unavailable), "File attempt transport is unavailable");
  EXPECT_EQ(message(TransportError::Rejected), "File attempt transition was rejected");
  EXPECT_EQ(message(TransportError::InvalidResponse), "File attempt response is invalid");
  EXPECT_EQ(message(TransportError::Rejected, kLocalAttemptExchangeTexts),
            "Local attempt transition was rejected");
  EXPECT_EQ(message(TransportError::DeliveryTimedOut, kLocalAttemptExchangeTexts),
            "File observation delivery timed out");
}

TEST(AttemptTransport, ClaimExchangeFailuresUseTheFamilyTexts) {
  FakeService fake;
  const std::string claim_path = "/api/desktop/local/attempts/claim";
  fake.queue("POST", claim_path, Reply::redirect("/x"));
  fake.queue("POST", claim_path, Reply::json(200, R"({"attempt":{}})"));
  fake.queue("POST", claim_path, cut_off(200));
  fake.queue("POST", claim_path, cut_off(500));
  HttpClient client;
  TransportContext ctx{.client = client, .origin = fake.origin()};
  const std::string unreachable = [] {
    FakeService gone;
    return gone.origin();
  }();
  TransportContext nowhere{.client = client, .origin = unreachable};
  ClaimRequest request{kProvider, kWorker, std::string(kTerminalClaims.executor_version)};
  std::vector<std::string> texts;
  for (int i = 0; i < 5; ++i) {
    auto r = claim_attempt<Value>(
        i < 4 ? ctx : nowhere, token(), request, kTerminalClaims.shape,
        [](const Value& v) -> std::expected<Value, json::JsonError> { return v; });
    ASSERT_FALSE(r.has_value());
    texts.emplace_back(message(r.error(), kTerminalClaims));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Terminal claim was rejected", "Terminal claim response is invalid",
                       "Terminal claim response is invalid", "Terminal claim was rejected",
                       "Terminal claim is unavailable"}));
}

TEST(AttemptTransport, ReplyWordsAreWholeAndCaseSensitive) {
  Road road;
  struct Case {
    std::string ack;
    bool authorizes;
  };
  for (const auto& c :
       {Case{R"({"outcome":"acknowledged","control":"continue"})", true},
        Case{R"({"outcome":"reconciled"})", true},
        Case{R"({"outcome":"acknowledged","control":"stop"})", false},
        Case{R"({"outcome":"Acknowledged"})", false}, Case{R"({"outcome":"commit"})", false},
        Case{R"({"outcome":["acknowledged"]})", false}, Case{R"(["acknowledged"])", false}}) {
    road.fake.queue("POST", kBase + "/ack", Reply::json(200, c.ack));
    auto ack = acknowledge_attempt(road.ctx, road.bearer, road.attempt, "n");
    ASSERT_TRUE(ack.has_value()) << c.ack;
    EXPECT_EQ(ack->authorizes_dispatch(), c.authorizes) << c.ack;
  }
  for (const auto& [outcome, ok] : std::vector<std::pair<std::string, bool>>{{"appended", true},
                                                                             {"persisted", true},
                                                                             {"reconciled", true},
                                                                             {"Appended", false},
                                                                             {"terminal", false}}) {
    road.fake.queue("POST", kBase + "/events",
                    Reply::json(200, R"({"outcome":")" + outcome + R"("})"));
    auto r = append_observation_event(road.ctx, road.bearer, road.attempt, "o");
    EXPECT_EQ(r.has_value(), ok) << outcome;
    if (!ok) {
      EXPECT_EQ(r.error(), TransportError::AnnouncementNotCommitted);
    }
  }
  for (const auto& [outcome, ok] : std::vector<std::pair<std::string, bool>>{
           {"terminal", true}, {"reconciled", true}, {"Terminal", false}, {"appended", false}}) {
    road.fake.queue("POST", kBase + "/terminal",
                    Reply::json(200, R"({"outcome":")" + outcome + R"("})"));
    auto r = terminal_attempt(road.ctx, road.bearer, road.attempt, "n", "failed", nullptr,
                              Value({{"code", "x"}}));
    EXPECT_EQ(r.has_value(), ok) << outcome;
    if (!ok) {
      EXPECT_EQ(r.error(), TransportError::TerminalNotCommitted);
    }
  }
}

TEST(DeliveryWait, StatusTable) {
  struct Case {
    std::vector<std::string> statuses;
    std::optional<TransportError> error;
  };
  const Case cases[] = {
      {{R"({"status":"deleted","deletion_outcome":"deleted"})"}, std::nullopt},
      {{R"({"status":"deleted"})"}, TransportError::BodyNotDelivered},
      {{R"({"status":"deleted","deletion_outcome":"Deleted"})"}, TransportError::BodyNotDelivered},
      {{R"({"status":"consuming"})", R"({"status":"expired"})"},
       TransportError::DeliveryNotPrivate},
      {{R"({"status":"quarantined"})"}, TransportError::DeliveryNotPrivate},
      {{R"({"status":"delete_pending"})"}, TransportError::DeliveryNotPrivate},
      {{R"({"status":"Available"})"}, TransportError::DeliveryStatusInvalid},
      {{R"({"status":1})"}, TransportError::DeliveryStatusInvalid},
      {{R"({})"}, TransportError::DeliveryStatusInvalid},
  };
  for (const auto& c : cases) {
    Road road;
    road.attempts.script_status(c.statuses);
    auto r = wait_for_observation_delivery(road.ctx, road.bearer, road.attempt, "o", {});
    EXPECT_EQ(r.has_value(), !c.error) << c.statuses.back();
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.statuses.back();
    }
  }
}

TEST(DeliveryWait, KeepsPollingUntilTimeoutWithHeartbeatsEvery15s) {
  Road road;
  road.attempts.script_status({R"({"status":"available"})"});
  // "cancel" from the heartbeat is not a stop.
  road.fake.on("POST", kBase + "/heartbeat", Reply::json(200, R"({"control":"cancel"})"));
  const SteadyTime start = road.time.steady_now();
  auto r = wait_for_observation_delivery(road.ctx, road.bearer, road.attempt, "o", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TransportError::DeliveryTimedOut);
  EXPECT_EQ(road.time.steady_now() - start, 240s);

  auto beats = road.calls("/heartbeat");
  auto polls = road.calls("/observations/o/status");
  ASSERT_EQ(beats.size(), 16u);
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i].at - start, i * 15s);
  ASSERT_EQ(polls.size(), 480u);
  for (std::size_t i = 0; i < polls.size(); ++i) EXPECT_EQ(polls[i].at - start, i * 500ms);
}

TEST(DeliveryWait, HeartbeatStopEndsTheWait) {
  Road road;
  road.attempts.script_status({R"({"status":"available"})"});
  road.fake.queue("POST", kBase + "/heartbeat", Reply::json(200, R"({"control":"continue"})"));
  road.fake.queue("POST", kBase + "/heartbeat", Reply::json(200, R"({"control":"stop"})"));
  const SteadyTime start = road.time.steady_now();
  auto r = wait_for_observation_delivery(road.ctx, road.bearer, road.attempt, "o", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message(r.error()), "File observation delivery authority was revoked");
  // Stopped at the second heartbeat, 15 s in, before that pass's poll.
  EXPECT_EQ(road.time.steady_now() - start, 15s);
  EXPECT_EQ(road.calls("/heartbeat").size(), 2u);
  EXPECT_EQ(road.calls("/observations/o/status").size(), 30u);
  EXPECT_EQ(road.fake.requests().back().path, kBase + "/heartbeat");
}

TEST(DeliveryWait, CancellationAndFailuresEndIt) {
  {
    Road road;
    road.attempts.script_status({R"({"status":"available"})"});
    int passes = 0;
    auto r = wait_for_observation_delivery(road.ctx, road.bearer, road.attempt, "o",
                                           [&] { return ++passes > 3; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), "File observation delivery was canceled");
    EXPECT_EQ(road.calls("/observations/o/status").size(), 3u);
  }
  {
    Road road;  // a failed heartbeat ends the wait with its own message
    road.fake.queue("POST", kBase + "/heartbeat", Reply::json(500, "{}"));
    auto r = wait_for_observation_delivery(road.ctx, road.bearer, road.attempt, "o", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TransportError::Rejected);
    EXPECT_TRUE(road.calls("/observations/o/status").empty());
  }
}

TEST(AttemptTransport, IdsArePathSegments) {
  Road road;
  ClaimedAttempt odd = road.attempt;
  odd.attempt_id = "a/b?c#d e";
  (void)acknowledge_attempt(road.ctx, road.bearer, odd, "n");
  ASSERT_EQ(road.fake.requests().size(), 1u);
  EXPECT_EQ(road.fake.requests()[0].raw_path, "/api/desktop/local/attempts/a%2Fb%3Fc%23d%20e/ack");
  EXPECT_EQ(road.fake.requests()[0].query, "");

  road.fake.clear_requests();
  for (const char* id : {"", ".", ".."}) {
    odd.attempt_id = id;
    auto r = heartbeat_attempt(road.ctx, road.bearer, odd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TransportError::Unavailable);
  }
  auto r = wait_for_observation_delivery(road.ctx, road.bearer, road.attempt, "..", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TransportError::Unavailable);
  EXPECT_TRUE(road.fake.requests().empty());
}

}  // namespace attempt_transport_test
}  // namespace quarn::trust
