// The pairing window on a real X display with a window manager (run by
// tests/support/display/display_session.sh), against the fake service's pairing endpoints. The build
// channel's origin is the fake's (the test hook of service_origin), so the approval page loads
// from it in a real web view.
#include <gmock/gmock.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/app_state.h"
#include "app/ipc/local_connection.h"
#include "app/pairing_window.h"
#include "app/window_events.h"
#include "display_test_main.h"
#include "fake_calling_window.h"
#include "service/fake_pairing.h"
#include "service/fake_service.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_main_thread.h"
#include "platform/gtk/webkit_host.h"
#include "supervisor_fixture.h"
#include "display/x11_test_display.h"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;
using platform::testing::pump_for;
using platform::testing::pump_until;
using quarn::testing::FakePairing;
using quarn::testing::FakeService;
using quarn::testing::Reply;
using quarn::testing::X11TestDisplay;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// One service for the whole run: the origin hook is read once per process.
FakeService* service = nullptr;
FakePairing* pairing_endpoints = nullptr;

// Runs `work` on a thread of its own while the UI thread keeps turning.
template <class F>
auto off_ui(F work) {
  auto result = std::async(std::launch::async, std::move(work));
  EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
  return result.get();
}

// The approval page: four bands, each trying to leave it in another way.
std::string approval_page() {
  const std::string other_origin = "http://localhost:" + std::to_string(service->port());
  return "<!doctype html><html><head><title>Approve</title><style>"
         "body{margin:0;font:20px sans-serif} .band{display:block;height:100px;border:0;"
         "width:100%;text-align:left;font:20px sans-serif}</style></head><body>"
         "<a class=band style='background:#f6c8c8' href='" +
         other_origin +
         "/elsewhere'>Another origin</a>"
         "<a class=band style='background:#c8f6c8' target=_blank href='/desktop/pair/new'>"
         "A new window</a>"
         "<button class=band style='background:#c8c8f6' "
         "onclick=\"window.open('/desktop/pair/popup')\">window.open</button>"
         "<a class=band style='background:#f6f6c8' href='/redirect-away'>A redirect away</a>"
         "<p>Approve pairing this computer</p></body></html>";
}

class PairingOnDisplay : public supervisor::testing::SupervisorTest {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    ASSERT_TRUE(x.ok());
    service->clear_requests();
    pairing_endpoints->set_pending_rounds(1000);
    service->on(
        "GET", "/workspace/agents",
        Reply{200, "<!doctype html><body style='background:#dfe9f3'>Agents</body>", "text/html"});
    service->on("GET", "/desktop/pair", Reply{200, approval_page(), "text/html"});
    service->on(
        "GET", "/redirect-away",
        Reply::redirect("http://localhost:" + std::to_string(service->port()) + "/after-redirect"));

