// The shell on a real X display with a window manager (run by tests/support/display/display_session.sh).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/embedded_config.h"
#include "app/shell.h"
#include "desktop_process.h"
#include "display_test_main.h"
#include "service/fake_service.h"
#include "platform/gtk/webkit_widget_window.h"
#include "scratch_dir.h"
#include "supervisor/supervisor.h"
#include "display/computer_test_app.h"
#include "display/x11_test_display.h"
#include "platform/x11/x11_windows.h"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;
using quarn::testing::X11TestDisplay;

using quarn::platform::testing::pump_for;
using quarn::platform::testing::pump_until;

class ShellOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    ASSERT_TRUE(x.ok());
    service.on("GET", "/workspace/agents",
               quarn::testing::Reply{
                   200,
                   "<!doctype html><html><head><title>Agents</title></head>"
                   "<body style='background:#dfe9f3;font:32px sans-serif'><h1>Quarn agents "
                   "workspace</h1><p>Served by the fake service.</p></body></html>",
                   "text/html"});
  }

  // A development context whose main window loads the fake service's page.
  std::unique_ptr<Shell> make_shell() {
    const auto texts = *embedded::channel_texts(Channel::Development);
    std::string document(texts.document);
    const std::string url = std::string(service_origin(Channel::Development)) + "/workspace/agents";
    document.replace(document.find(url), url.size(), service.url("/workspace/agents"));
    auto context =
        AppContext::create_from({Channel::Development, document, texts.capabilities, texts.acl,
                                 texts.authority, embedded::icon_png(), embedded::offline_page()});
    EXPECT_TRUE(context.has_value());
    ShellPaths paths{(dir.path() / "data").string(), (dir.path() / "cache").string(),
                     (dir.path() / "config").string(), "/usr/bin/quarn-desktop"};
    auto shell = Shell::build(std::move(*context), paths, nullptr);
    EXPECT_TRUE(shell.has_value());
    return std::move(*shell);
  }

  // Asks `shell` to exit 300 ms after its loop has started.
  static void exit_after_300ms(Shell& shell) {
    shell.main_thread().post([&shell] {
      g_timeout_add(
          300,
          +[](gpointer data) -> gboolean {
            static_cast<Shell*>(data)->request_exit();
            return G_SOURCE_REMOVE;
          },
          &shell);
    });
  }

  X11TestDisplay x;
  quarn::testing::ScratchDir dir;
  quarn::testing::FakeService service;
};

TEST_F(ShellOnDisplay, MainWindowFromTheConfiguration) {
  auto shell = make_shell();
  auto main = shell->create_main_window();
  ASSERT_NE(main, nullptr);
  const std::string page = service.url("/workspace/agents");
  ASSERT_TRUE(pump_until([&] { return main->url() == page; })) << main->url().value_or("(none)");
  std::optional<X11TestDisplay::Client> listed;
  ASSERT_TRUE(pump_until([&] { return (listed = x.client_titled("Quarn Desktop")).has_value(); }));
  EXPECT_TRUE(pump_until([&] {
    return x.size(listed->window) == std::pair{1280, 820};
  })) << x.size(listed->window).first
      << "x" << x.size(listed->window).second;
  EXPECT_FALSE(service.requests("GET", "/workspace/agents").empty());
  // The page is painted once its background shows in the middle of the window.
  EXPECT_TRUE(pump_until([&] {
    const auto [left, top] = x.position(listed->window);
    const auto [width, height] = x.size(listed->window);
    return x.pixel(left + width / 2, top + height / 2) == 0xdfe9f3u;
  })) << "the page was not painted";
  x.screenshot("shell-main-window");

  // The window manager keeps the configured minimum.
  x.request_size(listed->window, 800, 600);
  EXPECT_TRUE(pump_until(
      [&] {
        return x.size(listed->window) == std::pair{960, 640};
      }))
      << x.size(listed->window).first << "x" << x.size(listed->window).second;

  // A close request hides it; once quitting, it closes.
  x.request_close(listed->window);
  EXPECT_TRUE(pump_until([&] { return !x.client_titled("Quarn Desktop").has_value(); }));
  EXPECT_EQ(main->visible(), false);
  EXPECT_NE(shell->windows().window("main"), nullptr);
  shell->show_main();
  ASSERT_TRUE(
      pump_until([&] { return (listed = x.client_titled("Quarn Desktop")).has_value(); }));
  auto state = std::make_shared<AppState>(nullptr, nullptr, nullptr, nullptr);
  shell->set_app_state(state);
  state->quitting = true;
  x.request_close(listed->window);
  EXPECT_TRUE(pump_until([&] { return shell->windows().window("main") == nullptr; }));
}

