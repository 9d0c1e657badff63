#include "attempts/computer/computer_attempt_executor.h"

#include <gtest/gtest.h>

#include "common/net/http_client.h"
#include "service/fake_attempts.h"
#include "fake_computer.h"
#include "service/fake_service.h"
#include "virtual_time.h"

namespace quarn::computer {
namespace {

using json::Value;
using quarn::testing::FakeAttempts;
using quarn::testing::FakeService;
using quarn::testing::Reply;
using quarn::testing::VirtualTime;
using testing::FakeAccessibility;
using testing::FakeCaptureTools;
using testing::FakeInput;
using testing::FakeWindows;

constexpr const char* kToken = "qdt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
constexpr const char* kAttemptId = "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b";
const std::string kAttemptPath = std::string("/api/desktop/local/attempts/") + kAttemptId;

// A PNG header for a 40 x 30 image and some bytes: all the executor reads of it.
std::string png(char fill) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x28\0\0\0\x1e", 24);
  return bytes + std::string(40, fill);
}

// A window system whose one window can vanish from a given lookup on.
class Windows final : public WindowSystem {
 public:
  ListedWindow window{.window_number = 4242,
                      .owner_pid = 100,
                      .bundle_id = "org.example.editor",
                      .app_name = "editor",
                      .title = "Notes",
                      .frame = NativeWindowFrame{100, 50, 640, 480}};
  int lists = 0;
  int vanish_at = 0;  // the lookup from which the window is gone; 0: never
  int activations = 0;
  std::vector<ListedWindow> list() override {
    ++lists;
    if (vanish_at && lists >= vanish_at) return {};
    return {window};
  }
  bool running(std::int32_t) override { return true; }
  bool activate(const NativeWindow&) override {
    ++activations;
    return true;
  }
  void pause_after_activation() override {}
  bool receives_pointer(const NativeWindow&, std::optional<ScreenPoint>) override { return true; }
  bool holds_focus(const NativeWindow&) override { return true; }
};

class ComputerExecutorTest : public ::testing::Test {
 protected:
  FakeService service;
  FakeAttempts attempts{service, kToken};
  HttpClient client;
  VirtualTime time;
  SecretBytes token = SecretBytes::from(kToken);
  trust::TransportContext ctx{client, service.origin(), time, time, {}};
  Windows windows;
  FakeInput input;
  FakeAccessibility accessibility;
  FakeCaptureTools capture;
  ComputerServices services{windows, input, accessibility, capture};
  int stop_calls = 0;
  int stop_from = 0;  // the stop check's call from which it answers true; 0: never
  StopCheck stop = [this] { return stop_from && ++stop_calls >= stop_from; };

  void SetUp() override { capture.captured = png('a'); }

  NativeWindow current() { return current_window(windows, "org.example.editor", "4242").value(); }
  // The version of the window's screenshot as it is now.
  std::uint64_t seen_version() {
    const NativeWindow window = current();
    windows.lists = 0;
    const auto& bytes = capture.captured;
    return screenshot_observation_version(
        window, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  ValidatedClaim claim_of(ComputerAction action, std::uint64_t version) {
    trust::ClaimedAttempt attempt{kAttemptId, "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01",
                                  "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10", std::string(64, 'a'),
                                  std::string(63, '0') + "f"};
    const auto& relay = attempts.relay();
    return {std::move(attempt),
            ComputerActionRequest{
                {"org.example.editor", "4242", version},
                std::move(action),
                {relay.key_id(), "x25519-hkdf-sha256-aes-256-gcm", relay.public_key()}}};
  }
  static ComputerAction click(std::uint64_t version) {
    return ClickAction{PointTarget{10, 20, version}};
  }

  std::expected<void, std::string> run(const ValidatedClaim& claim) {
    return execute_claimed(claim, ctx, token, stop, services);
  }

  std::vector<std::string> trail() const { return quarn::testing::attempt_trail(service); }
  std::vector<Value> terminals() const {
    return quarn::testing::terminal_evidence(service, kAttemptPath);
  }
  Value only_terminal() const {
    auto all = terminals();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Value() : all.front();
  }
  static Value code(std::string_view c) { return Value::object({{"code", c}}); }
};

TEST_F(ComputerExecutorTest, AnOutdatedSnapshotSucceedsAndRelaysTheScreenshot) {
  auto done = run(claim_of(SnapshotAction{}, 12345));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(trail(), (std::vector<std::string>{"ack", "heartbeat", "observations", "events",
                                               "heartbeat", "status", "status", "terminal"}));
  const Value evidence = only_terminal();
  EXPECT_EQ(evidence.at("status"), "succeeded");
  const Value& result = evidence.at("result");
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bundleId", "frame", "observation",
                                            "observationVersion", "windowId"}));
  EXPECT_EQ(result.at("frame").dump(), R"({"height":480.0,"width":640.0,"x":100.0,"y":50.0})");
  EXPECT_EQ(result.at("observationVersion"), seen_version());
  EXPECT_EQ(result.at("windowId"), "4242");
  ASSERT_EQ(attempts.opened().size(), 1u);
  EXPECT_EQ(attempts.opened()[0].plaintext, png('a'));
  EXPECT_EQ(result.at("observation").at("observationId"), attempts.opened()[0].observation_id);
  EXPECT_EQ(windows.activations, 0);
  EXPECT_TRUE(input.sent.empty());
  // The ACK and the terminal report carry the same operation id.
  const Value ack = Value::parse(service.requests("POST", kAttemptPath + "/ack").at(0).body);
  EXPECT_EQ(ack.at("native_operation_id"), evidence.at("nativeOperationId"));
}

