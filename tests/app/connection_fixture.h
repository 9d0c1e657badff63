// A paired (or unpaired) computer as the local-connection commands meet it: the supervisor with
// tests/support/fake_bridge as its sidecar, the fake service on the development origin (device
// heartbeat, presence key, authorisation of the page's controls), an in-memory keychain and
// presence key, the application state and the dispatcher with the application's own guards
// and bodies. Background tasks run on real threads and are stopped before the sidecars.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/ipc/ipc_commands.h"
#include "app/ipc/ipc_dispatcher.h"
#include "app/ipc/local_connection.h"
#include "loopback_ports.h"
#include "fake_calling_window.h"
#include "service/fake_pairing.h"
#include "service/fake_presence.h"
#include "service/fake_service.h"
#include "fake_windows.h"
#include "presence_gates.h"
#include "sidecar_fixture.h"
#include "trust/presence.h"

namespace quarn::app::testing {

using quarn::testing::FakeCallingWindow;
using quarn::testing::FakeService;
using quarn::testing::MemoryCredentialBackend;
using quarn::testing::RecordedRequest;
using quarn::testing::Reply;
using runtime::HarnessKind;
using supervisor::testing::eventually;

inline constexpr const char* kPairedDevice = "6f1c2a4e-8d7b-4c3a-9e5f-1a2b3c4d5e6f";
inline constexpr const char* kNewDevice = "0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a";
inline constexpr const char* kHeartbeatPath = "/api/desktop/devices/heartbeat";
inline constexpr const char* kPresenceKeyPath = "/api/desktop/local/presence-key";
inline constexpr const char* kAppVersion = "0.3.4";

using quarn::testing::closed_port;

inline std::string authorize_path(const std::string& device = kPairedDevice) {
  return "/api/desktop/devices/" + device + "/authorize";
}

class ConnectionTest : public supervisor::testing::SidecarTest {
 protected:
  FakeService fake;
  quarn::testing::FakePresence presence_service{fake, kPairedDevice};
  std::shared_ptr<ThreadTaskRunner> tasks = std::make_shared<ThreadTaskRunner>();
  MemoryCredentialBackend* backend = nullptr;
  std::shared_ptr<MemoryCredentialBackend> presence_secrets =
      std::make_shared<MemoryCredentialBackend>();
  std::shared_ptr<trust::PresenceKeyStore> presence = std::make_shared<trust::PresenceKeyStore>(
      presence_secrets, std::make_shared<quarn::testing::ScriptedPresenceGate>());
  const std::string origin = std::string(service_origin(Channel::Development));
  std::shared_ptr<FakeCallingWindow> window = std::make_shared<FakeCallingWindow>(
      "main", origin + "/workspace/agents",
      std::vector<FakeCallingWindow::Cookie>{{"sid", "session-cookie"}});
  std::shared_ptr<AppState> app_state;
  // The service cannot be reached (set before the supervisor is made).
  bool unreachable = false;
  // Runs on the service's thread as each heartbeat arrives.
  std::function<void()> on_heartbeat;

  // The pairing window among the application's windows, approved on the development origin.
  quarn::testing::FakePairing pairing{fake, origin};
  quarn::testing::FakeWindowHost windows;
  quarn::testing::QueuedMainThread main_thread;
  std::atomic<int> browser_opens{0};
  ConnectionContext connection() {
    PairingWindow::Options options;
    options.channel = Channel::Development;
    options.browser = [this](std::string_view, std::string_view) {
      ++browser_opens;
      return true;
    };
    return ConnectionContext{app, windows, main_thread, kAppVersion, std::move(options)};
  }

  ConnectionTest() {
    windows.add("main");
    pairing.set_device_id(kNewDevice);
    auto owned = std::make_unique<MemoryCredentialBackend>();
    backend = owned.get();
    credentials = std::make_shared<KeychainCredentialStore>(std::move(owned));
    EXPECT_EQ(credentials->complete_migration_silently(), CredentialResult<bool>(true));
    fake.handle("POST", kHeartbeatPath, [this](const RecordedRequest&) {
      if (on_heartbeat) on_heartbeat();
      const auto device = supervisor ? supervisor->device_id() : std::nullopt;
      return Reply::json(200, R"({"device":{"id":")" + device.value_or("") + R"("}})");
    });
    fake.on("POST", authorize_path(),
            Reply::json(200,
                        std::string(R"({"authorized":true,"deviceId":")") + kPairedDevice + "\"}"));
  }

  void adjust(supervisor::SupervisorServices& services) override {
    SidecarTest::adjust(services);
    const std::string authority = origin.substr(origin.find("//") + 2);
    services.channel = Channel::Development;
    services.http.test_connect_to = {
        authority + ":127.0.0.1:" + std::to_string(unreachable ? closed_port() : fake.port())};
    services.tasks = tasks;
    // Waits between service retries pass at once.
    if (unreachable) services.sleeper = &time;
    // The heartbeat's follow-up work is not what these tests look at.
    services.heartbeat_work.refresh_providers = [](auto&, const auto&, auto) {};
    services.heartbeat_work.local_claim_pass = [](auto&, const auto&, const auto&, auto) {};
  }

  void TearDown() override {
    tasks->shutdown();
    app_state = nullptr;
    SidecarTest::TearDown();
  }

  // Running sidecars that stay up; their supervisor and the application state over it.
  void pair_running(const std::vector<HarnessKind>& kinds) {
    scenario("sleep 30000\n");
    std::vector<runtime::WorkerConfiguration> workers;
    for (HarnessKind kind : kinds) workers.push_back(configured(kind));
    pair(workers);
    make_state();
  }
  void make_state() {
    if (!supervisor) supervisor = make();
    app_state = std::make_shared<AppState>(credentials, presence, supervisor, nullptr);
  }

  // Time for anything that should not happen to show.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

  std::size_t requests(const std::string& method, const std::string& path) const {
    return fake.requests(method, path).size();
  }

  // The dispatcher of the application, answering one call at a time.
  std::unique_ptr<CommandDispatcher> dispatcher() {
    CommandDispatcher::Parts parts;
    parts.bodies = application_command_bodies(services_slot, Channel::Development);
    parts.guards = std::make_shared<ApplicationGuards>(Channel::Development);
    parts.managed.app_state = [this] { return app_state; };
    parts.app = app;
    parts.tasks = tasks;
    return std::make_unique<CommandDispatcher>(std::move(parts));
  }
  CommandOutcome call(CommandDispatcher& commands, const std::string& name,
                      json::Value arguments = json::Value::object(),
                      std::shared_ptr<FakeCallingWindow> from = nullptr) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto answer = promise->get_future();
    Invocation invocation;
    invocation.command = name;
    invocation.arguments = std::move(arguments);
    invocation.window = from ? from : window;
    invocation.reply = CommandReply(
        name, [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
    EXPECT_TRUE(commands.handle_invoke(invocation));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return std::unexpected(std::string("no answer"));
    }
    return answer.get();
  }

  std::shared_ptr<CommandServicesSlot> services_slot = [this] {
    auto slot = std::make_shared<CommandServicesSlot>();
    CommandServices services;
    services.app_version = kAppVersion;
    services.windows = &windows;
    services.main = &main_thread;
    slot->set(std::move(services));
    return slot;
  }();
};

inline CommandOutcome null_reply() { return json::Value(nullptr); }
inline CommandOutcome error_reply(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace quarn::app::testing
