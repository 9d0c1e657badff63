#include "attempts/browser/browser_attempt_executor.h"

#include <gtest/gtest.h>

#include <future>

#include "browser_fixture.h"
#include "common/net/http_client.h"
#include "common/ids.h"
#include "service/fake_attempts.h"
#include "service/fake_service.h"

namespace quarn::browser_attempts {
namespace browser_attempt_executor_test {

using json::Value;
using namespace std::chrono_literals;
using quarn::testing::FakeAttempts;
using quarn::testing::FakeService;
using quarn::testing::Reply;
using testing::FakeBridgeDir;
using testing::png_of;
using testing::VirtualEventWait;

constexpr const char* kToken = "qdt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
constexpr const char* kAttemptId = "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b";
constexpr const char* kWorker = "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10";
constexpr const char* kOperationId = "5e1d2c3b-4a59-4867-8f9e-a0b1c2d3e4f5";
const std::string kAttemptPath = std::string("/api/desktop/local/attempts/") + kAttemptId;

std::string base64(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(CaptureOutput, ChecksTheImageAndCopiesTheMetadataByItsRules) {
  const std::string png = png_of(1280, 720);
  auto record = [&](Value extra = Value::object()) {
    Value r = {{"png", base64(png)}, {"width", 1280}, {"height", 720}};
    for (auto& [key, value] : extra.items()) r[key] = value;
    return r;
  };
  struct Case {
    const char* name;
    Value record;
    std::string code;  // empty: accepted
  };
  const std::string largest = png_of(8192, 8192, kMaxCaptureBytes);
  const std::string largest_text = base64(largest);
  ASSERT_EQ(largest_text.size(), kMaxCaptureBase64);
  const std::vector<Case> cases = {
      {"largest", Value{{"png", largest_text}, {"width", 8192}, {"height", 8192}}, ""},
      {"one base64 byte more",
       Value{{"png", largest_text + "A"}, {"width", 8192}, {"height", 8192}},
       "browser_screenshot_too_large"},
      {"empty", Value{{"png", ""}, {"width", 0}, {"height", 0}}, "browser_screenshot_too_large"},
      {"8193 wide", Value{{"png", base64(png_of(8193, 10))}, {"width", 8193}, {"height", 10}},
       "browser_screenshot_failed"},
      {"jpeg",
       Value{{"png", base64("\xff\xd8\xff\xe0" + std::string(60, '\0'))},
             {"width", 1280},
             {"height", 720}},
       "browser_screenshot_failed"},
      {"float width",
       Value::parse(R"({"png":")" + base64(png) + R"(","width":1280.0,"height":720})"),
       "browser_screenshot_failed"},
      {"other height", record({{"height", 721}}), "browser_screenshot_failed"},
      {"unpadded",
       Value{{"png", base64(png).substr(0, base64(png).size() - 1)},
             {"width", 1280},
             {"height", 720}},
       "browser_screenshot_failed"},
      {"no png", Value{{"width", 1280}, {"height", 720}}, "browser_screenshot_failed"},
      {"not an object", Value::array(), "browser_screenshot_failed"},
  };
  // Records as the sidecar's line reader gives them (integers without a sign are unsigned).
  auto read = [](const Value& record) { return Value::parse(record.dump()); };
  for (const Case& c : cases) {
    const Value record = read(c.record);
    auto output = capture_output(&record);
    EXPECT_EQ(output ? std::string() : std::string(output.error()), c.code) << c.name;
  }
  EXPECT_EQ(capture_output(nullptr).error(), "browser_screenshot_failed");

  const Value largest_record = read(cases.front().record);
  auto kept = capture_output(&largest_record);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->png, largest);
  EXPECT_EQ(kept->width, 8192u);

  const Value full = read(record({{"title", std::string(8193, 't')},
                                  {"url", "https://a.example/x"},
                                  {"origin", "https://a.example"},
                                  {"colorScheme", "dark"},
                                  {"scale", 0},
                                  {"contentHeight", -1},
                                  {"fullPage", true},
                                  {"truncated", "no"},
                                  {"viewport", {{"width", 320}, {"height", 320}, {"x", 1}}}}));
  auto metadata = capture_output(&full);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(json::write_sorted(metadata->metadata).value(),
            R"({"colorScheme":"dark","fullPage":true,"height":720,"origin":"https://a.example",)"
            R"("url":"https://a.example/x","viewport":{"height":320,"width":320},"width":1280})");
  for (auto [scale, kept_as] :
       {std::pair{Value(1), "1.0"}, std::pair{Value(1.5), ""}, std::pair{Value(0.5), "0.5"}}) {
    const Value with = read(record({{"scale", scale}}));
    auto out = capture_output(&with);
    ASSERT_TRUE(out);
    if (*kept_as == '\0') {
      EXPECT_FALSE(out->metadata.contains("scale")) << scale;
    } else {
      ASSERT_TRUE(out->metadata["scale"].is_number_float()) << scale;
      EXPECT_EQ(out->metadata["scale"].dump(), kept_as);
    }
  }
}

class BrowserAttemptTest : public ::testing::Test {
 protected:
  FakeService service;
  FakeAttempts attempts{service, kToken};
  quarn::testing::VirtualTime time;
  HttpClient client;
  SecretBytes token = SecretBytes::from(kToken);
  trust::TransportContext ctx{client, service.origin(), time, time, {}};
  FakeBridgeDir bridge;
  VirtualEventWait wait{time, 10000ms};
  BrowserSessions sessions;
  std::atomic<bool> stop{false};
  supervisor::BrowserProviderRegistration registration{"7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01",
                                                       "/usr/bin/chromium", std::string(64, 'e'),
                                                       bridge.scratch.dir("browser-profiles")};

  BrowserAttemptTest() { service.set_clock(&time); }

  ValidatedClaim claim(bool capture) {
    ValidatedClaim c;
    c.session_owner = std::string(64, 'b');
    c.attempt = {kAttemptId, registration.provider_registration_id, kWorker, std::string(64, 'a'),
                 std::string(64, 'c')};
    c.operation = std::string(kNavigate);
    c.origin_scope = "exact";
    c.request = {
        {"origin", "https://a.example"}, {"sessionId", "s1"}, {"url", "https://a.example/"}};
    if (capture) {
      auto relay =
          trust::read_relay_recipient(attempts.relay().recipient_json(), json::Unknown::Reject);
      c.capture = CaptureRequest{*relay, std::nullopt};
    }
    return c;
  }
  std::expected<void, std::string> run(const ValidatedClaim& c) {
    BrowserAttempt attempt{.bridge_executable = bridge.program(),
                           .registration = registration,
                           .device_token = token,
                           .transport = ctx,
                           .dispatch_stop = [this] { return stop.load(); },
                           .sessions = sessions,
                           .wait = wait};
    return execute_claimed(c, attempt);
  }
  static std::string staged() {
    return std::string(
               R"(out {"type":"local_attempt_staged","attempt_id":"{attempt}","native_operation_id":")") +
           kOperationId + R"("}\n)" + "\n";
  }
  static std::string terminal(const std::string& evidence) {
    return R"(out {"type":"local_attempt_terminal","worker_instance_id":"sidecar-worker","evidence":)" +
           evidence + R"(}\n)" + "\n";
  }
  std::vector<Value> posted(const std::string& tail) {
    std::vector<Value> out;
    for (const auto& r : service.requests("POST", kAttemptPath + tail)) {
      out.push_back(Value::parse(r.body));
    }
    return out;
  }
  std::vector<std::string> line_types(pid_t pid) {
    std::vector<std::string> out;
    for (const Value& line : bridge.input_lines(pid)) {
      out.push_back(line.contains("type") ? line["type"].get<std::string>() : "start");
    }
    return out;
  }
};

TEST_F(BrowserAttemptTest, CaptureIsSealedDeliveredAndReportedAndTheSidecarKept) {
  const std::string png = png_of(320, 200, 300);
  const std::string evidence = R"({"status":"succeeded","result":{"png":")" + base64(png) +
                               R"(","width":320,"height":200,"title":"Colours","scale":1}})";
  bridge.scenario("wait_line\n" + staged() + "wait_line\n" + terminal(evidence) + "wait_line\n" +
                  staged() + "wait_line\n" + terminal(R"({"status":"failed"})"));

  ASSERT_TRUE(run(claim(true)));
  ASSERT_EQ(attempts.opened().size(), 1u);
  EXPECT_EQ(attempts.opened()[0].plaintext, png);
  auto reports = posted("/terminal");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["evidence"]["status"], "succeeded");
  EXPECT_EQ(reports[0]["evidence"]["nativeOperationId"], kOperationId);
  const Value& result = reports[0]["evidence"]["result"];
  EXPECT_EQ(result["width"], 320);
  EXPECT_EQ(result["title"], "Colours");
  EXPECT_EQ(result["scale"].dump(), "1.0");
  EXPECT_EQ(result["observation"]["observationId"], attempts.opened()[0].observation_id);
  ASSERT_EQ(posted("/ack").size(), 1u);
  EXPECT_EQ(posted("/ack")[0]["native_operation_id"], kOperationId);
  EXPECT_EQ(sessions.idle_count(), 1u);

  // The next attempt on the same profile and identity uses the same process, starting anew.
  ASSERT_TRUE(run(claim(false)));
  ASSERT_EQ(bridge.pids().size(), 1u);
  const pid_t pid = bridge.pids()[0];
  EXPECT_EQ(line_types(pid), (std::vector<std::string>{"start", "commit", "start", "commit"}));
  const Value start = bridge.input_lines(pid)[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : start.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"browser_executable", "profile_root", "session_owner",
                                            "attempt"}));
  EXPECT_EQ(start["profile_root"], registration.profile_root);
  EXPECT_EQ(start["attempt"]["origin_scope"], "exact");
  EXPECT_EQ(start["session_owner"], std::string(64, 'b'));
  reports = posted("/terminal");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(json::write_compact(reports[1]).value(),
            R"({"evidence":{"status":"failed"},"worker_instance_id":"sidecar-worker"})");
}

