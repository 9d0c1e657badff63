#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "background_fixture.h"
#include "fake_calling_window.h"
#include "loopback_ports.h"
#include "supervisor/supervisor_web_authorization.h"

namespace quarn::supervisor::testing {
namespace {

using quarn::testing::FakeCallingWindow;
using quarn::testing::MemoryCredentialBackend;

constexpr const char* kCookies = "sid=s3cr3t-session; jsc=1";
constexpr const char* kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kAuthorizePath =
    "/api/desktop/devices/5b1f0d6e-2c4a-4e8f-9a3b-7d6c5e4f3a21/authorize";

using quarn::testing::closed_port;

class WebAuthorizationTest : public BackgroundTest {
 protected:
  bool unreachable = false;

  void adjust(SupervisorServices& services) override {
    BackgroundTest::adjust(services);
    if (unreachable) {
      const std::string origin(service_origin(Channel::Development));
      services.http.test_connect_to = {origin.substr(origin.find("//") + 2) +
                                       ":127.0.0.1:" + std::to_string(closed_port())};
    }
  }

  std::shared_ptr<BridgeSupervisor> paired(std::string device = kDeviceId) {
    auto supervisor = make();
    supervisor->configuration.lock()->device_id = std::move(device);
    EXPECT_TRUE(credentials->store_device_token(token()).has_value());
    return supervisor;
  }

  std::string main_page() const {
    return std::string(service_origin(Channel::Development)) + "/workspace/agents";
  }
};

TEST_F(WebAuthorizationTest, DeviceAuthorizationTable) {
  struct Case {
    const char* name;
    bool device;
    bool token;
    bool keychain_fails;
    std::optional<Reply> reply;
    std::optional<std::string_view> error;  // none: authorised
  };
  const std::string ok =
      std::string(R"({"authorized":true,"deviceId":")") + kDeviceId + R"(","extra":{"x":[1]}})";
  const std::string other =
      std::string(R"({"authorized":true,"deviceId":")") + kOtherDeviceId + "\"}";
  const std::string refused =
      std::string(R"({"authorized":false,"deviceId":")") + kDeviceId + "\"}";
  const Case cases[] = {
      {"success", true, true, false, Reply::json(200, ok), std::nullopt},
      {"no device id", false, true, false, std::nullopt, kPairBeforeLocalControls},
      {"no token", true, false, false, std::nullopt, kPairBeforeLocalControls},
      {"keychain failure", true, false, true, std::nullopt, kCredentialStorageUnavailable},
      {"403", true, true, false, Reply::json(403, ok), kLocalControlsNotAuthorized},
      {"302", true, true, false, Reply::redirect("/login"), kLocalControlsNotAuthorized},
      {"authorized false", true, true, false, Reply::json(200, refused),
       kLocalControlsNotAuthorized},
      {"another device", true, true, false, Reply::json(200, other), kLocalControlsNotAuthorized},
      {"wrong type", true, true, false, Reply::json(200, R"({"authorized":"yes","deviceId":"x"})"),
       kLocalAuthorizationInvalid},
      {"missing deviceId", true, true, false, Reply::json(200, R"({"authorized":true})"),
       kLocalAuthorizationInvalid},
      {"not JSON", true, true, false, Reply::json(200, "<html>"), kLocalAuthorizationInvalid},
      {"body cut off", true, true, false, Reply::dropped(), kLocalAuthorizationInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    // A fresh keychain per case: the store caches what it read.
    auto owned = std::make_unique<MemoryCredentialBackend>();
    backend = owned.get();
    credentials = std::make_shared<KeychainCredentialStore>(std::move(owned));
    ASSERT_EQ(credentials->complete_migration_silently(), CredentialResult<bool>(true));
    if (c.token) {
      ASSERT_TRUE(credentials->store_device_token(token()).has_value());
    }
    if (c.keychain_fails) backend->fail(MemoryCredentialBackend::Op::Read);
    auto supervisor = make();
    if (c.device) supervisor->configuration.lock()->device_id = kDeviceId;
    if (c.reply) service.queue("POST", kAuthorizePath, *c.reply);

    auto result = supervisor->authorize_web_controls(SecretBytes::from(kCookies));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), c.reply ? 1u : 0u);
    if (c.reply) {
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].raw_path, kAuthorizePath);
      EXPECT_EQ(sent[0].header("cookie"), kCookies);
      EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
      EXPECT_EQ(sent[0].body, "");
    }
  }
  EXPECT_EQ(kPairBeforeLocalControls, "Pair this computer before using local controls");
  EXPECT_EQ(kCredentialStorageUnavailable, "Connection credential storage is unavailable");
  EXPECT_EQ(kLocalControlsNotAuthorized, "Desktop local controls are not authorized");
  EXPECT_EQ(kLocalAuthorizationInvalid, "Desktop local authorization is invalid");
}

TEST_F(WebAuthorizationTest, EmptyCookieHeaderSendsNothing) {
  auto supervisor = paired();
  EXPECT_EQ(supervisor->authorize_web_controls(SecretBytes()).error(),
            "Quarn Web authentication is unavailable");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(WebAuthorizationTest, UnreachableServiceIsUnavailable) {
  unreachable = true;
  auto supervisor = paired();
  EXPECT_EQ(supervisor->authorize_web_controls(SecretBytes::from(kCookies)).error(),
            "Desktop local authorization is unavailable");
  EXPECT_EQ(supervisor->authorize_harness_session(kSession, SecretBytes::from(kCookies)).error(),
            "Native transcript authorization is unavailable");
}

TEST_F(WebAuthorizationTest, DeviceIdIsOnePathSegment) {
  auto supervisor = paired("dev/1 ?x");
  service.handle("POST", ".*", [](const RecordedRequest&) {
    return Reply::json(200, R"({"authorized":true,"deviceId":"dev/1 ?x"})");
  });
  EXPECT_TRUE(supervisor->authorize_web_controls(SecretBytes::from("a=b")).has_value());
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].raw_path, "/api/desktop/devices/dev%2F1%20%3Fx/authorize");
}