    s = make();
    ASSERT_TRUE(s);
    platform::WindowEvents events;
    state = std::make_unique<AppState>(credentials, nullptr, s, nullptr);
    events.close_requested = [this](const std::string& label) {
      return handle_close_requested(*state, *host, label);
    };
    host =
        platform::WebKitWindowHost::open(ui, scratch / "data", scratch / "cache", std::move(events))
            .value();
    WindowOptions main;
    main.label = "main";
    main.title = "Quarn Desktop";
    main.url = service->url("/workspace/agents");
    main.width = 900;
    main.height = 700;
    ASSERT_TRUE(host->create(main));
    ASSERT_TRUE(
        pump_until([&] { return (main_client = x.client_titled("Quarn Desktop")).has_value(); }));
  }

  void TearDown() override {
    tasks->shutdown();
    if (runner.joinable()) {
      s->pairing_cancelled.set();
      pump_until([&] { return done.load(); });
      runner.join();
    }
    host.reset();
    platform::GtkMainThread::drain();
  }

  void adjust(supervisor::SupervisorServices& services) override {
    services.channel = build_channel();
    services.sleeper = &system_sleeper();
    services.tasks = tasks;
  }

  PairingWindow::Options window_options() {
    return PairingWindow::Options{
        .channel = build_channel(),
        .browser =
            [this](std::string_view, std::string_view) {
              ++browser_starts;
              return true;
            },
    };
  }

  // Starts a pairing with the window as its opener, on a thread of its own, and waits until
  // the window shows the approval page.
  void start_pairing() {
    auto turn = take_pairing_turn(*host, *s);
    ASSERT_TRUE(turn);
    const std::size_t before = pairing_endpoints->pairings().size();
    runner = std::thread([this, turn = std::move(*turn)]() mutable {
      result = pair_in_window(*s, std::move(turn), PairingRun{*host, ui, "main", window_options()},
                              "0.3.4", "desktop/1");
      done = true;
    });
    ASSERT_TRUE(pump_until([&] { return pairing_endpoints->pairings().size() > before; }));
    approval = service->url("/desktop/pair?pairing_id=" + pairing_endpoints->pairings().back().id);
    ASSERT_TRUE(pump_until([&] {
      auto window = host->window(kPairingWindowLabel);
      return window && window->url() == approval;
    }));
    ASSERT_TRUE(
        pump_until([&] { return (pairing_client = x.client_titled("Quarn")).has_value(); }));
  }

  std::expected<void, trust::PairingError> finish() {
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    runner.join();
    return result;
  }

  std::optional<std::string> pairing_url() {
    auto window = host->window(kPairingWindowLabel);
    return window ? window->url() : std::nullopt;
  }

  std::shared_ptr<ThreadTaskRunner> tasks = std::make_shared<ThreadTaskRunner>();
  X11TestDisplay x;
  platform::GtkMainThread ui;
  std::shared_ptr<supervisor::BridgeSupervisor> s;
  std::unique_ptr<AppState> state;
  std::unique_ptr<platform::WebKitWindowHost> host;
  std::optional<X11TestDisplay::Client> main_client, pairing_client;
  std::string approval;
  std::atomic<int> browser_starts{0};
  std::thread runner;
  std::atomic<bool> done{false};
  std::expected<void, trust::PairingError> result;
};

TEST_F(PairingOnDisplay, WindowStaysOnTheApprovalPageUntilClosed) {
  ASSERT_NO_FATAL_FAILURE(start_pairing());
  const unsigned long window = pairing_client->window;
  EXPECT_TRUE(pump_until([&] {
    return x.size(window) == std::pair{480, 640};
  })) << x.size(window).first
      << "x" << x.size(window).second;
  EXPECT_EQ(x.transient_for(window), main_client->window);
  EXPECT_THAT(host->labels(), ElementsAre("desktop-pairing", "main"));
  pump_for(700ms);  // let the page paint
  x.screenshot("pairing-window");

  // Each band in turn, clicked as a user would; the page stays and no window opens.
  const auto [left, top] = x.position(window);
  const std::size_t clients = x.clients().size();
  for (int band = 0; band < 4; ++band) {
    x.click(left + 240, top + 50 + 100 * band);
    pump_for(1500ms);
    EXPECT_EQ(pairing_url(), approval) << "band " << band;
    EXPECT_EQ(x.clients().size(), clients) << "band " << band;
    EXPECT_THAT(host->labels(), ElementsAre("desktop-pairing", "main"));
  }
  EXPECT_FALSE(service->requests("GET", "/redirect-away").empty()) << "the redirect was reached";
  for (const char* path :
       {"/elsewhere", "/after-redirect", "/desktop/pair/new", "/desktop/pair/popup"}) {
    EXPECT_TRUE(service->requests("GET", path).empty()) << path;
  }
  x.screenshot("pairing-window-after-clicks");

  // Closed through the window manager: the pairing ends as cancelled.
  const auto asked = std::chrono::steady_clock::now();
  x.request_close(window);
  EXPECT_EQ(finish(), std::unexpected(trust::PairingError::Canceled));
  std::printf("pairing ended %lld ms after the close request\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  EXPECT_EQ(host->window(kPairingWindowLabel), nullptr);
  EXPECT_FALSE(s->pairing_busy.is_set());
  EXPECT_EQ(browser_starts, 0);
  EXPECT_EQ(s->device_id(), std::nullopt);
}

TEST_F(PairingOnDisplay, SecondPairingBringsTheFirstForwardAndTheFirstGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_pairing());
  const unsigned long window = pairing_client->window;
  x.minimize(window);
  auto minimised = [&] {
    return std::ranges::count(x.window_state(window), std::string("_NET_WM_STATE_HIDDEN")) > 0;
  };
  ASSERT_TRUE(pump_until(minimised));

  EXPECT_EQ(take_pairing_turn(*host, *s), std::unexpected(std::string("desktop_pairing_waiting")));
  EXPECT_TRUE(pump_until([&] { return !minimised() && x.active_window() == window; }));
  EXPECT_TRUE(s->pairing_busy.is_set());
  EXPECT_FALSE(done.load());

  // The user approves: the first pairing completes, its window goes, the turn is free.
  pairing_endpoints->set_pending_rounds(0);
  EXPECT_TRUE(finish());
  EXPECT_TRUE(s->device_id().has_value());
  EXPECT_EQ(host->window(kPairingWindowLabel), nullptr);
  EXPECT_TRUE(take_pairing_turn(*host, *s));
  EXPECT_EQ(browser_starts, 0);
}