TEST_F(ShellOnDisplay, RecorderShortcutActsOncePerPress) {
  auto shell = make_shell();
  int actions = 0;
  shell->set_recorder_shortcut_action([&] { ++actions; });
  ASSERT_TRUE(shell->shortcuts().register_shortcut(kRecorderShortcut));
  auto key = [&](const char* sym, bool down) {
    x.key_event(sym, down);
    pump_for(60ms);
  };
  auto chord = [&](bool down) {
    for (const char* m : {"Control_L", "Alt_L", "Super_L"}) key(m, down);
  };

  chord(true);
  key("r", true);
  key("r", false);
  chord(false);
  EXPECT_EQ(actions, 1) << "one press and release";

  chord(true);
  for (int i = 0; i < 4; ++i) key("r", true);  // auto-repeat: presses without releases
  key("r", false);
  chord(false);
  EXPECT_EQ(actions, 2) << "a held chord";

  key("r", true);
  key("r", false);
  EXPECT_EQ(actions, 2) << "r alone";
  chord(true);
  key("r", false);
  chord(false);
  EXPECT_EQ(actions, 2) << "a lone release";

  shell->shortcuts().unregister_shortcut(kRecorderShortcut);
  chord(true);
  key("r", true);
  key("r", false);
  chord(false);
  EXPECT_EQ(actions, 2) << "after unregistering";
}

TEST_F(ShellOnDisplay, DialogsAfterTheLoopEndsAnswerAtOnce) {
  auto shell = make_shell();
  std::atomic<bool> asked{false};
  std::expected<bool, trust::DialogUnavailable> answer = false;
  // A task asks while the loop runs; the loop then ends with the dialog still open.
  std::thread task([&] {
    asked = true;
    answer = shell->dialogs()->ask(
        {"Quarn test", "Still open when the loop ends", "Allow once", "Decline"});
  });
  exit_after_300ms(*shell);
  shell->run();
  task.join();
  EXPECT_TRUE(asked.load());
  EXPECT_FALSE(answer.has_value() && *answer);  // never an approval
  auto later = shell->dialogs()->ask({"Quarn test", "After the loop", "Allow once", "Decline"});
  EXPECT_FALSE(later.has_value());
}

TEST_F(ShellOnDisplay, ATaskThatTouchesAWindowAsItStopsDoesNotHoldTheExit) {
  auto shell = make_shell();
  auto window = shell->create_main_window();
  ASSERT_NE(window, nullptr);
  // As a cancelled pairing removes its window: the task acts on the window once told to stop,
  // which happens after the loop has ended.
  std::atomic<bool> destroyed{true};
  shell->tasks().spawn([&destroyed, window](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
    destroyed = window->destroy();
  });
  exit_after_300ms(*shell);
  shell->run();
  auto stopped = std::make_shared<std::promise<void>>();
  auto ended = stopped->get_future();
  std::thread([&shell, stopped] {
    shell->stop_tasks();
    stopped->set_value();
  }).detach();
  if (ended.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the task still waits for the ended loop";
    std::fflush(nullptr);
    std::abort();  // the waiting task would keep this test for good
  }
  EXPECT_FALSE(destroyed.load()) << "no loop runs the window's job any more";
  // Later calls from other threads answer at once too.
  bool ran = false;
  std::thread([&] { shell->main_thread().run_and_wait([&] { ran = true; }); }).join();
  EXPECT_FALSE(ran);
}

TEST_F(ShellOnDisplay, WidgetPositionIsSavedAfterAMove) {
  auto shell = make_shell();
  auto widget = std::make_shared<recorder_widget::RecorderWidget>(dir.path().string(), nullptr);
  auto recorder = std::make_shared<recorder_widget::RecorderApp>();
  recorder->widget = widget;
  shell->set_recorder(recorder);
  platform::WebKitWidgetSystem system(shell->web_windows());
  auto window = recorder_widget::ensure_window({widget, nullptr}, system);
  ASSERT_TRUE(window.has_value());
  recorder_widget::show_window(system, **window, std::nullopt, false);
  std::optional<X11TestDisplay::Client> listed;
  ASSERT_TRUE(pump_until([&] { return (listed = x.client_titled("Quarn Recorder")).has_value(); }));
  (*window)->move_to({321, 234});
  // Saved once the window has been still for a moment, in logical points.
  EXPECT_TRUE(pump_until([&] {
    auto saved = widget->prefs().get().widget_position;
    return saved && saved->x == 321 && saved->y == 234;
  })) << "position not saved";

  // Closed by the user, the widget hides like the main window; once quitting, it closes.
  auto state = std::make_shared<AppState>(nullptr, nullptr, nullptr, nullptr);
  shell->set_app_state(state);
  x.request_close(listed->window);
  EXPECT_TRUE(pump_until([&] { return !x.client_titled("Quarn Recorder").has_value(); }));
  EXPECT_NE(shell->windows().window("recorder-widget"), nullptr);
  recorder_widget::show_window(system, **window, std::nullopt, false);
  ASSERT_TRUE(
      pump_until([&] { return (listed = x.client_titled("Quarn Recorder")).has_value(); }));
  state->quitting = true;
  x.request_close(listed->window);
  EXPECT_TRUE(
      pump_until([&] { return shell->windows().window("recorder-widget") == nullptr; }));
}

