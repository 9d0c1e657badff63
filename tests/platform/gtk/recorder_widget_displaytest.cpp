// The recorder widget's window and page in a real WebKitGTK view under Xvfb and openbox. The
// page's commands go to a stub; its clock and timers are replaced by a facade the test steps.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "display_test_main.h"
#include "fake_calling_window.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/gtk/gtk_main_thread.h"
#include "platform/gtk/webkit_host.h"
#include "platform/gtk/webkit_widget_window.h"
#include "recorder/recorder_locale.h"
#include "recorder/recorder_widget_commands.h"
#include "recorder/recorder_widget_window.h"
#include "scratch_dir.h"
#include "display/x11_test_display.h"

namespace quarn::platform::testing {
namespace {

using namespace std::chrono_literals;
using recorder_widget::WidgetMode;
using recorder_widget::WidgetView;

// Virtual time for the page: timers run only when the test advances the clock.
constexpr const char* kTestTime = R"JS(
window.QUARN_WIDGET_TIME = (function () {
  let now = 0, next = 1, frames = [];
  const timers = new Map();
  return {
    now: () => now,
    setTimeout: (fn, ms) => { const id = next++; timers.set(id, { at: now + ms, fn: fn }); return id; },
    clearTimeout: (id) => { timers.delete(id); },
    requestAnimationFrame: (fn) => { frames.push(fn); },
    advance: (ms) => {
      const end = now + ms;
      for (;;) {
        let best = null;
        for (const [id, t] of timers) {
          if (t.at <= end && (best === null || t.at < best[1].at)) best = [id, t];
        }
        if (best === null) break;
        timers.delete(best[0]);
        now = best[1].at;
        best[1].fn();
      }
      now = end;
    },
    frames: () => { const f = frames; frames = []; f.forEach((fn) => fn()); },
    pending: () => Array.from(timers.values()).map((t) => t.at - now),
  };
})();
)JS";

// A still page of one colour, standing for the main window under the widget.
constexpr const char* kBackdropPage =
    "<!doctype html><html><body style='margin:0;background:#1f6feb'></body></html>";
constexpr std::uint32_t kBackdropColour = 0x1f6febu;

// Keeps screenshots steady: the recording dot's pulse would blend its colour.
constexpr const char* kTestStyle = ".dot { animation: none !important; }";

class WidgetOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    ASSERT_TRUE(x.ok());
    WindowEvents events;
    events.ipc = [this](IpcCall call, IpcReply reply) {
      on_call(std::move(call), std::move(reply));
    };
    host = WebKitWindowHost::open(main, (dir.path() / "data").string(),
                                  (dir.path() / "cache").string(), std::move(events))
               .value();
    host->register_scheme("quarn-recorder",
                          [this](const SchemeRequest& request) { return answer(request); });
    system = std::make_unique<WebKitWidgetSystem>(*host);
    widget = std::make_shared<recorder_widget::RecorderWidget>(dir.path().string(), nullptr);
    context = recorder_widget::RecorderContext{widget, nullptr};
  }

  void TearDown() override {
    // Answer whatever is still held so that no promise outlives the view.
    for (auto& held : held_replies) held(json::Value(nullptr));
    held_replies.clear();
    host.reset();
    GtkMainThread::drain();
  }

  SchemeResponse answer(const SchemeRequest& request) {
    SchemeResponse response;
    if (request.path == "/backdrop.html") {
      response.status = 200;
      response.content_type = "text/html";
      response.body = kBackdropPage;
      return response;
    }
    if (request.path == "/test-time.js" || request.path == "/test.css") {
      response.status = 200;
      response.content_type = request.path == "/test.css" ? "text/css" : "text/javascript";
      response.body = request.path == "/test.css" ? kTestStyle : kTestTime;
      return response;
    }
    auto reply =
        recorder_widget::serve({request.label, request.method, request.host, request.path});
    if (request.path == "/strings.js" && strings_locale) {
      reply.body = recorder_locale::strings_js(*strings_locale);
    }
    if (request.path == "/index.html") {
      // The test's time and style load before the page's own scripts.
      const std::string marker = R"(<script src="strings.js">)";
      reply.body.insert(
          reply.body.find(marker),
          R"(<link rel="stylesheet" href="test.css"><script src="test-time.js"></script>)");
    }
    response.status = reply.status;
    response.headers = reply.headers;
    response.content_type = reply.headers.front().second;
    response.body = reply.body;
    return response;
  }

  void on_call(IpcCall call, IpcReply reply) {
    if (call.command == "__probe") {
      probes[call.args["id"].get<int>()] = call.args["value"];
      reply(json::Value(nullptr));
      return;
    }
    calls.push_back(call.command);
    call_args.push_back(call.args);
    if (call.command == "recorder_widget_state") {
      if (hold_state) {
        held_replies.push_back(std::move(reply));
        return;
      }
      reply(json::Value::parse(recorder_widget::to_json_text(state)));
      return;
    }
    if (call.command == "recorder_widget_start" && hold_start) {
      held_replies.push_back(std::move(reply));
      return;
    }
    if (failing.contains(call.command)) {
      reply(std::unexpected(std::string("refused")));
      return;
    }
    if (call.command == "recorder_widget_fit" && app) {
      reply(recorder_widget::recorder_widget_fit(app, caller, call.args["width"].get<double>(),
                                                 call.args["height"].get<double>()));
      return;
    }
    reply(json::Value(nullptr));
  }

  int count(const std::string& command) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), command));
  }

  // The value of a page expression, carried back through the page's own call channel.
  json::Value probe(const std::string& expression) {
    const int id = ++probe_id;
    window->run_script("window.quarnDesktop.invoke('__probe', {id: " + std::to_string(id) +
                       ", value: (function () { return (" + expression + "); })()})");
    EXPECT_TRUE(pump_until([&] { return probes.contains(id); })) << expression;
    return probes[id];
  }
  std::string text_of(const std::string& selector) {
    auto value = probe("(document.querySelector('" + selector + "') || {}).textContent || null");
    return value.is_string() ? value.get<std::string>() : "(none)";
  }
  void run(const std::string& script) { probe("(function () { " + script + "; return 0; })()"); }
  // Lets replies reach the page and the page act on them.
  void settle() { pump_for(300ms); }
  // The text of `selector` once it reads `expected` (replies arrive in their own time).
  std::string text_becomes(const std::string& selector, const std::string& expected) {
    std::string text;
    pump_until([&] { return (text = text_of(selector)) == expected; });
    return text;
  }
  void advance(int ms) {
    run("QUARN_WIDGET_TIME.advance(" + std::to_string(ms) + ")");
    settle();
  }
  void push(const WidgetView& view) {
    recorder_widget::push_view(*widget_window, view);
    settle();
  }

  // Creates the widget window and waits for its page to poll once.
  void open_page() {
    auto made = recorder_widget::ensure_window(context, *system);
    ASSERT_TRUE(made.has_value()) << made.error();
    widget_window = *made;
    window = host->window(recorder_widget::kWidgetLabel);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pump_until([&] { return count("recorder_widget_state") >= 1; }));
    settle();
  }

  // The application's side of the commands that act on the window, through the UI thread; once
  // made, the page's own fit requests resize the window.
  void use_application() {
    app = std::make_shared<recorder_widget::RecorderApp>();
    app->widget = widget;
    app->windows =
        std::shared_ptr<recorder_widget::WidgetWindowSystem>(std::shared_ptr<void>(), system.get());
    app->post_to_main = [](std::function<void()> job) {
      post_to_gtk_main_thread(std::move(job));
      return true;
    };
    app->clipboard = [](const std::string& text) { return set_clipboard_text(text); };
  }

  static WidgetView view_of(WidgetMode mode) {
    WidgetView view;
    view.mode = mode;
    return view;
  }

  quarn::testing::X11TestDisplay x;
  quarn::testing::ScratchDir dir;
  GtkMainThread main;
  std::unique_ptr<WebKitWindowHost> host;
  std::unique_ptr<WebKitWidgetSystem> system;
  std::shared_ptr<recorder_widget::RecorderWidget> widget;
  recorder_widget::RecorderContext context;
  std::shared_ptr<recorder_widget::WidgetWindow> widget_window;
  std::shared_ptr<quarn::Window> window;
  std::shared_ptr<recorder_widget::RecorderApp> app;
  quarn::testing::FakeCallingWindow caller{recorder_widget::kWidgetLabel,
                                           recorder_widget::kWidgetPageUrl};

  WidgetView state = view_of(WidgetMode::Hidden);
  bool hold_state = false;
  bool hold_start = false;
  std::set<std::string> failing;
  std::optional<recorder_locale::RecorderLocale> strings_locale;
  std::vector<std::string> calls;
  std::vector<json::Value> call_args;
  std::vector<IpcReply> held_replies;
  std::map<int, json::Value> probes;
  int probe_id = 0;
};

