// A widget window and a desktop around it that record what was asked of them. Used on one
// thread at a time (the test's stand-in for the UI thread).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/recorder_widget_window.h"

namespace quarn::recorder_widget::fakes {

struct RecordingWindow final : WidgetWindow {
  std::vector<std::string> calls;
  bool focused = false;
  void set_focusable(bool f) override { calls.push_back(f ? "focusable" : "unfocusable"); }
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  bool has_focus() override { return focused; }
  void present_focused() override {
    calls.push_back("present");
    focused = true;
  }
  void move_to(Point p) override {
    calls.push_back("move " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
  }
  void run_script(const std::string& script) override { calls.push_back(script); }
  void resize(int w, int h) override {
    calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  void begin_drag() override { calls.push_back("drag"); }
};

struct RecordingSystem final : WidgetWindowSystem {
  std::shared_ptr<RecordingWindow> window;
  std::vector<Monitor> screens{{0, 0, 1000, 800}};
  bool active = false;
  int creations = 0, deactivations = 0;
  std::shared_ptr<WidgetWindow> existing() override { return window; }
  std::expected<std::shared_ptr<WidgetWindow>, std::string> create() override {
    ++creations;
    window = std::make_shared<RecordingWindow>();
    return window;
  }
  std::vector<Monitor> monitors() override { return screens; }
  std::optional<Monitor> primary_monitor(WidgetWindow&) override {
    if (screens.empty()) return std::nullopt;
    return screens[0];
  }
  bool application_active() override { return active; }
  void deactivate_application() override { ++deactivations; }
};

}  // namespace quarn::recorder_widget::fakes