TEST_F(PairingOnDisplay, DestroyingDoesNotCancelAndAClosedWindowWithoutATurnCancelsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_pairing());
  destroy_pairing_window(*host, ui);
  EXPECT_TRUE(pump_until([&] { return host->window(kPairingWindowLabel) == nullptr; }));
  pump_for(500ms);
  EXPECT_FALSE(s->pairing_cancelled.is_set());
  EXPECT_FALSE(done.load()) << "the pairing goes on";
  s->pairing_cancelled.set();
  EXPECT_EQ(finish(), std::unexpected(trust::PairingError::Canceled));

  // A pairing window while no pairing holds the turn: its close cancels nothing.
  s->pairing_cancelled.clear();
  PairingWindow window(*host, ui, "main", window_options());
  const std::string page =
      service->url("/desktop/pair?pairing_id=" + pairing_endpoints->pairings().back().id);
  ASSERT_TRUE(off_ui([&] { return window.open(page, pairing_endpoints->pairings().back().id); }));
  ASSERT_TRUE(pump_until([&] { return (pairing_client = x.client_titled("Quarn")).has_value(); }));
  x.request_close(pairing_client->window);
  EXPECT_TRUE(pump_until([&] { return host->window(kPairingWindowLabel) == nullptr; }));
  EXPECT_FALSE(s->pairing_cancelled.is_set());
}

TEST_F(PairingOnDisplay, NewPairingReplacesTheWindowOfAnEarlierOne) {
  const std::string first_id = "0b6f1d3a-2c4e-4f5a-8b7c-9d0e1f2a3b4c";
  const std::string second_id = "7e8d9c0b-1a2f-4e3d-9c4b-5a6f7e8d9c0a";
  PairingWindow first(*host, ui, "main", window_options());
  ASSERT_TRUE(off_ui(
      [&] { return first.open(service->url("/desktop/pair?pairing_id=" + first_id), first_id); }));
  ASSERT_TRUE(pump_until([&] { return x.client_titled("Quarn").has_value(); }));
  auto old_window = host->window(kPairingWindowLabel);

  PairingWindow second(*host, ui, "main", window_options());
  const std::string page = service->url("/desktop/pair?pairing_id=" + second_id);
  ASSERT_TRUE(off_ui([&] { return second.open(page, second_id); }));
  EXPECT_TRUE(second.opened());
  EXPECT_EQ(old_window->url(), std::nullopt) << "the old window is gone";
  EXPECT_NE(host->window(kPairingWindowLabel), old_window);
  EXPECT_TRUE(pump_until([&] { return pairing_url() == page; }));
  pump_for(300ms);
  int listed = 0;
  for (const auto& client : x.clients()) listed += client.title == "Quarn";
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(browser_starts, 0);
  second.remove();
  EXPECT_EQ(host->window(kPairingWindowLabel), nullptr);
}