TEST_F(WidgetOnDisplay, WindowOnTheDesktop) {
  // A window of the test's own, holding the focus before the widget shows.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "Quarn focus test");
  gtk_window_set_default_size(GTK_WINDOW(other), 300, 200);
  gtk_widget_show_all(other);
  std::optional<quarn::testing::X11TestDisplay::Client> other_client;
  ASSERT_TRUE(
      pump_until([&] { return (other_client = x.client_titled("Quarn focus test")).has_value(); }));
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(pump_until([&] { return x.active_window() == other_client->window; }));

  open_page();
  pump_for(300ms);
  EXPECT_FALSE(x.client_titled("Quarn Recorder").has_value()) << "mapped before it was shown";

  WidgetView recording = view_of(WidgetMode::Recording);
  recording.elapsed_ms = 65'000;
  recording.shortcut = true;
  recorder_widget::show_window(*system, *widget_window, recording, false);
  std::optional<quarn::testing::X11TestDisplay::Client> shown;
  ASSERT_TRUE(pump_until([&] { return (shown = x.client_titled("Quarn Recorder")).has_value(); }));
  auto state_atoms = x.window_state(shown->window);
  // openbox keeps a window on every desktop by its desktop number, not the STICKY state.
  EXPECT_EQ(x.desktop(shown->window), 0xFFFFFFFFUL);
  for (const char* expected :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(state_atoms.begin(), state_atoms.end(), expected), state_atoms.end())
        << expected << " missing from " << ::testing::PrintToString(state_atoms);
  }
  EXPECT_EQ(x.size(shown->window), (std::pair{340, 180}));
  EXPECT_EQ(x.active_window(), other_client->window) << "an unfocused show took the focus";

  // Colours: the surface and the red dot while recording, amber while paused.
  pump_for(500ms);
  auto [wx, wy] = x.position(shown->window);
  auto dot = probe(
      "(function () { const r = document.querySelector('.dot').getBoundingClientRect();"
      " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
  ASSERT_TRUE(dot.is_array());
  const int dx = wx + dot[0].get<int>(), dy = wy + dot[1].get<int>();
  // The colours appear once the web process has painted: wait for them, not for a fixed time.
  EXPECT_TRUE(pump_until([&] { return x.pixel(wx + 3, wy + 3) == 0x1d1d1fu; }))
      << std::hex << x.pixel(wx + 3, wy + 3).value_or(0);
  EXPECT_TRUE(pump_until([&] { return x.pixel(dx, dy) == 0xe5484du; }))
      << std::hex << x.pixel(dx, dy).value_or(0);
  // The stop hint names the bound chord's keys as this keyboard labels them.
  EXPECT_EQ(text_of(".hint"), "Ctrl+Alt+Super+R stops recording");
  x.screenshot("recorder-widget-recording");
  WidgetView paused = recording;
  paused.mode = WidgetMode::Paused;
  push(paused);
  EXPECT_TRUE(pump_until([&] { return x.pixel(dx, dy) == 0xe69b19u; }))
      << std::hex << x.pixel(dx, dy).value_or(0);

  // A focused show activates the widget; hiding it gives the focus back.
  recorder_widget::show_window(*system, *widget_window, view_of(WidgetMode::Ready), true);
  EXPECT_TRUE(pump_until([&] { return x.active_window() == shown->window; }));
  recorder_widget::hide_window(*system, *widget_window, view_of(WidgetMode::Hidden));
  EXPECT_TRUE(pump_until([&] { return x.active_window() == other_client->window; }));
  EXPECT_TRUE(pump_until([&] { return !x.client_titled("Quarn Recorder").has_value(); }));

  // The page cannot be taken elsewhere.
  window->run_script("location.href = 'http://127.0.0.1:9/elsewhere'");
  pump_for(500ms);
  EXPECT_EQ(probe("location.href"), "quarn-recorder://localhost/index.html");
  gtk_widget_destroy(other);
}

