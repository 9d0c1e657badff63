// The shell's command path on a real display: the service page the fake serves on the channel's
// origin calls `quarnDesktop.invoke`, the access query and the dispatcher answer, and the page
// posts what it got back to the fake. The origin hook of test builds is read once per process,
// so this binary sets it before anything asks for the origin.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../platform/display_test_main.h"
#include "app/app_state.h"
#include "app/shell.h"
#include "service/fake_service.h"
#include "memory_credential_backend.h"
#include "runtime/configuration_store.h"
#include "runtime/redacted_log.h"
#include "scratch_dir.h"
#include "supervisor/supervisor.h"
#include "display/x11_test_display.h"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeService;
using quarn::testing::Reply;

using platform::testing::pump_until;

constexpr const char* kDeviceId = "8f1c2b7e-6d2a-4c8e-9a41-2f0b6c1d9e55";

// The page: `call` invokes a command and posts {ok: value} or {err: text} to /report/<tag>.
constexpr const char* kPage = R"(<!doctype html><title>Quarn agents</title>
<body style="font:24px sans-serif"><h1>Quarn agents workspace</h1><pre id="out"></pre><script>
document.cookie = "sid=page-session; path=/";
window.call = function (tag, name, args) {
  return quarnDesktop.invoke(name, args).then((v) => ({ok: v}), (e) => ({err: e})).then((r) => {
    document.getElementById("out").textContent = JSON.stringify(r, null, 1);
    return fetch("/report/" + tag, {method: "POST", body: JSON.stringify(r)});
  });
};
</script>)";

class IpcBridgeOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new FakeService();
    ::setenv("QUARN_TEST_SERVICE_ORIGIN", service->origin().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
      GTEST_SKIP() << "no X display: this test runs through tests/support/display/display_session.sh";
    }
    ASSERT_TRUE(x.ok());
    service->clear_requests();
    Reply page = Reply::json(200, kPage);
    page.content_type = "text/html";
    service->on("GET", "/workspace/agents", page);
    service->on("GET", "/other", page);
    service->handle("POST", "/report/.*", [](const auto&) { return Reply::json(204, ""); });
    auto context = AppContext::create(build_channel());
    ASSERT_TRUE(context.has_value()) << context.error();
    ShellPaths paths{dir / "data", dir / "cache", dir / "config", "/usr/bin/quarn-desktop"};
    auto built = Shell::build(std::move(*context), paths, nullptr);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell = std::move(*built);
  }

  void TearDown() override {
    shell.reset();
    supervisor.reset();
  }

  // The state setup would publish: a supervisor over a scratch configuration.
  void publish_state() {
    supervisor::SupervisorServices services{.channel = build_channel()};
    auto made = supervisor::BridgeSupervisor::new_with_home(
        runtime::ConfigurationStore::in_directory(dir / "state"), log, credentials, dir.dir("home"),
        std::string("/nonexistent/quarn-bridge"), std::move(services));
    ASSERT_TRUE(made.has_value()) << made.error();
    supervisor = *made;
    shell->set_app_state(std::make_shared<AppState>(credentials, nullptr, supervisor, nullptr));
  }

  std::shared_ptr<Window> open(const std::string& label, const std::string& path) {
    std::shared_ptr<Window> window;
    if (label == "main") {
      window = shell->create_main_window();
      if (path != "/workspace/agents") window->navigate(service->url(path));
    } else {
      window = shell->windows().create({.label = label, .title = label, .url = service->url(path)});
    }
    EXPECT_TRUE(pump_until([&] { return window->url() == service->url(path); }));
    return window;
  }

  // Runs `call(tag, name, args)` in the page and returns what it reported. A page counts as
  // open once committed, which may be before its script has defined `call`: the call waits for it.
  json::Value call(Window& window, const std::string& name, const std::string& args = "{}") {
    const std::string tag = std::to_string(++calls);
    window.run_script(
        "(function go() { if (typeof window.call !== 'function') return setTimeout(go, 20); "
        "call('" +
        tag + "', " + json::Value(name).dump() + ", " + args + "); })()");
    std::optional<std::string> body;
    EXPECT_TRUE(pump_until([&] {
      auto got = service->requests("POST", "/report/" + tag);
      if (!got.empty()) body = got.front().body;
      return body.has_value();
    })) << name;
    auto parsed = json::parse_strict(body.value_or("null"));
    return parsed.value_or(json::Value());
  }

  static json::Value error(std::string text) { return json::Value{{"err", std::move(text)}}; }

  static inline FakeService* service = nullptr;
  quarn::testing::X11TestDisplay x;
  quarn::testing::ScratchDir dir;
  std::shared_ptr<CredentialStore> credentials = std::make_shared<KeychainCredentialStore>(
      std::make_unique<quarn::testing::MemoryCredentialBackend>());
  std::shared_ptr<runtime::RedactedLog> log =
      std::make_shared<runtime::RedactedLog>(dir / "logs/runtime.log");
  std::shared_ptr<supervisor::BridgeSupervisor> supervisor;
  std::unique_ptr<Shell> shell;
  int calls = 0;
};