TEST_F(WebAuthorizationTest, PrivilegedCommandGuard) {
  auto supervisor = paired();
  service.on(
      "POST", kAuthorizePath,
      Reply::json(200, std::string(R"({"authorized":true,"deviceId":")") + kDeviceId + "\"}"));

  FakeCallingWindow good(
      "main", main_page(),
      std::vector<FakeCallingWindow::Cookie>{{"sid", "s3cr3t-session"}, {"jsc", "1"}});
  auto header = authorize_privileged_command(good, *supervisor);
  ASSERT_TRUE(header.has_value()) << header.error();
  EXPECT_EQ(header->view(), kCookies);
  EXPECT_EQ(good.cookie_urls(), std::vector<std::string>{main_page()});
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("cookie"), kCookies);

  service.clear_requests();
  struct Case {
    FakeCallingWindow window;
    std::string_view error;
  };
  const Case refused[] = {
      {FakeCallingWindow("recorder", main_page()), trust::kWindowDenied},
      {FakeCallingWindow("main", std::nullopt), trust::kOriginUnavailable},
      {FakeCallingWindow("main", "https://evil.example/workspace/agents"), trust::kOriginDenied},
      {FakeCallingWindow("main", main_page(), std::nullopt), trust::kWebAuthenticationUnavailable},
      {FakeCallingWindow("main", main_page()), trust::kWebAuthenticationUnavailable},
  };
  for (const auto& c : refused) {
    auto result = authorize_privileged_command(c.window, *supervisor);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(WebAuthorizationTest, HarnessSessionTable) {
  auto supervisor = make();
  const std::string path = std::string("/api/harness/sessions/") + kSession;
  const std::string good =
      R"({"session":{"worker_id":"w-1","cwd":"/home/u/web","harness_kind":"claude_code",)"
      R"("harness_session_id":"h-9","title":"x"},"extra":[1,2]})";
  struct Case {
    const char* name;
    std::string id;
    std::string cookies;
    std::optional<Reply> reply;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"extra keys accepted", kSession, kCookies, Reply::json(200, good), std::nullopt},
      {"not a UUID", "abc", kCookies, std::nullopt, kSessionNotAuthorized},
      {"no cookies", kSession, "", std::nullopt, kSessionNotAuthorized},
      {"403", kSession, kCookies, Reply::json(403, good), kSessionNotAuthorized},
      {"401 cut off", kSession, kCookies,
       [] {
         auto r = Reply::dropped();
         r.status = 401;
         return r;
       }(),
       kSessionNotAuthorized},
      {"no cwd", kSession, kCookies,
       Reply::json(
           200, R"({"session":{"worker_id":"w","harness_kind":"codex","harness_session_id":"h"}})"),
       kSessionAuthorizationInvalid},
      {"Codex", kSession, kCookies,
       Reply::json(
           200,
           R"({"session":{"worker_id":"w","cwd":"/","harness_kind":"Codex","harness_session_id":"h"}})"),
       kSessionAuthorizationInvalid},
      {"claude-code", kSession, kCookies,
       Reply::json(
           200,
           R"({"session":{"worker_id":"w","cwd":"/","harness_kind":"claude-code","harness_session_id":"h"}})"),
       kSessionAuthorizationInvalid},
      {"cwd null", kSession, kCookies,
       Reply::json(
           200,
           R"({"session":{"worker_id":"w","cwd":null,"harness_kind":"codex","harness_session_id":"h"}})"),
       kSessionAuthorizationInvalid},
      {"repeated listed key", kSession, kCookies,
       Reply::json(
           200,
           R"({"session":{"worker_id":"w","worker_id":"v","cwd":"/","harness_kind":"codex","harness_session_id":"h"}})"),
       kSessionAuthorizationInvalid},
      {"trailing text", kSession, kCookies, Reply::json(200, good + "x"),
       kSessionAuthorizationInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    if (c.reply) service.queue("GET", path, *c.reply);
    auto result = supervisor->authorize_harness_session(c.id, SecretBytes::from(c.cookies));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, (AuthorizedHarnessSession{"w-1", "/home/u/web",
                                                   runtime::HarnessKind::ClaudeCode, "h-9"}));
    }
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), c.reply ? 1u : 0u);
    if (c.reply) {
      EXPECT_EQ(sent[0].header("cookie"), kCookies);
      EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
      EXPECT_EQ(sent[0].body, "");
    }
  }
  EXPECT_EQ(kSessionNotAuthorized, "Native transcript session is not authorized");
  EXPECT_EQ(kSessionAuthorizationInvalid, "Native transcript authorization is invalid");
}

TEST_F(WebAuthorizationTest, BracedSessionIdIsSentEncoded) {
  auto supervisor = make();
  const std::string braced = std::string("{") + kSession + "}";
  service.handle("GET", "/api/harness/sessions/.*", [](const RecordedRequest&) {
    return Reply::json(200, R"({"session":{"worker_id":"w","cwd":"/__quarn_runtime_global__",)"
                            R"("harness_kind":"custom","harness_session_id":"h"}})");
  });
  auto result = supervisor->authorize_harness_session(braced, SecretBytes::from(kCookies));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->harness_kind, runtime::HarnessKind::Custom);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].raw_path,
            std::string("/api/harness/sessions/%7B") + kSession + "%7D");
}

}  // namespace
}  // namespace quarn::supervisor::testing