// The application as the connection commands reach it: the real dialogs.
class DialogApp final : public supervisor::ApplicationHandle {
 public:
  explicit DialogApp(std::shared_ptr<trust::MessageDialogs> dialogs)
      : dialogs_(std::move(dialogs)) {}
  trust::MessageDialogs& dialogs() override { return *dialogs_; }

 private:
  std::shared_ptr<trust::MessageDialogs> dialogs_;
};

TEST_F(PairingOnDisplay, EnableShowsTheApprovalPageThenActivatesTheRuntime) {
  const std::string device = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
  pairing_endpoints->set_device_id(device);
  service->on("POST", "/api/desktop/devices/heartbeat",
              Reply::json(200, R"({"device":{"id":")" + device + R"("}})"));
  quarn::testing::FakeCallingWindow page("main", service->url("/workspace/agents"));
  const ConnectionContext context{nullptr, *host, ui, "0.3.4", window_options()};
  const std::size_t before = pairing_endpoints->pairings().size();
  auto answer = std::async(std::launch::async,
                           [&] { return enable_local_connection(page, context, *state); });

  ASSERT_TRUE(pump_until([&] { return pairing_endpoints->pairings().size() > before; }));
  const std::string approval_page =
      service->url("/desktop/pair?pairing_id=" + pairing_endpoints->pairings().back().id);
  ASSERT_TRUE(pump_until([&] { return pairing_url() == approval_page; }));
  ASSERT_TRUE(pump_until([&] { return x.client_titled("Quarn").has_value(); }));
  pump_for(500ms);
  x.screenshot("enable-approval-page");
  pairing_endpoints->set_pending_rounds(0);  // the user approves

  ASSERT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), json::Value(nullptr));
  EXPECT_EQ(host->window(kPairingWindowLabel), nullptr);
  EXPECT_EQ(store().load()->device_id, device);
  EXPECT_TRUE(state->activation.initialized());
  EXPECT_TRUE(pump_until(
      [&] { return !service->requests("POST", "/api/desktop/devices/heartbeat").empty(); }));
  EXPECT_TRUE(pump_until([&] { return !x.client_titled("Quarn").has_value(); }));
  EXPECT_EQ(browser_starts, 0);
}

TEST_F(PairingOnDisplay, TheRepairAsksOnTheMainWindowAndEscapeCancels) {
  auto dialogs = platform::GtkMessageDialogs::create();
  dialogs->set_parent_lookup([&](const std::string& label) { return host->native_window(label); });
  quarn::testing::FakeCallingWindow page("main", service->url("/workspace/agents"));
  const ConnectionContext context{std::make_shared<DialogApp>(dialogs), *host, ui, "0.3.4",
                                  window_options()};
  auto answer = std::async(std::launch::async, [&] {
    return repair_local_connection(page, context, *state, std::nullopt);
  });

  std::optional<X11TestDisplay::Client> dialog;
  ASSERT_TRUE(
      pump_until([&] { return (dialog = x.client_titled("Local connection")).has_value(); }));
  EXPECT_EQ(x.transient_for(dialog->window), main_client->window);
  EXPECT_TRUE(pump_until([&] { return x.active_window() == dialog->window; }));
  pump_for(300ms);
  x.screenshot("repair-dialog");
  x.key("Escape");
  ASSERT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), std::unexpected(std::string("Local connection recovery was canceled")));
  EXPECT_FALSE(s->pairing_busy.is_set());
  EXPECT_TRUE(service->requests("DELETE", "/api/desktop/devices/").empty());
  dialogs->close_all();
}

}  // namespace
}  // namespace quarn::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quarn::testing::FakeService fake;
  quarn::testing::FakePairing pairing(fake);
  quarn::app::service = &fake;
  quarn::app::pairing_endpoints = &pairing;
  ::setenv("QUARN_TEST_SERVICE_ORIGIN", fake.origin().c_str(), 1);
  return RUN_ALL_TESTS();
}