TEST_F(IpcBridgeOnDisplay, TheServicePageReadsTheUnpairedStatus) {
  auto main = open("main", "/workspace/agents");
  EXPECT_EQ(call(*main, "get_runtime_status"),
            error("state not managed for field `state` on command `get_runtime_status`. You must "
                  "call `.manage()` before using this command"));
  publish_state();
  auto status = call(*main, "get_runtime_status");
  ASSERT_TRUE(status.contains("ok")) << status;
  const json::Value& body = status["ok"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "appVersion", "protocolVersion", "bridgeState", "runtimeActive", "paired",
                "deviceId", "autostartState", "updateState", "targetOrigin", "configuredWorkers",
                "workers", "configuredMcpServers", "mcpServers", "localProjects", "browser",
                "computer", "probeIntervalSeconds", "offlineAfterSeconds"}));
  EXPECT_EQ(body["deviceId"], nullptr);
  EXPECT_EQ(body["paired"], false);
  EXPECT_EQ(body["bridgeState"], "not_configured");
  EXPECT_EQ(body["updateState"], "checking");
  EXPECT_EQ(body["runtimeActive"], false);
  EXPECT_EQ(body["targetOrigin"], service->origin());
  // A byte body is no argument to a command that takes none: it runs.
  EXPECT_TRUE(call(*main, "get_runtime_status", "new Uint8Array([1, 2, 3])").contains("ok"));
  platform::testing::pump_for(800ms);  // let the page paint what it got
  x.screenshot("ipc-bridge-status");
}

TEST_F(IpcBridgeOnDisplay, CallsOutsideTheGrantReachNoCommand) {
  publish_state();
  auto main = open("main", "/workspace/agents");
  for (std::string name : {"get_runtime_statuss", "Get_runtime_status", ""}) {
    EXPECT_EQ(call(*main, name), error("Command " + name + " not found"));
  }
  EXPECT_EQ(call(*main, "recorder_widget_state"),
            error("Command recorder_widget_state not allowed by ACL"));
  EXPECT_EQ(call(*main, "recording_stop", R"({"request": {"bindingId": "b"}})"),
            error("Command recording_stop is not available in this build"));
  EXPECT_EQ(call(*main, "recording_stop"),
            error("invalid args `request` for command `recording_stop`: command recording_stop "
                  "missing required key request"));

  auto pairing = open("desktop-pairing", "/workspace/agents");
  EXPECT_EQ(call(*pairing, "get_runtime_status"),
            error("Command get_runtime_status not allowed by ACL"));

  // The same page on another port of the same host.
  FakeService elsewhere;
  Reply page = Reply::json(200, kPage);
  page.content_type = "text/html";
  elsewhere.on("GET", "/workspace/agents", page);
  elsewhere.handle("POST", "/report/.*", [](const auto&) { return Reply::json(204, ""); });
  main->navigate(elsewhere.url("/workspace/agents"));
  ASSERT_TRUE(pump_until([&] { return main->url() == elsewhere.url("/workspace/agents"); }));
  const std::string tag = std::to_string(++calls);
  main->run_script("call('" + tag + "', 'get_runtime_status', {})");
  ASSERT_TRUE(pump_until([&] { return !elsewhere.requests("POST", "/report/" + tag).empty(); }));
  EXPECT_EQ(elsewhere.requests("POST", "/report/" + tag).front().body,
            R"({"err":"Command get_runtime_status not allowed by ACL"})");
}

TEST_F(IpcBridgeOnDisplay, PrivateBrowserCancelAsksTheServiceNothing) {
  publish_state();
  supervisor->configuration.lock()->device_id = kDeviceId;
  ASSERT_TRUE(credentials->store_device_token(SecretBytes::from("device-token")).has_value());
  const std::string authorize = std::string("/api/desktop/devices/") + kDeviceId + "/authorize";
  service->on(
      "POST", authorize,
      Reply::json(200, std::string(R"({"authorized":true,"deviceId":")") + kDeviceId + "\"}"));
  auto main = open("main", "/workspace/agents");

  auto cancel = call(*main, "private_browser_control", R"({"request": {"command": "cancel"}})");
  EXPECT_TRUE(service->requests("POST", authorize).empty()) << cancel;
  auto status = call(*main, "private_browser_control", R"({"request": {"command": "status"}})");
  auto asked = service->requests("POST", authorize);
  ASSERT_EQ(asked.size(), 1u) << status;
  EXPECT_EQ(asked.front().header("cookie"), "sid=page-session");
}

}  // namespace
}  // namespace quarn::app