TEST_F(ShellOnDisplay, ComputerDiscoveryListsNoneOfTheDesktopsWindows) {
  auto shell = make_shell();
  auto main = shell->create_main_window();
  ASSERT_NE(main, nullptr);
  auto widget = std::make_shared<recorder_widget::RecorderWidget>(dir.path().string(), nullptr);
  auto recorder = std::make_shared<recorder_widget::RecorderApp>();
  recorder->widget = widget;
  shell->set_recorder(recorder);
  platform::WebKitWidgetSystem widgets(shell->web_windows());
  auto widget_window = recorder_widget::ensure_window({widget, nullptr}, widgets);
  ASSERT_TRUE(widget_window.has_value());
  recorder_widget::show_window(widgets, **widget_window, std::nullopt, false);
  std::atomic<bool> answered{false};
  std::jthread asker([&](std::stop_token stop) {
    (void)shell->dialogs()->ask({.title = "Quarn test dialog",
                                 .message = "Allow this?",
                                 .confirm_label = "Allow once",
                                 .cancel_label = "Decline"},
                                stop);
    answered = true;
  });
  quarn::testing::ComputerTestApp other(QUARN_COMPUTER_TEST_APP, "Another application", 40, 40,
                                        320, 200);
  const std::vector<std::string> desktop_titles = {"Quarn Desktop", "Quarn Recorder",
                                                   "Quarn test dialog"};
  ASSERT_TRUE(pump_until([&] {
    for (const auto& title : desktop_titles) {
      if (!x.client_titled(title)) return false;
    }
    return x.client_titled("Another application").has_value();
  })) << "not every window came up";
  pump_for(300ms);
  x.screenshot("computer-discovery-without-the-desktop");

  platform::X11WindowSystem system;
  ASSERT_TRUE(system.connected());
  // The desktop's windows carry its identifier as their class, which the exclusion knows...
  int own = 0;
  for (const auto& listed : system.list()) {
    if (listed.owner_pid != ::getpid()) continue;
    ++own;
    EXPECT_EQ(listed.bundle_id, "one.quarn.desktop.development") << listed.title.value_or("");
    EXPECT_TRUE(listed.this_application);
    EXPECT_TRUE(computer::excluded_application(listed.bundle_id.value_or(""),
                                               listed.app_name.value_or("")));
  }
  EXPECT_GE(own, 3);
  // ... and discovery lists none of them, while the other application's window is there.
  std::vector<std::string> titles;
  for (const auto& window : computer::discover_windows(system)) titles.push_back(window.title);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Another application"), titles.end());
  for (const auto& title : desktop_titles) {
    EXPECT_EQ(std::find(titles.begin(), titles.end(), title), titles.end()) << title;
  }

  asker.request_stop();  // the dialog closes unanswered
  EXPECT_TRUE(pump_until([&] { return answered.load(); }));
}