TEST_F(BrowserAttemptTest, SidecarOutputThatEndsTheAttempt) {
  struct Case {
    std::string after_start;
    std::string error;
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"err x\n", "Browser sidecar failed before ACK", false},
      {R"(out {"type":"local_attempt_staged","attempt_id":"other","native_operation_id":")" +
           std::string(kOperationId) + "\"}\\n\n",
       "Browser staging identity changed", false},
      {R"(out {"type":"local_attempt_staged","attempt_id":"{attempt}","native_operation_id":"x"}\n)"
       "\n",
       "Browser staging identity changed", false},
      {staged() + "wait_line\nerr late\n", "Browser outcome is unknown", true},
      {staged() + "wait_line\nexit 0\n", "Browser outcome is unknown", true},
      {staged() + "wait_line\n" +
           R"(out {"type":"local_attempt_terminal","evidence":{}}\n{"type":"x"}\n)" + "\n",
       "Browser sidecar emitted multiple terminal events", true},
      {staged() + "wait_line\n" + R"(out {"type":"progress"}\n)" + "\n",
       "Browser sidecar emitted an unknown event", true},
      {staged() + "wait_line\n" + R"(out {"type":"local_attempt_terminal"}\n)" + "\n",
       "Browser terminal omitted evidence", true},
      {staged() + "wait_line\n" +
           R"(out {"type":"local_attempt_terminal","evidence":{"status":"failed"}}\n)" + "\n",
       "Browser terminal omitted worker", true},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    bridge.scenario("wait_line\n" + c.after_start);
    EXPECT_EQ(run(claim(false)).error(), c.error) << c.after_start;
    EXPECT_EQ(posted("/ack").size(), c.acknowledged ? 1u : 0u) << c.after_start;
    EXPECT_TRUE(posted("/terminal").empty());
    EXPECT_EQ(sessions.idle_count(), 0u) << "the sidecar was killed";
  }
  for (pid_t pid : bridge.pids()) EXPECT_TRUE(FakeBridgeDir::gone(pid));
}

