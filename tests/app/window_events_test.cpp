#include "app/window_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_windows.h"
#include "memory_credential_backend.h"
#include "runtime/redacted_log.h"
#include "scratch_dir.h"
#include "supervisor/supervisor.h"

namespace quarn::app {
namespace {

using quarn::testing::FakeWindow;
using quarn::testing::FakeWindowHost;
using Requests = std::vector<std::string>;

class WindowEvents : public ::testing::Test {
 protected:
  // A supervisor over a scratch directory; `terminate` stands for the terminal sessions.
  std::shared_ptr<AppState> make_state(std::function<void()> terminate = {}) {
    supervisor::SupervisorServices services;
    services.executors.terminate_all_background = std::move(terminate);
    auto credentials = std::make_shared<KeychainCredentialStore>(
        std::make_unique<quarn::testing::MemoryCredentialBackend>());
    log = std::make_shared<runtime::RedactedLog>(scratch / "log/runtime.log");
    auto supervisor = supervisor::BridgeSupervisor::new_with_home(
        runtime::ConfigurationStore::in_directory(scratch / "config"), log, credentials,
        scratch.dir("home"), std::string("/opt/quarn/quarn-bridge"), std::move(services));
    EXPECT_TRUE(supervisor.has_value());
    return std::make_shared<AppState>(credentials, nullptr, supervisor.value_or(nullptr), nullptr);
  }

  quarn::testing::ScratchDir scratch;
  std::shared_ptr<runtime::RedactedLog> log;
  FakeWindowHost windows;
};

TEST_F(WindowEvents, ClosingHidesUntilQuittingAndThePairingWindowAlwaysCloses) {
  auto state = make_state();
  auto main = windows.add("main");
  auto widget = windows.add("recorder-widget");
  auto pairing = windows.add("desktop-pairing");

  EXPECT_FALSE(handle_close_requested(*state, windows, "main"));
  EXPECT_FALSE(handle_close_requested(*state, windows, "recorder-widget"));
  EXPECT_EQ(main->requests, Requests{"hide"});
  EXPECT_EQ(widget->requests, Requests{"hide"});

  // No pairing in progress: the window closes and the cancel flag stays clear.
  EXPECT_TRUE(handle_close_requested(*state, windows, "desktop-pairing"));
  EXPECT_FALSE(state->supervisor->pairing_cancelled.is_set());
  // A pairing holds the turn: closing its window cancels it.
  {
    auto turn = state->supervisor->pairing_busy.try_take();
    EXPECT_TRUE(handle_close_requested(*state, windows, "desktop-pairing"));
    EXPECT_TRUE(state->supervisor->pairing_cancelled.is_set());
  }
  EXPECT_TRUE(pairing->requests.empty());
  // A label that only starts like the pairing window's is an ordinary window.
  windows.add("desktop-pairing-2");
  EXPECT_FALSE(handle_close_requested(*state, windows, "desktop-pairing-2"));

  state->quitting = true;
  main->requests.clear();
  EXPECT_TRUE(handle_close_requested(*state, windows, "main"));
  EXPECT_TRUE(handle_close_requested(*state, windows, "recorder-widget"));
  EXPECT_TRUE(main->requests.empty());
}

TEST_F(WindowEvents, ShowMainSendsShowThenFocusAndNeverUnminimises) {
  show_main(windows);  // no main window: nothing to do
  auto main = windows.add("main");
  main->shown = false;  // minimised
  show_main(windows);
  EXPECT_EQ(main->requests, (Requests{"show", "focus"}));
}

TEST_F(WindowEvents, ReopenShowsTheMainWindowOnlyWhenItIsNotVisible) {
  auto main = windows.add("main");
  struct Case {
    std::optional<bool> visible;
    Requests expected;
  };
  for (const auto& c :
       {Case{true, {}}, Case{false, {"show", "focus"}}, Case{std::nullopt, {"show", "focus"}}}) {
    main->shown = c.visible;
    main->requests.clear();
    EXPECT_EQ(main_window_visible(windows), c.visible.value_or(false));
    handle_reopen(windows);
    EXPECT_EQ(main->requests, c.expected) << c.visible.value_or(-1);
  }
}

TEST_F(WindowEvents, ShowMainRecordingsNavigatesOnlyFromAnotherPageOfTheService) {
  const std::string origin(service_origin(Channel::Production));
  struct Case {
    std::optional<std::string> url;
    Requests expected;
  };
  const Case cases[] = {
      {origin + "/x?y#z", {"navigate " + origin + "/meeting-recordings", "show", "focus"}},
      {origin + "/meeting-recordings", {"show", "focus"}},
      {origin + "/meeting-recordings/", {"show", "focus"}},
      {"https://elsewhere.example/x", {"show", "focus"}},
      {std::nullopt, {"show", "focus"}},
  };
  for (const auto& c : cases) {
    FakeWindowHost host;
    auto main = host.add("main");
    main->current_url = c.url;
    show_main_recordings(host, Channel::Production);
    EXPECT_EQ(main->requests, c.expected) << c.url.value_or("(unreadable)");
  }
}

TEST_F(WindowEvents, ExitRequestedPausesThenEndsTheTerminalsOffTheCallingThread) {
  std::vector<std::string> order;
  std::thread::id terminated_on;
  std::shared_ptr<AppState> state;
  state = make_state([&] {
    order.push_back(state->supervisor->is_paused() ? "terminate after pause"
                                                   : "terminate before pause");
    terminated_on = std::this_thread::get_id();
  });
  handle_exit_requested(*state);
  EXPECT_EQ(order, std::vector<std::string>{"terminate after pause"});
  EXPECT_NE(terminated_on, std::this_thread::get_id());
  ASSERT_FALSE(log->recent().empty());
  EXPECT_EQ(log->recent().back().category, "bridge_paused");
}

TEST_F(WindowEvents, AFailedPauseStillEndsTheTerminals) {
  bool terminated = false;
  auto state = make_state([&] { terminated = true; });
  // Another runtime operation holds the slot: the pause fails at once.
  auto busy = state->supervisor->runtime_operation_busy.try_take();
  handle_exit_requested(*state);
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(state->supervisor->is_paused());
}

}  // namespace
}  // namespace quarn::app