TEST_F(ComputerExecutorTest, AStaleClickSendsNothingAndACurrentOneLands) {
  const std::uint64_t version = seen_version();
  EXPECT_TRUE(run(claim_of(click(version + 1), version + 1)).has_value());
  Value evidence = only_terminal();
  EXPECT_EQ(evidence.at("status"), "failed");
  EXPECT_EQ(evidence.at("error"), code("stale_observation"));
  EXPECT_EQ(evidence.at("result"), Value::object({{"observationVersion", version}}));
  EXPECT_TRUE(input.sent.empty());
  EXPECT_TRUE(attempts.opened().empty()) << "the pre-dispatch screenshot is never uploaded";

  service.clear_requests();
  auto done = run(claim_of(click(version), version));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(only_terminal().at("status"), "succeeded");
  EXPECT_EQ(input.sent, (std::vector<std::string>{"click 110.000000 70.000000"}));
}

TEST_F(ComputerExecutorTest, StopsBeforeAndAfterTheAction) {
  const std::uint64_t version = seen_version();
  // Told to stop by the heartbeat: canceled before any lookup.
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(200, R"({"control":"stop"})"));
  EXPECT_TRUE(run(claim_of(click(version), version)).has_value());
  EXPECT_EQ(only_terminal().at("status"), "canceled");
  EXPECT_EQ(only_terminal().at("error"), code("authority_revoked"));
  EXPECT_EQ(windows.lists, 0);

  struct Case {
    int stop_from;  // 1: at the ACK check, 2: after the heartbeat, 3: after the action
    ComputerAction action;
    std::optional<std::pair<std::string, std::string>> report;  // none: no terminal report
  };
  const Case cases[] = {
      {1, click(version), std::nullopt},
      {2, click(version), std::pair{"canceled", "authority_revoked"}},
      {3, click(version), std::pair{"unknown_outcome", "authority_changed_after_dispatch"}},
      {3, SnapshotAction{}, std::pair{"canceled", "authority_revoked"}},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    stop_calls = 0;
    stop_from = c.stop_from;
    auto done = run(claim_of(c.action, version));
    if (!c.report) {
      EXPECT_EQ(done.error(), "Computer ACK did not authorize dispatch");
      EXPECT_TRUE(terminals().empty());
      EXPECT_EQ(trail(), (std::vector<std::string>{"ack"}));
      continue;
    }
    EXPECT_TRUE(done.has_value()) << c.stop_from;
    EXPECT_EQ(only_terminal().at("status"), c.report->first) << c.stop_from;
    EXPECT_EQ(only_terminal().at("error"), code(c.report->second)) << c.stop_from;
  }
}