TEST_F(WidgetOnDisplay, PageDrawsPushedViewsAndSendsCommands) {
  open_page();
  // Hidden: polls every second, one request at a time.
  EXPECT_EQ(probe("QUARN_WIDGET_TIME.pending()"), json::Value::parse("[1000]"));
  hold_state = true;
  advance(1000);
  advance(5000);
  EXPECT_EQ(count("recorder_widget_state"), 2) << "a second poll while one was in flight";

  // A view pushed while a poll is in flight wins over the poll's older answer.
  WidgetView ready = view_of(WidgetMode::Ready);
  ready.can_start = true;
  push(ready);
  for (auto& held : held_replies) held(json::Value::parse(R"({"mode":"hidden"})"));
  held_replies.clear();
  hold_state = false;
  state = ready;
  settle();
  EXPECT_EQ(probe("document.getElementById('root').dataset.mode"), "ready");
  EXPECT_EQ(text_of(".title"), "Record this meeting");
  EXPECT_EQ(probe("document.activeElement.className"), "primary start");
  EXPECT_EQ(probe("QUARN_WIDGET_TIME.pending()"), json::Value::parse("[500]"));

  // Two clicks on start send one command.
  hold_start = true;
  run("const b = document.querySelector('button.start'); b.click(); b.click()");
  EXPECT_EQ(count("recorder_widget_start"), 1);
  for (auto& held : held_replies) held(json::Value(nullptr));
  held_replies.clear();
  hold_start = false;
  settle();

  // Keys: Escape closes the ready widget; Enter on a disabled start and Escape on a prompt do
  // nothing.
  auto key = [&](const char* name) {
    run(std::string("document.activeElement.blur(); document.dispatchEvent(new "
                    "KeyboardEvent('keydown', {key: '") +
        name + "'}))");
    settle();
  };
  key("Escape");
  EXPECT_EQ(count("recorder_widget_close"), 1);
  ready.can_start = false;
  state = ready;
  push(ready);
  key("Enter");
  EXPECT_EQ(count("recorder_widget_start"), 1);
  WidgetView prompt = view_of(WidgetMode::Prompt);
  prompt.app = "Zoom";
  prompt.can_start = true;
  state = prompt;
  push(prompt);
  EXPECT_EQ(text_of(".title"), "Zoom call detected");
  key("Escape");
  EXPECT_EQ(count("recorder_widget_close"), 1);

  // "Copied" stays two seconds after a copy.
  run("document.querySelector('button.copy').click()");
  EXPECT_EQ(count("recorder_widget_copy_notice"), 1);
  EXPECT_EQ(text_becomes("button.copy", "Copied"), "Copied");
  advance(1500);
  EXPECT_EQ(text_of("button.copy"), "Copied");
  advance(1000);
  EXPECT_EQ(text_becomes("button.copy", "Copy notice"), "Copy notice");

  // Timers: in place, with the same nodes.
  WidgetView recording = view_of(WidgetMode::Recording);
  recording.elapsed_ms = 83'000;
  state = recording;
  push(recording);
  EXPECT_EQ(text_of(".timer"), "01:23");
  run("document.querySelector('.timer').__kept = true");
  recording.elapsed_ms = 3'723'000;
  state = recording;
  push(recording);
  EXPECT_EQ(text_of(".timer"), "1:02:03");
  EXPECT_EQ(probe("document.querySelector('.timer').__kept === true"), true);
  WidgetView ending = view_of(WidgetMode::Ending);
  ending.app = "Zoom";
  ending.countdown_ms = 59'001;
  state = ending;
  push(ending);
  EXPECT_EQ(text_of(".countdown"), "Recording stops in 60 s");
}

