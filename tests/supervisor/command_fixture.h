// A paired supervisor for the main window's commands: the fake service authorises this device
// for the page, the main window's page is on the service origin, dialogs answer from a script.
// Commands run on the test thread in real time; the supervisor keeps its own task runner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "background_fixture.h"
#include "fake_calling_window.h"
#include "scripted_dialogs.h"

namespace quarn::supervisor::testing {

class CommandTest : public BackgroundTest {
 public:  // scenario tables reach into the fixture
  using BackgroundTest::scratch;
  using BackgroundTest::service;

  quarn::testing::ScriptedDialogs dialogs;
  std::shared_ptr<BridgeSupervisor> supervisor;
  quarn::testing::FakeCallingWindow main_window{
      "main", std::string(service_origin(Channel::Development)) + "/workspace/agents",
      std::vector<quarn::testing::FakeCallingWindow::Cookie>{{"sid", "session"}}};
  quarn::testing::FakeCallingWindow other_window{"recorder", main_window.current_url()};
  const trust::CallingWindow* window = &main_window;

  static std::string authorize_path() {
    return std::string("/api/desktop/devices/") + kDeviceId + "/authorize";
  }

 protected:
  void SetUp() override {
    service.on(
        "POST", authorize_path(),
        Reply::json(200, std::string(R"({"authorized":true,"deviceId":")") + kDeviceId + "\"}"));
    supervisor = make();
    ASSERT_TRUE(supervisor);
    supervisor->configuration.lock()->device_id = kDeviceId;
    ASSERT_TRUE(credentials->store_device_token(token()).has_value());
    dialogs.answer_by_default(true);
  }

  void adjust(SupervisorServices& services) override {
    BackgroundTest::adjust(services);
    services.sleeper = &system_sleeper();
    services.tasks = nullptr;
  }
};

}  // namespace quarn::supervisor::testing
