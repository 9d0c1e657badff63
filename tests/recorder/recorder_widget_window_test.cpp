#include "recorder/recorder_widget_window.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_calling_window.h"
#include "recorder/recorder_locale.h"
#include "recorder/widget_assets.h"
#include "scratch_dir.h"
#include "stepped_time.h"
#include "widget_window_fakes.h"

namespace quarn::recorder_widget {
namespace {

using fakes::RecordingSystem;
using fakes::RecordingWindow;

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers headers_for(const std::string& type) {
  return {{"Content-Type", type},
          {"Content-Security-Policy",
           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
           "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"}};
}

TEST(RecorderWidgetWindow, ServesThePage) {
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  struct Case {
    const char* path;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"", html, std::string(assets::index_html())},
      {"/", html, std::string(assets::index_html())},
      {"/index.html", html, std::string(assets::index_html())},
      {"/widget.css", "text/css; charset=utf-8", std::string(assets::widget_css())},
      {"/widget.js", js, std::string(assets::widget_js())},
      {"/strings.js?v=1", js, recorder_locale::strings_js(recorder_locale::current_locale())},
  };
  for (const auto& c : cases) {
    auto r = serve({"recorder-widget", "GET", "localhost", c.path});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers, headers_for(c.type)) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The embedded page is the skeleton the widget draws into.
  EXPECT_NE(assets::index_html().find(R"(<main id="root" class="widget" data-mode="hidden")"),
            std::string_view::npos);

  const SchemeRequest refused[] = {
      {"recorder-widget", "POST", "localhost", "/index.html"},
      {"recorder-widget", "GET", "localhost", "/other"},
      {"recorder-widget", "GET", "localhost", "/widget.js/"},
      {"main", "GET", "localhost", "/index.html"},
      {"recorder-widget", "GET", "127.0.0.1", "/index.html"},
  };
  for (const auto& request : refused) {
    auto r = serve(request);
    EXPECT_EQ(r.status, 404) << request.label << " " << request.method << " " << request.host
                             << request.path;
    EXPECT_EQ(r.headers, headers_for("text/plain"));
    EXPECT_EQ(r.body, "Not found");
  }
}

TEST(RecorderWidgetWindow, ValidatesTheCaller) {
  using quarn::testing::FakeCallingWindow;
  struct Case {
    FakeCallingWindow window;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {{"recorder-widget", "quarn-recorder://localhost/index.html"}, std::nullopt},
      {{"recorder-widget", "QUARN-RECORDER://LOCALHOST/"}, std::nullopt},
      {{"main", "quarn-recorder://localhost/index.html"},
       "Recorder command denied for this window"},
      {{"recorder-widget", std::nullopt}, "Recorder command origin unavailable"},
      {{"recorder-widget", "http://localhost/"}, "Recorder command denied for this origin"},
      {{"recorder-widget", "quarn-recorder://evil/index.html"},
       "Recorder command denied for this origin"},
      {{"recorder-widget", "not a url"}, "Recorder command denied for this origin"},
  };
  for (const auto& c : cases) {
    auto result = validate_widget(c.window);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.window.current_url().value_or("(none)");
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << c.window.current_url().value_or("(none)");
    }
  }
}

TEST(RecorderWidgetWindow, Placement) {
  const Monitor first{0, 0, 1920, 1080};
  const Monitor second{1920, -200, 1280, 1024};
  const Monitor both[] = {first, second};
  struct Case {
    const char* name;
    std::optional<Point> saved;
    std::span<const Monitor> monitors;
    std::optional<Monitor> primary;
    Point expected;
  };
  const Case cases[] = {
      {"saved corner on the edge", Point{1920 - 60, -1}, {both, 1}, first, {1860, -1}},
      {"a point past the edge", Point{1920 - 59, 0}, {both, 1}, first, {1920 - 364, 48}},
      {"saved on the second monitor", Point{3000, -150}, both, first, {3000, -150}},
      {"nothing saved", std::nullopt, both, second, {1920 + 1280 - 364, -200 + 48}},
      {"no monitor", Point{10, 10}, {}, std::nullopt, {80, 80}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widget_placement(c.saved, c.monitors, c.primary), c.expected) << c.name;
  }
}

TEST(RecorderWidgetWindow, MovesAreSavedOnceAfterTheyStop) {
  quarn::testing::ScratchDir dir;
  quarn::testing::SteppedTime time;
  auto widget = std::make_shared<RecorderWidget>(dir.path().string(), nullptr, time);
  RecorderContext context{widget, nullptr};
  for (int i = 0; i < 50; ++i) {
    on_moved(context, 200.0 + i, 100.0 + 2 * i, 2.0, *time.tasks(), time);
    time.advance(std::chrono::milliseconds(10));
  }
  const std::string path = (dir.path() / recorder_prefs::kPrefsFileName).string();
  EXPECT_FALSE(std::filesystem::exists(path)) << "saved during the burst";
  time.advance(std::chrono::milliseconds(600));
  time.settle();
  auto saved = recorder_prefs::SharedPrefs::load(path)->get().widget_position;
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (recorder_prefs::WidgetPosition{(200.0 + 49) / 2, (100.0 + 98) / 2}));

  // Unknown scale counts as 1; without a widget state nothing happens.
  on_moved(context, 30, 40, std::nullopt, *time.tasks(), time);
  on_moved(RecorderContext{}, 1, 1, 1.0, *time.tasks(), time);
  time.advance(std::chrono::milliseconds(600));
  time.settle();
  EXPECT_EQ(widget->prefs().get().widget_position, (recorder_prefs::WidgetPosition{30, 40}));
}

TEST(RecorderWidgetWindow, EnsureShowAndHide) {
  quarn::testing::ScratchDir dir;
  auto widget = std::make_shared<RecorderWidget>(dir.path().string(), nullptr);
  RecorderContext context{widget, nullptr};
  RecordingSystem system;

  auto window = ensure_window(context, system);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(system.window->calls, std::vector<std::string>{"move 636,48"});
  EXPECT_EQ(ensure_window(context, system).value(), *window);
  EXPECT_EQ(system.creations, 1);

  // A saved position on the screen is used by the next window.
  widget->update_prefs(RecorderWidget::SetPosition{500, 400});
  system.window.reset();
  ASSERT_TRUE(ensure_window(context, system).has_value());
  EXPECT_EQ(system.window->calls, std::vector<std::string>{"move 500,400"});

  WidgetView view;
  view.mode = WidgetMode::Ready;
  const std::string pushed =
      "window.__quarnWidgetApply&&window.__quarnWidgetApply(" + to_json_text(view) + ")";
  RecordingWindow& w = *system.window;

  // A focused show while another application is active activates this one; the hide that
  // follows gives the focus back.
  w.calls.clear();
  show_window(system, w, view, true);
  EXPECT_EQ(w.calls, (std::vector<std::string>{pushed, "focusable", "show", "present"}));
  EXPECT_TRUE(activated_for_ready.load());
  system.active = true;
  w.calls.clear();
  hide_window(system, w, view);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"unfocusable", "hide", pushed}));
  EXPECT_EQ(system.deactivations, 1);
  EXPECT_FALSE(activated_for_ready.load());

  // Shown without focus, or focused while already active: the hide leaves the focus alone.
  w.calls.clear();
  show_window(system, w, std::nullopt, false);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"unfocusable", "show"}));
  show_window(system, w, std::nullopt, true);
  EXPECT_FALSE(activated_for_ready.load());
  hide_window(system, w, std::nullopt);
  EXPECT_EQ(system.deactivations, 1);
}

}  // namespace
}  // namespace quarn::recorder_widget