TEST_F(ComputerExecutorTest, FailuresAfterDispatchAreUnknownForRealActionsOnly) {
  const std::uint64_t version = seen_version();
  struct Case {
    const char* name;
    bool snapshot;
    std::function<void()> arrange;
    std::string status;
    std::string code;
    bool error_answer;
  };
  const std::string observations = kAttemptPath + "/observations";
  const Case cases[] = {
      {"closed in the pause", false, [&] { windows.vanish_at = 2; }, "unknown_outcome",
       "window_closed_after_dispatch", false},
      {"closed in the pause, snapshot", true, [&] { windows.vanish_at = 2; }, "failed",
       "window_unavailable", false},
      {"gone before", false, [&] { windows.vanish_at = 1; }, "failed", "window_unavailable", false},
      {"upload refused", false,
       [&] { service.queue("POST", observations, Reply::json(500, "{}")); }, "unknown_outcome",
       "observation_relay_failed_after_dispatch", true},
      {"upload refused, snapshot", true,
       [&] { service.queue("POST", observations, Reply::json(500, "{}")); }, "failed",
       "observation_relay_failed", true},
      {"excluded application", false,
       [&] {
         windows.window.bundle_id = "org.gnome.Terminal";
         windows.window.app_name = "gnome-terminal-server";
       },
       "failed", "window_unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    windows = Windows();
    input.sent.clear();
    c.arrange();
    ValidatedClaim claim =
        c.snapshot ? claim_of(SnapshotAction{}, version) : claim_of(click(version), version);
    if (!c.snapshot) {
      claim.request.surface.bundle_id = windows.window.bundle_id.value();
    }
    auto done = run(claim);
    EXPECT_EQ(!done.has_value(), c.error_answer) << (done ? "" : done.error());
    EXPECT_EQ(only_terminal().at("status"), c.status);
    EXPECT_EQ(only_terminal().at("error"), code(c.code));
  }
}

TEST_F(ComputerExecutorTest, TheClaimPassExecutorChecksTheClaimFirst) {
  const std::string fingerprint = native_window_fingerprint("org.example.editor", "4242");
  const auto& relay = attempts.relay();
  auto claim_body = [&](const std::string& outcome, const std::string& grant_fingerprint) {
    Value claim = {
        {"outcome", outcome},
        {"invocation",
         {{"id", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
          {"providerRegistrationId", "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01"},
          {"operation", "computer.action"},
          {"payloadHash", std::string(64, 'a')}}},
        {"attempt",
         {{"attemptId", kAttemptId},
          {"providerRegistrationId", "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01"},
          {"workerInstanceId", "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10"},
          {"requestHash", std::string(64, 'a')},
          {"reconciliationHash", std::string(63, '0') + "f"}}},
        {"authorityEnvelope",
         {{"schemaVersion", 1},
          {"operation", "computer.action"},
          {"request",
           {{"surface",
             {{"bundleId", "org.example.editor"}, {"windowId", "4242"}, {"observationVersion", 9}}},
            {"action", {{"kind", "snapshot"}}},
            {"relay",
             {{"keyId", relay.key_id()},
              {"algorithm", "x25519-hkdf-sha256-aes-256-gcm"},
              {"publicKey", relay.public_key()}}}}}}},
        {"authorityResources",
         {{{"grantId", "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c"},
           {"generation", 1},
           {"resourceFingerprint", grant_fingerprint},
           {"resource",
            {{"kind", "native-window"},
             {"bundleId", "org.example.editor"},
             {"windowId", "4242"}}}}}}};
    return trust::read_claim_response<trust::NativeWindowResource>(
               claim.dump(), trust::kComputerClaims.shape, trust::read_native_window_resource)
        .value();
  };
  auto outcome_of = [&](trust::ClaimResponse<trust::NativeWindowResource> response) {
    supervisor::ComputerClaim claim{std::move(response),
                                    "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01",
                                    "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10",
                                    ctx,
                                    token,
                                    stop};
    return claim_and_execute(claim, services);
  };
  EXPECT_EQ(outcome_of(claim_body("none", fingerprint)),
            supervisor::ClaimOutcome::nothing_claimed());
  EXPECT_EQ(outcome_of(claim_body("claimed", "sha256:" + std::string(64, '0'))),
            supervisor::ClaimOutcome::failed("Computer window authority is invalid"));
  EXPECT_TRUE(service.requests().empty()) << "a refused claim is not acknowledged";
  EXPECT_EQ(outcome_of(claim_body("claimed", fingerprint)), supervisor::ClaimOutcome::committed());
  EXPECT_EQ(only_terminal().at("status"), "succeeded");
}

}  // namespace
}  // namespace quarn::computer
