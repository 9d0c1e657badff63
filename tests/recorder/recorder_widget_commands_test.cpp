#include "recorder/recorder_widget_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/ids.h"
#include "recorder/recorder_locale.h"
#include "widget_fixture.h"

namespace quarn::recorder::testing {
namespace {

using namespace recorder_widget;
using recording::PermissionState;
using recording::RecordingStatusState;

std::string answer(const WidgetReply& reply) {
  if (!reply) return reply.error();
  return json::write_compact(*reply).value_or("?");
}

using Command = std::function<WidgetReply(const RecorderHandle&, const trust::CallingWindow&)>;

const std::vector<std::pair<const char*, Command>>& all_commands() {
  static const std::vector<std::pair<const char*, Command>> commands{
      {"state", recorder_widget_state},
      {"start", [](auto& a, auto& w) { return recorder_widget_start(a, w); }},
      {"pause", recorder_widget_pause},
      {"stop", recorder_widget_stop},
      {"keep", [](auto& a, auto& w) { return recorder_widget_choice(a, w, WidgetChoice::Keep); }},
      {"dismiss",
       [](auto& a, auto& w) { return recorder_widget_choice(a, w, WidgetChoice::Dismiss); }},
      {"mute", [](auto& a, auto& w) { return recorder_widget_choice(a, w, WidgetChoice::Mute); }},
      {"close", [](auto& a, auto& w) { return recorder_widget_choice(a, w, WidgetChoice::Close); }},
      {"open_quarn",
       [](auto& a, auto& w) { return recorder_widget_choice(a, w, WidgetChoice::Open); }},
      {"copy_notice", recorder_widget_copy_notice},
      {"collapse", [](auto& a, auto& w) { return recorder_widget_collapse(a, w, true); }},
      {"fit", [](auto& a, auto& w) { return recorder_widget_fit(a, w, 200, 100); }},
      {"drag", recorder_widget_drag},
  };
  return commands;
}

TEST_F(WidgetTest, EveryCommandChecksItsCallerFirst) {
  sign_in();
  set_surface(Surface::prompt("zoom"));
  struct Caller {
    const char* label;
    std::optional<std::string> url;
    const char* refusal;
  };
  const std::vector<Caller> callers{
      {"main", production() + "/workspace/agents", "Recorder command denied for this window"},
      {"recorder-widget", std::nullopt, "Recorder command origin unavailable"},
      {"recorder-widget", production() + "/index.html", "Recorder command denied for this origin"},
      {"recorder-widget", "quarn-recorder://evil/index.html",
       "Recorder command denied for this origin"},
  };
  for (const auto& [name, command] : all_commands()) {
    for (const Caller& caller : callers) {
      SCOPED_TRACE(std::string(name) + " from " + caller.label + " " + caller.url.value_or("-"));
      FakeCallingWindow window(caller.label, caller.url);
      EXPECT_EQ(answer(command(app, window)), caller.refusal);
    }
  }
  // Nothing changed: no window work, no start, no copy, the prompt still offered.
  ui();
  EXPECT_EQ(windows->creations, 0);
  EXPECT_FALSE(supervisor->active_recording_lease_id());
  EXPECT_TRUE(copied.empty());
  EXPECT_EQ(inner([](Inner& i) { return i.controller.surface; }), Surface::prompt("zoom"));
  EXPECT_FALSE(app->widget->prefs().get().widget_collapsed);
}

TEST_F(WidgetTest, FitBoundsTheSize) {
  windows->create();
  struct Case {
    double width, height;
    const char* answer;
    const char* resize;  // none when nothing is asked of the window
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c :
       {Case{50, 500, "null", "resize 96x360"}, Case{100.2, 40.5, "null", "resize 101x41"},
        Case{420, 360, "null", "resize 420x360"}, Case{-3, 0, "null", "resize 96x32"},
        Case{inf, 100, "Invalid widget size", nullptr},
        Case{100, std::nan(""), "Invalid widget size", nullptr}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(answer(recorder_widget_fit(app, widget_page(), c.width, c.height)), c.answer);
    ui();
    EXPECT_EQ(window_calls(),
              c.resize ? std::vector<std::string>{c.resize} : std::vector<std::string>{});
  }
  EXPECT_EQ(answer(recorder_widget_drag(app, widget_page())), "null");
  ui();
  EXPECT_EQ(window_calls(), std::vector<std::string>{"drag"});

  // Without a UI thread to post to, the request cannot be delivered.
  made->post_to_main = nullptr;
  EXPECT_EQ(answer(recorder_widget_fit(app, widget_page(), 200, 100)),
            "Widget size is unavailable");
  EXPECT_EQ(answer(recorder_widget_drag(app, widget_page())), "Widget drag is unavailable");
}

TEST_F(WidgetTest, StateAdvancesTheControllerAndAnswersTheView) {
  sign_in();
  set_surface(Surface::ready());
  app->widget->shortcut_registered.store(false);
  auto state = recorder_widget_state(app, widget_page());
  EXPECT_EQ(answer(state),
            R"({"mode":"ready","app":null,"elapsedMs":0,"countdownMs":null,"canStart":true,)"
            R"("starting":false,"error":null,"attention":false,"collapsed":false,)"
            R"("shortcut":false})");
  app->widget->shortcut_registered.store(true);
  EXPECT_EQ((*recorder_widget_state(app, widget_page()))["shortcut"], true);

  // A recording started elsewhere is observed and shown.
  auto start = start_account(*supervisor->recording_account_capture_handle(), kRecording, page({}));
  ASSERT_TRUE(start) << start.error();
  factory->wait_for_audio();
  EXPECT_EQ((*recorder_widget_state(app, widget_page()))["mode"], "recording");
  ui();
  EXPECT_EQ(window_actions(), (std::vector<std::string>{"move 636,48", "unfocusable", "show"}));

  // Collapsing reaches the next state answer and the preferences.
  EXPECT_EQ(answer(recorder_widget_collapse(app, widget_page(), true)), "null");
  EXPECT_EQ((*recorder_widget_state(app, widget_page()))["collapsed"], true);
  EXPECT_TRUE(app->widget->prefs().get().widget_collapsed);

  // Pause and resume through the tray's action.
  const auto principal = *supervisor->active_account_recording_stop_identity();
  EXPECT_EQ(answer(recorder_widget_pause(app, widget_page())), "null");
  EXPECT_EQ(runtime->status_account(principal)->state, RecordingStatusState::Paused);
  EXPECT_EQ(answer(recorder_widget_pause(app, widget_page())), "null");
  EXPECT_EQ(runtime->status_account(principal)->state, RecordingStatusState::Recording);
}

TEST_F(WidgetTest, WithoutARecordingPauseAndStopDoNothing) {
  EXPECT_EQ(answer(recorder_widget_pause(app, widget_page())), "null");
  EXPECT_EQ(answer(recorder_widget_stop(app, widget_page())), "null");
  ui();
  EXPECT_EQ(windows->creations, 0);
}

TEST_F(WidgetTest, StopShowsTheWidgetAfreshEvenWhenItFails) {
  const std::string binding = sign_in();
  set_surface(Surface::ready());
  ASSERT_EQ(answer(recorder_widget_start(app, widget_page())), "null");
  factory->wait_for_audio();
  ui();
  window_calls();
  // Another lease took the recording's place: the stop ends the recording but reports it.
  ASSERT_TRUE(supervisor->retain_active_account_recording_lease(binding, kSecondRecording));
  EXPECT_EQ(answer(recorder_widget_stop(app, widget_page())), "Recording stop lease did not match");
  ui();
  EXPECT_EQ(mode(), WidgetMode::Stopped);
  auto calls = window_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find(R"("mode":"stopped")"), std::string::npos) << calls[0];
}

TEST_F(WidgetTest, CopyNoticeCopiesTheLanguagesNotice) {
  EXPECT_EQ(answer(recorder_widget_copy_notice(app, widget_page())), "null");
  EXPECT_EQ(copied, std::vector<std::string>{std::string(recorder_locale::strings().notice)});
  clipboard_fails = true;
  EXPECT_EQ(answer(recorder_widget_copy_notice(app, widget_page())), "Copy is unavailable");
}

TEST_F(WidgetTest, CommandsWithoutAWidgetState) {
  auto bare = std::make_shared<RecorderApp>();
  auto caller = widget_page();
  EXPECT_EQ(answer(recorder_widget_state(bare, caller)), "Recorder is unavailable");
  EXPECT_EQ(answer(recorder_widget_collapse(bare, caller, true)), "Recorder is unavailable");
  EXPECT_EQ(answer(recorder_widget_start(bare, caller)), "failed");
  EXPECT_EQ(answer(recorder_widget_pause(bare, caller)), "Recording pause is unavailable");
  EXPECT_EQ(answer(recorder_widget_stop(bare, caller)), "Recording stop is unavailable");
  EXPECT_EQ(answer(recorder_widget_choice(bare, caller, WidgetChoice::Close)), "null");
  EXPECT_EQ(answer(recorder_widget_copy_notice(bare, caller)), "Copy is unavailable");
}

// ---- The start ----

struct StartCase {
  const char* name;
  bool signed_in = true;
  Surface surface = Surface::ready();
  PermissionState microphone = PermissionState::Granted;
  PermissionState screen = PermissionState::Granted;
  bool revoke_during_start = false;  // the binding goes while the runtime starts
  const char* answer;
  std::optional<WidgetError> shown;  // the error the view shows afterwards
  bool recording = false;
};

TEST_F(WidgetTest, StartOutcomes) {
  const std::vector<StartCase> cases{
      {.name = "hidden", .surface = Surface::hidden(), .answer = "failed"},
      {.name = "stopped", .surface = Surface::stopped(true), .answer = "failed"},
      {.name = "no capture handle",
       .signed_in = false,
       .answer = "not_ready",
       .shown = WidgetError::NotReady},
      {.name = "microphone denied",
       .microphone = PermissionState::Denied,
       .answer = "microphone",
       .shown = WidgetError::Microphone},
      {.name = "screen denied",
       .screen = PermissionState::Denied,
       .answer = "screen",
       .shown = WidgetError::Screen},
      {.name = "lease refused",
       .revoke_during_start = true,
       .answer = "failed",
       .shown = WidgetError::Failed},
      {.name = "started", .answer = "null", .recording = true},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = page();
    ASSERT_EQ(answer(recording_revoke_web_bindings(window, context())), "null");
    std::optional<recording::RecordingPrincipal> principal;
    if (c.signed_in)
      principal = supervisor->authorize_recording_account_for(sign_in(), false).value();
    gate->answer = {c.microphone, c.screen};
    gate->while_asking = nullptr;
    if (c.revoke_during_start) {
      gate->while_asking = [this] { ASSERT_TRUE(supervisor->revoke_recording_web_bindings()); };
    }
    inner([&](Inner& i) {
      i.controller.surface = c.surface;
      i.controller.error.reset();
    });
    const auto before = view();

    EXPECT_EQ(answer(recorder_widget_start(app, widget_page())), c.answer);
    const auto after = view();
    EXPECT_FALSE(after.starting);
    if (c.shown) {
      EXPECT_EQ(after.error, c.shown);
    } else if (!c.recording) {
      EXPECT_EQ(after, before);  // refused before claiming: nothing shown
    }
    EXPECT_EQ(after.mode, c.recording ? WidgetMode::Recording : before.mode);
    EXPECT_EQ(supervisor->active_recording_lease_id().has_value(), c.recording);
    if (c.revoke_during_start) {
      // The recording that started without its lease was stopped again.
      ASSERT_FALSE(factory->made.empty());
      EXPECT_NE(runtime->status_account(*principal)->state, RecordingStatusState::Recording);
    }
    if (c.recording) {
      factory->wait_for_audio();
      ASSERT_TRUE(recording_tray::stop_native(*supervisor, *runtime));
    }
  }
}

TEST_F(WidgetTest, ASecondStartDuringTheFirstIsBusy) {
  sign_in();
  set_surface(Surface::ready());
  std::string second;
  gate->while_asking = [&] {
    second = answer(recorder_widget_start(app, widget_page()));
    EXPECT_TRUE(view().starting);
  };
  EXPECT_EQ(answer(recorder_widget_start(app, widget_page())), "null");
  EXPECT_EQ(second, "busy");
  EXPECT_EQ(mode(), WidgetMode::Recording);
  EXPECT_EQ(view().error, std::nullopt);
}

TEST_F(WidgetTest, StartTracksThePromptedCallOnly) {
  const std::string binding = sign_in();
  // From a prompt for zoom: the detector watches zoom under the new recording's id.
  set_surface(Surface::prompt("zoom"));
  ASSERT_EQ(answer(recorder_widget_start(app, widget_page())), "null");
  factory->wait_for_audio();
  const auto lease = supervisor->active_recording_lease_id();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(is_canonical_uuid(*lease));
  auto tracked = inner([](Inner& i) { return i.detector.tracked(); });
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->app, "zoom");
  EXPECT_EQ(tracked->lease_id, *lease);
  ASSERT_TRUE(recording_tray::stop_native(*supervisor, *runtime));
  ui();