TEST(DesktopOnDisplay, SecondLaunchHandsOverToTheFirst) {
  using quarn::testing::eventually;
  X11TestDisplay x;
  ASSERT_TRUE(x.ok());
  quarn::testing::FakeService service;
  service.on("GET", "/workspace/agents",
             quarn::testing::Reply{200, "<!doctype html><title>Agents</title><h1>Agents</h1>",
                                   "text/html"});
  std::map<std::string, std::string> env;
  for (const char* keep :
       {"DISPLAY", "XAUTHORITY", "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
        "XDG_CACHE_HOME", "NO_AT_BRIDGE", "GTK_A11Y", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  // The test build's origin hook points the real executable at the fake service.
  env["QUARN_TEST_SERVICE_ORIGIN"] = service.origin();
  // The first instance runs until it is told to end (its limit is for a test that hangs). Every
  // start below is a sanitized WebKit start, which takes many seconds on a busy machine.
  std::atomic<pid_t> first{0};
  quarn::testing::ProcessResult first_result;
  // A failed assertion ends the first instance, so that its thread is joined without waiting
  // out the run's limit.
  std::jthread runner([&](std::stop_token stop) {
    std::stop_callback end(stop, [&] {
      if (first.load() > 0) ::kill(first.load(), SIGTERM);
    });
    first_result = quarn::testing::run_desktop({}, env, 200s, &first);
  });
  std::optional<X11TestDisplay::Client> listed;
  ASSERT_TRUE(eventually([&] { return (listed = x.client_titled("Quarn Desktop")).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !service.requests("GET", "/workspace/agents").empty(); }))
      << "the main window did not load the page from the overriding origin";
  const auto before = x.clients().size();

  // Closed by the user, the main window hides and the process stays; a second launch
  // exits at once and the first shows its window again.
  x.request_close(listed->window);
  ASSERT_TRUE(eventually([&] { return !x.client_titled("Quarn Desktop").has_value(); }));
  auto second = quarn::testing::run_desktop({}, env, 90s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(eventually([&] { return x.client_titled("Quarn Desktop").has_value(); }));
  auto inspect = quarn::testing::run_desktop({"--quarn-inspect-bundle"}, env, 90s);
  EXPECT_EQ(inspect.status, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(x.clients().size(), before);
  x.screenshot("desktop-first-instance");

  // End the first instance as a logout would.
  ASSERT_GT(first.load(), 0);
  ::kill(first.load(), SIGTERM);
  runner.join();
  EXPECT_EQ(first_result.status, 0) << first_result.err;
  // The signal did what Quit does: the bridge was paused before the process ended.
  std::ifstream log(std::string(std::getenv("HOME")) +
                    "/.local/state/one.quarn.desktop.development/runtime.log");
  std::string logged((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(logged.find("bridge_paused"), std::string::npos) << logged;
}

TEST(DesktopOnDisplay, StartsWithItsHomeBehindALinkAndEndsPromptlyOnTerm) {
  X11TestDisplay x;
  ASSERT_TRUE(x.ok());
  quarn::testing::FakeService service;
  service.on("GET", "/workspace/agents",
             quarn::testing::Reply{200, "<!doctype html><title>Agents</title><h1>Agents</h1>",
                                   "text/html"});
  // The home folder is a link to where it lives, as a linked /home is.
  quarn::testing::ScratchDir scratch;
  const std::string real = scratch.dir("real");
  const std::string home = (scratch.path() / "home").string();
  ASSERT_EQ(::symlink(real.c_str(), home.c_str()), 0);
  std::map<std::string, std::string> env;
  for (const char* keep : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "NO_AT_BRIDGE", "GTK_A11Y",
                           "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  env["HOME"] = home;
  env["XDG_CONFIG_HOME"] = home + "/.config";
  env["XDG_DATA_HOME"] = home + "/.local/share";
  env["XDG_STATE_HOME"] = home + "/.local/state";
  env["XDG_CACHE_HOME"] = home + "/.cache";
  env["QUARN_TEST_SERVICE_ORIGIN"] = service.origin();
  std::atomic<pid_t> pid{0};
  quarn::testing::ProcessResult result;
  std::thread runner([&] { result = quarn::testing::run_desktop({}, env, 200s, &pid); });
  const bool shown = quarn::testing::eventually(
      [&] { return x.client_titled("Quarn Desktop").has_value(); }, std::chrono::seconds(60));
  ASSERT_GT(pid.load(), 0);
  ::kill(pid.load(), SIGTERM);
  runner.join();
  ASSERT_TRUE(shown) << result.err;
  // An exit that hung would run into the run's deadline and show as -1 (how fast a sanitized
  // exit is on a busy machine is not this test's concern).
  EXPECT_EQ(result.status, 0) << result.err;
  // The recordings live below the real folder.
  EXPECT_TRUE(std::filesystem::is_directory(
      real + "/.local/share/one.quarn.desktop.development/recordings"));
}

TEST(DesktopOnDisplay, AnUnloadableRuntimeConfigurationEndsTheStart) {
  X11TestDisplay x;
  ASSERT_TRUE(x.ok());
  quarn::testing::ScratchDir home;
  const std::string config = home.dir("config/one.quarn.desktop.development");
  (void)home.file("config/one.quarn.desktop.development/runtime.json", "{");
  std::map<std::string, std::string> env;
  for (const char* keep : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "NO_AT_BRIDGE", "GTK_A11Y",
                           "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  env["HOME"] = home.path().string();
  env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  env["XDG_DATA_HOME"] = (home.path() / "data").string();
  env["XDG_STATE_HOME"] = (home.path() / "state").string();
  env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
  auto result = quarn::testing::run_desktop({}, env, 60s);
  auto expected = supervisor::BridgeSupervisor::new_with_home(
      runtime::ConfigurationStore::in_directory(config),
      std::make_shared<runtime::RedactedLog>(home.path() / "other.log"), nullptr, std::nullopt,
      std::nullopt);
  ASSERT_FALSE(expected.has_value());
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Quarn Desktop setup failed: " + expected.error() + "\n"),
            std::string::npos)
      << result.err;
  // Nothing of the runtime was written.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "state"));
}

}  // namespace
}  // namespace quarn::app
