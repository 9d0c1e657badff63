// The recorder widget over the recording commands' fixture (a real supervisor against the
// recording fake, a real runtime over fake capture): its loop and tasks in stepped time, a
// scripted list of the microphone's users, a recording window system, and a UI thread that
// runs only when the test drains it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/recorder_widget_loop.h"
#include "recording_command_fixture.h"
#include "scratch_dir.h"
#include "stepped_time.h"
#include "widget_window_fakes.h"

namespace quarn::recorder::testing {

using recorder_widget::Inner;
using recorder_widget::RecorderApp;
using recorder_widget::RecorderHandle;
using recorder_widget::Surface;
using recorder_widget::WidgetMode;

// The microphone's users as a script: each listing takes the next answer and repeats the last.
class ScriptedMicClients final : public meeting_detect::MicClientSource {
 public:
  using Answer = std::expected<std::vector<meeting_detect::MicClient>, meeting_detect::ReadError>;

  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  void set_supported(bool supported) {
    std::lock_guard lock(mutex_);
    supported_ = supported;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int support_checks() const {
    std::lock_guard lock(mutex_);
    return support_checks_;
  }

  Answer read_mic_clients() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (answers_.empty()) return std::vector<meeting_detect::MicClient>{};
    Answer answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  bool detection_supported() override {
    std::lock_guard lock(mutex_);
    ++support_checks_;
    return supported_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  bool supported_ = true;
  int reads_ = 0, support_checks_ = 0;
};

inline meeting_detect::MicClient zoom_client() { return {"us.zoom.xos", std::nullopt, 0, 4242}; }

class WidgetTest : public RecordingCommandTest {
 protected:
  quarn::testing::SteppedTime steps;
  quarn::testing::ScratchDir prefs_dir;
  std::shared_ptr<ScriptedMicClients> mics = std::make_shared<ScriptedMicClients>();
  std::shared_ptr<recorder_widget::fakes::RecordingSystem> windows =
      std::make_shared<recorder_widget::fakes::RecordingSystem>();
  // The main window whose cookies a widget start sends; none: there is no main window.
  std::shared_ptr<FakeCallingWindow> main;
  std::vector<std::string> copied;
  bool clipboard_fails = false;

  std::mutex mutex;  // guards what the application's threads record below
  std::vector<std::function<void()>> posted;
  std::vector<std::string> reported, opened;  // "main", "recordings"
  int menu_refreshes = 0;

  std::shared_ptr<RecorderApp> made;
  RecorderHandle app;

  void SetUp() override {
    RecordingCommandTest::SetUp();
    made = std::make_shared<RecorderApp>();
    made->widget = std::make_shared<recorder_widget::RecorderWidget>(prefs_dir.path().string(),
                                                                     nullptr, steps);
    made->supervisor = supervisor;
    made->runtime = runtime;
    made->tasks = steps.tasks();
    made->clock = &steps;
    made->sleeper = &steps;
    made->mic_clients = mics;
    made->own_pid = 1;
    made->post_to_main = [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(job));
      return true;
    };
    made->windows = windows;
    made->show_main = [this] { note(opened, "main"); };
    made->show_main_recordings = [this] { note(opened, "recordings"); };
    made->refresh_settings_menu = [this] {
      std::lock_guard lock(mutex);
      ++menu_refreshes;
    };
    made->main_window = [this]() -> std::shared_ptr<trust::CallingWindow> { return main; };
    made->clipboard = [this](const std::string& text) -> std::expected<void, std::string> {
      if (clipboard_fails) return std::unexpected(std::string("no display"));
      copied.push_back(text);
      return {};
    };
    made->report = [this](std::string_view line) { note(reported, std::string(line)); };
    app = made;
  }
  void TearDown() override {
    steps.shutdown();
    app.reset();
    made.reset();
    RecordingCommandTest::TearDown();
  }

  void note(std::vector<std::string>& list, std::string entry) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(entry));
  }

  // Lets the background tasks finish what they do now, then runs the UI thread's jobs.
  void ui() {
    steps.settle();
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex);
      jobs.swap(posted);
    }
    for (auto& job : jobs) job();
  }

  static FakeCallingWindow widget_page() {
    return FakeCallingWindow("recorder-widget", "quarn-recorder://localhost/index.html");
  }

  // The widget's view now.
  recorder_widget::WidgetView view() {
    return recorder_widget::current_view(app->context()).value();
  }
  WidgetMode mode() { return view().mode; }
  template <class Step>
  auto inner(Step&& step) {
    return app->widget->with_inner(std::forward<Step>(step));
  }
  void set_surface(Surface surface) {
    inner([&](Inner& i) { i.controller.surface = std::move(surface); });
  }
  // What the widget window was asked, since the last call.
  std::vector<std::string> window_calls() {
    if (!windows->window) return {};
    return std::exchange(windows->window->calls, {});
  }
  // The window's calls without the views pushed into the page.
  std::vector<std::string> window_actions() {
    std::vector<std::string> out;
    for (auto& call : window_calls()) {
      if (!call.starts_with("window.__quarnWidgetApply")) out.push_back(std::move(call));
    }
    return out;
  }
  // The account may capture: its binding, confirmed by the service.
  std::string sign_in() { return bind_account("true"); }
};

}  // namespace quarn::recorder::testing