TEST_F(WidgetOnDisplay, FitsOnlyVisibleDrawingsAndRetriesAFailure) {
  open_page();
  run("QUARN_WIDGET_TIME.frames()");
  EXPECT_EQ(count("recorder_widget_fit"), 0) << "fitted while hidden";
  failing.insert("recorder_widget_fit");
  WidgetView stopped = view_of(WidgetMode::Stopped);
  state = stopped;
  push(stopped);
  run("QUARN_WIDGET_TIME.frames()");
  settle();
  ASSERT_EQ(count("recorder_widget_fit"), 1);
  failing.clear();
  stopped.attention = true;
  state = stopped;
  push(stopped);
  EXPECT_EQ(text_of(".title"), "Recording needs attention");
  run("QUARN_WIDGET_TIME.frames()");
  settle();
  ASSERT_EQ(count("recorder_widget_fit"), 2) << "a failed fit is tried again";
  EXPECT_EQ(call_args.back()["width"], 340);
}

TEST_F(WidgetOnDisplay, TextsInTraditionalChinese) {
  strings_locale = recorder_locale::RecorderLocale::ZhTw;
  open_page();
  WidgetView prompt = view_of(WidgetMode::Prompt);
  prompt.app = "騰訊會議";
  prompt.can_start = true;
  state = prompt;
  push(prompt);
  EXPECT_EQ(probe("document.documentElement.lang"), "zh-TW");
  const auto& zh = recorder_locale::strings_for(recorder_locale::RecorderLocale::ZhTw);
  EXPECT_EQ(text_of(".title"), recorder_locale::fill(zh.detected, "{app}", "騰訊會議"));
  EXPECT_EQ(text_of("button.start"), std::string(zh.start));

  WidgetView recording = view_of(WidgetMode::Recording);
  recording.elapsed_ms = 83'000;
  recording.shortcut = true;
  state = recording;
  recorder_widget::show_window(*system, *widget_window, recording, false);
  ASSERT_TRUE(pump_until([&] { return x.client_titled("Quarn Recorder").has_value(); }));
  EXPECT_EQ(text_of(".hint"), "Ctrl+Alt+Super+R 停止錄音");
  pump_for(300ms);
  x.screenshot("recorder-widget-hint-zh-tw");
}