TEST_F(BrowserAttemptTest, UnreadableStoredStateFailsWithoutASidecar) {
  bridge.scratch.file("shared/state.json", "[1,2]");
  ValidatedClaim c = claim(true);
  c.capture->storage_state = StorageStateLocation{bridge.scratch / "shared", "state.json"};
  ASSERT_TRUE(run(c));
  EXPECT_TRUE(bridge.pids().empty());
  auto acks = posted("/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(is_canonical_uuid(acks[0]["native_operation_id"].get<std::string>()));
  auto reports = posted("/terminal");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["evidence"]["status"], "failed");
  EXPECT_EQ(reports[0]["evidence"]["error"],
            Value::parse(R"({"code":"browser_storage_state_invalid"})"));

  // A readable one travels in the start line.
  bridge.scratch.file("shared/state.json", R"({"cookies":[{"name":"n","value":"v"}]})");
  bridge.scenario("wait_line\n" + staged() + "wait_line\n" + terminal(R"({"status":"failed"})"));
  ASSERT_TRUE(run(c));
  EXPECT_EQ(bridge.input_lines(bridge.pids()[0])[0]["storage_state"]["cookies"][0]["value"], "v");
}

TEST_F(BrowserAttemptTest, StopsFromTheServiceAndTheGuard) {
  // An acknowledgement that says stop: nothing more is written, the sidecar is killed.
  service.on("POST", kAttemptPath + "/ack",
             Reply::json(200, R"({"outcome":"acknowledged","control":"stop"})"));
  bridge.scenario("wait_line\n" + staged());
  EXPECT_EQ(run(claim(false)).error(), "Browser ACK did not authorize dispatch");
  ASSERT_EQ(bridge.pids().size(), 1u);
  EXPECT_EQ(line_types(bridge.pids()[0]), std::vector<std::string>{"start"});
  EXPECT_TRUE(FakeBridgeDir::gone(bridge.pids()[0]));

  // A heartbeat that says stop: one cancel, the sidecar's report forwarded, the sidecar killed.
  service.on("POST", kAttemptPath + "/ack", Reply::json(200, R"({"outcome":"reconciled"})"));
  service.on("POST", kAttemptPath + "/heartbeat", Reply::json(200, R"({"control":"stop"})"));
  bridge.scenario("wait_line\n" + staged() + "wait_line\nwait_line\n" +
                  terminal(R"({"status":"canceled"})"));
  // Quiet until the heartbeat: the sidecar's report of the cancel is waited for in full.
  wait.quiet_after(1, 1);
  ASSERT_TRUE(run(claim(false)));
  const pid_t canceled = bridge.pids().back();
  EXPECT_EQ(line_types(canceled), (std::vector<std::string>{"start", "commit", "cancel"}));
  EXPECT_GE(posted("/heartbeat").size(), 1u);
  ASSERT_EQ(posted("/terminal").size(), 1u);
  EXPECT_EQ(posted("/terminal")[0]["evidence"]["status"], "canceled");
  EXPECT_EQ(sessions.idle_count(), 0u);
  EXPECT_TRUE(FakeBridgeDir::gone(canceled));
}

