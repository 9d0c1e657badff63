#include "recorder/recorder_widget_loop.h"

#include <gtest/gtest.h>

#include "recorder/recorder_widget_commands.h"
#include "widget_fixture.h"

namespace quarn::recorder::testing {
namespace {

using namespace std::chrono_literals;
using meeting_detect::ReadError;
using recorder_widget::WidgetChoice;
using recording::RecordingStatusState;

// Which ticks list the microphone's users, and what the detector is handed otherwise.
struct ScanCase {
  const char* name;
  bool signed_in;  // the account may capture
  bool prompts;
  bool supported;  // the audio server lists its clients
  int reads;       // over three ticks
  int support_checks;
};

class LoopScan : public WidgetTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(LoopScan, ListsOnlyWhatTheTickNeeds) {
  const ScanCase& c = GetParam();
  if (c.signed_in) sign_in();
  app->widget->prefs().update(
      [&](recorder_prefs::RecorderPrefs& p) { p.meeting_prompts = c.prompts; });
  mics->set_supported(c.supported);
  mics->script({std::vector{zoom_client()}});

  recorder_widget::spawn_loop(app);
  steps.settle();  // the first tick runs at once
  steps.advance(2s);
  steps.advance(2s);

  EXPECT_EQ(mics->reads(), c.reads);
  EXPECT_EQ(mics->support_checks(), c.support_checks);
  // The settings menu learns once whether detection works.
  EXPECT_EQ(menu_refreshes, c.support_checks);
  EXPECT_EQ(app->widget->mic_listing_supported(),
            c.support_checks ? std::optional(c.supported) : std::nullopt);
  // Without a listing the detector was handed an empty list: zoom was never seen.
  EXPECT_EQ(inner([](Inner& i) { return i.detector.seen().contains("zoom"); }), c.reads > 0);
}

INSTANTIATE_TEST_SUITE_P(Ticks, LoopScan,
                         ::testing::Values(ScanCase{"PromptsOff", true, false, true, 0, 0},
                                           ScanCase{"NoCaptureHandle", false, true, true, 0, 0},
                                           ScanCase{"ListingUnsupported", true, true, false, 0, 1},
                                           ScanCase{"Listing", true, true, true, 3, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WidgetTest, AFailedListingSkipsTheSnapshot) {
  sign_in();
  // Zoom uses the microphone throughout; the second listing fails. Had the failure counted as
  // an empty list, zoom's three seconds would start again at 4 s.
  mics->script(
      {std::vector{zoom_client()}, std::unexpected(ReadError::Failed), std::vector{zoom_client()}});
  recorder_widget::spawn_loop(app);
  steps.settle();
  steps.advance(2s);
  EXPECT_EQ(mode(), WidgetMode::Hidden);
  steps.advance(2s);
  EXPECT_EQ(mode(), WidgetMode::Prompt);
  EXPECT_EQ(view().app, "Zoom");
  ui();
  EXPECT_EQ(window_actions(), (std::vector<std::string>{"move 636,48", "unfocusable", "show"}));
}

// The road of a call: prompted, recorded, ended, stopped by the countdown.
TEST_F(WidgetTest, CallRoad) {
  const std::string binding = sign_in();
  mics->script({std::vector{zoom_client()}});
  recorder_widget::spawn_loop(app);
  steps.settle();
  steps.advance(4s);
  ASSERT_EQ(mode(), WidgetMode::Prompt);

  auto caller = widget_page();
  ASSERT_EQ(recorder_widget::recorder_widget_start(app, caller).value(), json::Value(nullptr));
  factory->wait_for_audio();
  const auto lease = supervisor->active_recording_lease_id();
  ASSERT_TRUE(lease);
  EXPECT_EQ(mode(), WidgetMode::Recording);
  auto tracked = inner([](Inner& i) { return i.detector.tracked(); });
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->app, "zoom");
  EXPECT_EQ(tracked->lease_id, *lease);

  // The call ends: no known application uses the microphone any more.
  mics->script({std::vector<meeting_detect::MicClient>{}});
  steps.advance(18s);  // ticks at 6 s (silent since) to 22 s
  EXPECT_EQ(mode(), WidgetMode::Recording);
  steps.advance(4s);  // 26 s: twenty silent seconds
  EXPECT_EQ(mode(), WidgetMode::Ending);
  EXPECT_EQ(view().app, "Zoom");
  EXPECT_EQ(view().countdown_ms, 60'000u);
  steps.advance(58s);
  EXPECT_EQ(view().countdown_ms, 2'000u);
  EXPECT_EQ(runtime->status_account(*supervisor->active_account_recording_stop_identity())->state,
            RecordingStatusState::Recording);

  // The countdown runs out: the tray's stop path ends the recording.
  steps.advance(2s);
  EXPECT_FALSE(supervisor->active_recording_lease_id());
  EXPECT_EQ(mode(), WidgetMode::Stopped);
  EXPECT_FALSE(view().attention);
  EXPECT_TRUE(reported.empty()) << reported.front();
  (void)binding;
}

TEST_F(WidgetTest, KeepDuringTheCountdownKeepsRecording) {
  sign_in();
  mics->script({std::vector{zoom_client()}});
  recorder_widget::spawn_loop(app);
  steps.settle();
  steps.advance(4s);
  auto caller = widget_page();
  ASSERT_EQ(recorder_widget::recorder_widget_start(app, caller).value(), json::Value(nullptr));
  factory->wait_for_audio();
  mics->script({std::vector<meeting_detect::MicClient>{}});
  steps.advance(22s);
  ASSERT_EQ(mode(), WidgetMode::Ending);

  EXPECT_EQ(recorder_widget::recorder_widget_choice(app, caller, WidgetChoice::Keep).value(),
            json::Value(nullptr));
  EXPECT_EQ(mode(), WidgetMode::Recording);
  EXPECT_FALSE(inner([](Inner& i) { return i.detector.tracked().has_value(); }));
  steps.advance(120s);
  EXPECT_EQ(mode(), WidgetMode::Recording);
  EXPECT_TRUE(supervisor->active_recording_lease_id());
}

TEST_F(WidgetTest, ShortcutStopsARecordingOrOpensTheReadySurface) {
  sign_in();
  // Nothing records: the ready surface, focused.
  recorder_widget::on_shortcut(app);
  EXPECT_EQ(mode(), WidgetMode::Ready);
  ui();
  EXPECT_EQ(window_actions(),
            (std::vector<std::string>{"move 636,48", "focusable", "show", "present"}));

  // A start in progress: the widget is only shown.
  inner([](Inner& i) { i.controller.starting = true; });
  set_surface(Surface::hidden());
  recorder_widget::on_shortcut(app);
  ui();
  EXPECT_EQ(mode(), WidgetMode::Hidden);
  EXPECT_EQ(window_actions(), (std::vector<std::string>{"unfocusable", "show"}));
  inner([](Inner& i) { i.controller.starting = false; });

  // A recording under a lease is stopped, whatever the widget shows.
  set_surface(Surface::ready());
  auto caller = widget_page();
  ASSERT_EQ(recorder_widget::recorder_widget_start(app, caller).value(), json::Value(nullptr));
  factory->wait_for_audio();
  const auto principal = *supervisor->active_account_recording_stop_identity();
  recorder_widget::on_shortcut(app);
  ui();
  EXPECT_FALSE(supervisor->active_recording_lease_id());
  EXPECT_EQ(runtime->status_account(principal)->state, RecordingStatusState::Stopped);
  EXPECT_EQ(mode(), WidgetMode::Stopped);
}

TEST_F(WidgetTest, ChoicesActOnTheirSurfacesOnly) {
  struct Case {
    const char* name;
    Surface surface;
    bool active;
    WidgetChoice choice;
    Surface after;
    std::vector<std::string> opened;
  };
  const Surface prompt = Surface::prompt("zoom");
  const std::vector<Case> cases{
      {"dismiss prompt", prompt, false, WidgetChoice::Dismiss, Surface::hidden(), {}},
      {"dismiss ready", Surface::ready(), false, WidgetChoice::Dismiss, Surface::ready(), {}},
      {"close ready", Surface::ready(), false, WidgetChoice::Close, Surface::hidden(), {}},
      {"close while recording",
       Surface::hidden(),
       true,
       WidgetChoice::Close,
       Surface::hidden(),
       {}},
      {"open stopped",
       Surface::stopped(false),
       false,
       WidgetChoice::Open,
       Surface::hidden(),
       {"recordings"}},
      {"open prompt", prompt, false, WidgetChoice::Open, Surface::hidden(), {"main"}},
      {"open while recording",
       Surface::hidden(),
       true,
       WidgetChoice::Open,
       Surface::hidden(),
       {"main"}},
  };
  windows->create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    inner([&](Inner& i) {
      i.controller.surface = c.surface;
      i.controller.active = c.active;
    });
    EXPECT_EQ(recorder_widget::recorder_widget_choice(app, widget_page(), c.choice).value(),
              json::Value(nullptr));
    EXPECT_EQ(inner([](Inner& i) { return i.controller.surface; }), c.after);
    EXPECT_EQ(opened, c.opened);
    ui();
    const bool hidden = c.after != c.surface;
    const std::vector<std::string> expected =
        hidden ? std::vector<std::string>{"unfocusable", "hide"} : std::vector<std::string>{};
    EXPECT_EQ(window_actions(), expected);
  }
}

TEST_F(WidgetTest, MutingKeepsTheListWithinItsBoundsAndRebuildsTheMenu) {
  std::vector<std::string> full;
  for (int i = 0; i < 64; ++i) full.push_back("app" + std::to_string(100 + i));
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases{
      {"catalog key", "zoom", {"teams"}, {"teams", "zoom"}},
      {"twice", "zoom", {"zoom"}, {"zoom"}},
      {"301 bytes", std::string(301, 'k'), {}, {}},
      {"blank", " \t", {}, {}},
      {"65th", "zoom", full, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->widget->prefs().update([&](recorder_prefs::RecorderPrefs& p) { p.muted_apps = c.before; });
    set_surface(Surface::prompt(c.key));
    const int refreshes = menu_refreshes;
    recorder_widget::choose(app, WidgetChoice::Mute);
    EXPECT_EQ(app->widget->prefs().get().muted_apps, c.after);
    EXPECT_EQ(menu_refreshes, refreshes + 1);
    EXPECT_EQ(inner([](Inner& i) { return i.controller.surface; }), Surface::hidden());
  }
  // Saved: a new widget state reads the list back.
  recorder_widget::RecorderWidget reloaded(prefs_dir.path().string(), nullptr, steps);
  EXPECT_EQ(reloaded.prefs().get().muted_apps, full);
}

TEST_F(WidgetTest, TurningPromptsOffHidesAPrompt) {
  set_surface(Surface::prompt("zoom"));
  auto prefs = recorder_widget::toggle_meeting_prompts(app);
  EXPECT_FALSE(prefs.meeting_prompts);
  EXPECT_EQ(mode(), WidgetMode::Hidden);
  windows->create();
  ui();
  EXPECT_EQ(window_actions(), (std::vector<std::string>{"unfocusable", "hide"}));
  // Turning them on shows nothing.
  EXPECT_TRUE(recorder_widget::toggle_meeting_prompts(app).meeting_prompts);
  ui();
  EXPECT_TRUE(window_actions().empty());
}

TEST_F(WidgetTest, MenuItems) {
  const std::string binding = sign_in();
  // Start opens the ready surface; retry the recordings page.
  EXPECT_TRUE(recorder_widget::handle_recording_menu_item(app, "recording_start"));
  EXPECT_EQ(mode(), WidgetMode::Ready);
  EXPECT_TRUE(recorder_widget::handle_recording_menu_item(app, "recording_retry"));
  EXPECT_EQ(opened, std::vector<std::string>{"recordings"});
  // The settings items change the preferences and rebuild the menu.
  app->widget->prefs().update([](recorder_prefs::RecorderPrefs& p) { p.muted_apps = {"zoom"}; });
  EXPECT_TRUE(recorder_widget::handle_recording_menu_item(app, "recording_unmute:zoom"));
  EXPECT_TRUE(app->widget->prefs().get().muted_apps.empty());
  EXPECT_TRUE(recorder_widget::handle_recording_menu_item(app, "recording_detect"));
  EXPECT_FALSE(app->widget->prefs().get().meeting_prompts);
  EXPECT_EQ(menu_refreshes, 2);
  EXPECT_FALSE(recorder_widget::handle_recording_menu_item(app, "quit"));

  // Stop with nothing to stop is quiet; pause and stop act on the recording held.
  EXPECT_TRUE(recorder_widget::handle_recording_menu_item(app, "recording_stop"));
  steps.settle();
  EXPECT_TRUE(reported.empty());
  auto caller = widget_page();
  ASSERT_EQ(recorder_widget::recorder_widget_start(app, caller).value(), json::Value(nullptr));
  factory->wait_for_audio();
  const auto principal = *supervisor->active_account_recording_stop_identity();
  EXPECT_TRUE(recorder_widget::handle_recording_menu_item(app, "recording_pause_resume"));
  steps.settle();
  EXPECT_EQ(runtime->status_account(principal)->state, RecordingStatusState::Paused);
  EXPECT_EQ(mode(), WidgetMode::Paused);
  EXPECT_TRUE(recorder_widget::handle_recording_menu_item(app, "recording_stop"));
  steps.settle();
  EXPECT_EQ(runtime->status_account(principal)->state, RecordingStatusState::Stopped);
  EXPECT_EQ(mode(), WidgetMode::Stopped);

  // A failure is reported, and the widget is refreshed all the same.
  ASSERT_TRUE(supervisor->retain_active_account_recording_lease(binding, kSecondRecording));
  EXPECT_TRUE(recorder_widget::handle_recording_menu_item(app, "recording_pause_resume"));
  steps.settle();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0],
            "Quarn recording tray action could not complete: recording is not active\n");
}

}  // namespace
}  // namespace quarn::recorder::testing