// The window follows the page's drawing, taller and then shorter, as the page asks.
TEST_F(WidgetOnDisplay, WindowFollowsThePagesSize) {
  use_application();
  open_page();
  WidgetView ready = view_of(WidgetMode::Ready);
  ready.can_start = true;
  state = ready;
  recorder_widget::show_window(*system, *widget_window, ready, true);
  std::optional<quarn::testing::X11TestDisplay::Client> shown;
  ASSERT_TRUE(pump_until([&] { return (shown = x.client_titled("Quarn Recorder")).has_value(); }));
  auto fitted_to_page = [&] {
    run("QUARN_WIDGET_TIME.frames()");
    const json::Value box = probe(
        "(function () { const r = document.getElementById('root').getBoundingClientRect();"
        " return [Math.ceil(r.width), Math.ceil(r.height)]; })()");
    const std::pair page{box[0].get<int>(), box[1].get<int>()};
    pump_until([&] { return x.size(shown->window) == page; });
    EXPECT_EQ(x.size(shown->window), page);
    return page;
  };
  const auto tall = fitted_to_page();
  EXPECT_GT(tall.second, recorder_widget::kWidgetHeight);
  pump_for(500ms);
  x.screenshot("widget_fit_ready");

  WidgetView recording = view_of(WidgetMode::Recording);
  recording.elapsed_ms = 5'000;
  state = recording;
  push(recording);
  const auto shorter = fitted_to_page();
  EXPECT_LT(shorter.second, tall.second);
  pump_for(500ms);
  x.screenshot("widget_fit_recording");
}