TEST_F(BrowserAttemptTest, NoTerminalWithinTheDeadline) {
  bridge.scenario("wait_line\n" + staged() + "wait_line\n");
  wait.quiet_after(1);
  const SteadyTime started = time.steady_now();
  EXPECT_EQ(run(claim(false)).error(), "Browser execution timed out");
  EXPECT_EQ(time.steady_now() - started, 120s);
  EXPECT_EQ(posted("/heartbeat").size(), 11u) << "10, 20, ... 110 s after the commit";
  EXPECT_TRUE(posted("/terminal").empty());
  EXPECT_TRUE(FakeBridgeDir::gone(bridge.pids()[0]));

  // And a sidecar that never stages.
  bridge.scenario("");
  wait.quiet_after(0);
  EXPECT_EQ(run(claim(false)).error(), "Browser staging timed out");
}

TEST_F(BrowserAttemptTest, StoppingEverySessionDuringAnAttemptKillsItsSidecarAfterwards) {
  bridge.scenario("wait_line\n" + staged() + "wait_line\ntake_file go\n" +
                  terminal(R"({"status":"succeeded"})"));
  auto attempt = std::async(std::launch::async, [&] { return run(claim(false)); });
  for (int i = 0; i < 1000; ++i) {
    if (!bridge.pids().empty() && line_types(bridge.pids()[0]).size() == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  sessions.stop_all_sessions();
  bridge.scratch.file("go");
  ASSERT_TRUE(attempt.get());
  EXPECT_EQ(sessions.idle_count(), 0u);
  EXPECT_TRUE(FakeBridgeDir::gone(bridge.pids()[0]));
}

}  // namespace browser_attempt_executor_test
}  // namespace quarn::browser_attempts