  // From the ready surface: no call is tracked.
  set_surface(Surface::ready());
  inner([](Inner& i) { i.controller.active = false; });
  ASSERT_EQ(answer(recorder_widget_start(app, widget_page())), "null");
  factory->wait_for_audio();
  EXPECT_FALSE(inner([](Inner& i) { return i.detector.tracked().has_value(); }));
  (void)binding;
}

TEST_F(WidgetTest, StartSendsTheMainWindowsCookiesWhenThereIsOne) {
  sign_in();
  struct Case {
    bool main_window;
    std::size_t requests;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.main_window);
    main = c.main_window ? std::make_shared<FakeCallingWindow>(
                               "main", production() + "/workspace/agents",
                               std::vector<FakeCallingWindow::Cookie>{{"session", "abc"}})
                         : nullptr;
    fake.service().clear_requests();
    if (c.main_window) {
      fake.service().queue("POST", kAccountBinding, Reply::json(200, account_reply("true")));
    }
    set_surface(Surface::ready());
    inner([](Inner& i) { i.controller.active = false; });
    ASSERT_EQ(answer(recorder_widget_start(app, widget_page())), "null");
    auto sent = fake.service().requests("POST", kAccountBinding);
    ASSERT_EQ(sent.size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(sent[0].header("cookie"), "session=abc");
    }
    factory->wait_for_audio();
    ASSERT_TRUE(recording_tray::stop_native(*supervisor, *runtime));
  }
}

}  // namespace
}  // namespace quarn::recorder::testing