// The page under the widget is whole again wherever a shrinking widget uncovers it, however
// often the widget changes surface: without a compositor nothing but that exposure redraws a
// still page.
TEST_F(WidgetOnDisplay, ShrinkingUncoversThePageUnderneathWhole) {
  const char* compositor = std::getenv("QUARN_TEST_COMPOSITOR");
  const bool composited = compositor != nullptr && std::string_view(compositor) == "1";
  const std::string shot = composited ? "widget-shrink-composited" : "widget-shrink";
  if (composited) {
    ASSERT_TRUE(pump_until([&] { return x.composited(); })) << "the compositor never took the screen";
  } else {
    ASSERT_FALSE(x.composited()) << "a compositor holds this display";
  }
  WindowOptions backdrop_options;
  backdrop_options.label = "backdrop";
  backdrop_options.title = "Quarn backdrop";
  backdrop_options.url = "quarn-recorder://localhost/backdrop.html";
  backdrop_options.width = 1280;
  backdrop_options.height = 800;
  auto backdrop = host->create(backdrop_options);
  ASSERT_NE(backdrop, nullptr);
  std::optional<quarn::testing::X11TestDisplay::Client> under;
  ASSERT_TRUE(pump_until([&] { return (under = x.client_titled("Quarn backdrop")).has_value(); }));

  use_application();
  open_page();
  WidgetView ready = view_of(WidgetMode::Ready);
  ready.can_start = true;
  WidgetView recording = view_of(WidgetMode::Recording);
  recording.elapsed_ms = 5'000;
  state = ready;
  recorder_widget::show_window(*system, *widget_window, ready, false);
  std::optional<quarn::testing::X11TestDisplay::Client> shown;
  ASSERT_TRUE(pump_until([&] { return (shown = x.client_titled("Quarn Recorder")).has_value(); }));
  // The page asks for its size on its next frame.
  auto height_becomes = [&](const std::function<bool(int)>& wanted) {
    return pump_until([&] {
      run("QUARN_WIDGET_TIME.frames()");
      return wanted(x.size(shown->window).second);
    });
  };
  ASSERT_TRUE(height_becomes([](int h) { return h > recorder_widget::kWidgetHeight; }));
  const auto [left, top] = x.position(shown->window);
  const auto [width, tall] = x.size(shown->window);
  const auto [page_left, page_top] = x.position(under->window);
  const auto [page_width, page_height] = x.size(under->window);
  ASSERT_TRUE(left >= page_left && left + width <= page_left + page_width &&
              top + tall <= page_top + page_height)
      << "the widget is not over the page";
  ASSERT_TRUE(pump_until([&] { return x.pixel(left - 10, top + tall - 2) == kBackdropColour; }))
      << "the page beside the widget never showed";

  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    state = recording;
    push(recording);
    ASSERT_TRUE(height_becomes([&](int h) { return h < tall; })) << "round " << round;
    const int shorter = x.size(shown->window).second;
    // The band the ready surface covered and the recording surface no longer does.
    std::vector<std::pair<int, int>> uncovered;
    for (int y = top + shorter + 2; y < top + tall - 1; y += 6) {
      for (int dx : {3, width / 2, width - 4}) uncovered.emplace_back(left + dx, y);
    }
    ASSERT_FALSE(uncovered.empty());
    std::pair<int, int> wrong{};
    std::uint32_t seen = 0;
    const bool whole = pump_until(
        [&] {
          for (const auto& [px, py] : uncovered) {
            seen = x.pixel(px, py).value_or(0);
            if (seen != kBackdropColour) {
              wrong = {px, py};
              return false;
            }
          }
          return true;
        },
        10s);
    if (!whole) x.screenshot(shot + "-uncovered");
    ASSERT_TRUE(whole) << "round " << round << ": at " << wrong.first << "," << wrong.second
                       << " the screen shows " << std::hex << seen;
    if (round == kRounds - 1) x.screenshot(shot + "-after-shrinking");
    state = ready;
    push(ready);
    ASSERT_TRUE(height_becomes([&](int h) { return h == tall; })) << "round " << round;
  }
  backdrop->destroy();
}

// The widget's commands that act on the window itself, through the UI thread.
TEST_F(WidgetOnDisplay, FitResizesTheWindowAndTheNoticeReachesOtherClients) {
  open_page();
  use_application();
  recorder_widget::show_window(*system, *widget_window, view_of(WidgetMode::Ready), false);
  std::optional<quarn::testing::X11TestDisplay::Client> shown;
  ASSERT_TRUE(pump_until([&] { return (shown = x.client_titled("Quarn Recorder")).has_value(); }));
  ASSERT_TRUE(recorder_widget::recorder_widget_fit(app, caller, 200.4, 100.0).has_value());
  EXPECT_TRUE(pump_until(
      [&] {
        return x.size(shown->window) == std::pair{201, 100};
      }))
      << x.size(shown->window).first << " x " << x.size(shown->window).second;
  pump_for(500ms);
  x.screenshot("widget_fitted");

  // The copy runs off the UI thread, as the command does, while this thread turns the loop.
  std::optional<recorder_widget::WidgetReply> copied;
  std::atomic<bool> done{false};
  std::thread copier([&] {
    copied = recorder_widget::recorder_widget_copy_notice(app, caller);
    done.store(true);
  });
  pump_until([&] { return done.load(); });
  copier.join();
  ASSERT_TRUE(copied && copied->has_value());
  // No language was chosen in this process: the English notice, pasted by another client.
  x.request_clipboard();
  std::optional<std::string> pasted;
  ASSERT_TRUE(pump_until([&] { return (pasted = x.clipboard_answer()).has_value(); }));
  EXPECT_EQ(*pasted, "Please tell participants this meeting is being recorded.");
}

}  // namespace
}  // namespace quarn::platform::testing
