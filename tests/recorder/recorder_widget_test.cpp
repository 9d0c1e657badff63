#include "recorder/recorder_widget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "recorder/recorder_locale.h"
#include "recorder_language.h"
#include "scratch_dir.h"
#include "stepped_time.h"

namespace quarn::recorder_widget {
namespace {

using Kind = DetectorEvent::Kind;
using A = WidgetAction;
using recorder_prefs::SharedPrefs;

RecordingStatus status(RecordingStatusState state, std::uint64_t remaining = 17'000'000) {
  RecordingStatus s;
  s.state = state;
  s.recording_id = "rec-1";
  s.remaining_ms = remaining;
  return s;
}
const RecordingStatus kRecording = status(RecordingStatusState::Recording);
const RecordingStatus kPaused = status(RecordingStatusState::Paused);
const RecordingStatus kStopped = status(RecordingStatusState::Stopped);
const RecordingStatus kError = status(RecordingStatusState::Error);

struct Start {
  std::expected<RecordingStatus, WidgetError> result;
};
struct SetStarting {};
struct OpenReady {};  // the user opened the widget to start a recording
using Input = std::variant<Observed, DetectorEvent, Start, SetStarting, OpenReady>;

struct Step {
  std::uint64_t at;  // the view's now
  Input input;
  std::vector<WidgetAction> actions;
  WidgetMode mode;
  const char* check = nullptr;  // a further view member, see below
};

std::vector<WidgetAction> apply(WidgetController& c, const Input& input) {
  if (auto* o = std::get_if<Observed>(&input)) return c.observe(*o);
  if (auto* e = std::get_if<DetectorEvent>(&input)) return c.on_detector_event(*e);
  if (auto* s = std::get_if<Start>(&input)) return c.finish_start(s->result);
  if (std::holds_alternative<OpenReady>(input)) {
    c.surface = Surface::ready();
    return {A::ShowFocused};
  }
  c.starting = true;
  return {};
}

void play(const char* name, const std::vector<Step>& steps, bool available = true) {
  Inner inner{meeting_detect::Detector(), WidgetController()};
  int index = 0;
  for (const auto& step : steps) {
    auto actions = apply(inner.controller, step.input);
    WidgetView view = view_of(inner, available, step.at, false);
    EXPECT_EQ(actions, step.actions) << name << ", step " << index;
    EXPECT_EQ(mode_name(view.mode), mode_name(step.mode)) << name << ", step " << index;
    if (step.check != nullptr) {
      EXPECT_EQ(to_json_text(view), step.check) << name << ", step " << index;
    }
    ++index;
  }
}

DetectorEvent event(Kind kind, const char* app = "zoom", std::uint64_t stop_at = 0) {
  return DetectorEvent{kind, app, stop_at};
}

TEST(WidgetController, Transitions) {
  using M = WidgetMode;
  const auto idle = Observed::idle();
  const auto unavailable = Observed::unavailable();
  play("a recording observed twice shows once; an error end needs attention",
       {{0, Observed::of(kRecording), {A::Show}, M::Recording},
        {1, Observed::of(kRecording), {}, M::Recording},
        {2, Observed::of(kPaused), {}, M::Paused},
        {3,
         Observed::of(kError),
         {A::Show},
         M::Stopped,
         R"({"mode":"stopped","app":null,"elapsedMs":0,"countdownMs":null,"canStart":false,)"
         R"("starting":false,"error":null,"attention":true,"collapsed":false,"shortcut":false})"}});
  play("an idle end without attention",
       {{0, Observed::of(kRecording), {A::Show}, M::Recording},
        {1,
         idle,
         {A::Show},
         M::Stopped,
         R"({"mode":"stopped","app":null,"elapsedMs":0,"countdownMs":null,"canStart":false,)"
         R"("starting":false,"error":null,"attention":false,"collapsed":false,"shortcut":false})"},
        {2, Observed::of(kStopped), {}, M::Stopped}});
  play("prompts: shown on hidden and stopped, ignored on prompt, ready-like and recording",
       {{0, idle, {}, M::Hidden},
        {1, event(Kind::Prompt), {A::Show}, M::Prompt},
        {2, event(Kind::Prompt, "teams"), {}, M::Prompt},
        {3, event(Kind::PromptWithdrawn, "teams"), {}, M::Prompt},
        {4, event(Kind::PromptWithdrawn), {A::Hide}, M::Hidden},
        {5, Observed::of(kRecording), {A::Show}, M::Recording},
        {6, event(Kind::Prompt), {}, M::Recording},
        {7, idle, {A::Show}, M::Stopped},
        {8, event(Kind::Prompt), {A::Show}, M::Prompt}});
  play("no prompt while starting; a failed start keeps the surface with its error",
       {{0, idle, {}, M::Hidden},
        {1, event(Kind::Prompt), {A::Show}, M::Prompt},
        {2, SetStarting{}, {}, M::Prompt},
        {3, event(Kind::PromptWithdrawn), {}, M::Prompt},
        {4,
         Start{std::unexpected(WidgetError::Microphone)},
         {},
         M::Prompt,
         R"({"mode":"prompt","app":"Zoom","elapsedMs":0,"countdownMs":null,"canStart":true,)"
         R"("starting":false,"error":"microphone","attention":false,"collapsed":false,)"
         R"("shortcut":false})"},
        {5, Start{kRecording}, {A::Show}, M::Recording}});
  play("call ends, the countdown runs out and the stop is asked for",
       {{0, Observed::of(kRecording), {A::Show}, M::Recording},
        {1000,
         event(Kind::CallEnded, "teams", 61000),
         {A::Show},
         M::Ending,
         R"({"mode":"ending","app":"Microsoft Teams","elapsedMs":1000000,"countdownMs":60000,)"
         R"("canStart":false,"starting":false,"error":null,"attention":false,"collapsed":false,)"
         R"("shortcut":false})"},
        {70000, event(Kind::CallResumed, "teams"), {}, M::Recording},
        {80000, event(Kind::CallEnded, "teams", 90000), {A::Show}, M::Ending},
        {95000,
         Observed::of(kRecording),
         {},
         M::Ending,
         R"({"mode":"ending","app":"Microsoft Teams","elapsedMs":1000000,"countdownMs":0,)"
         R"("canStart":false,"starting":false,"error":null,"attention":false,"collapsed":false,)"
         R"("shortcut":false})"},
        {95001, event(Kind::AutoStop, "teams"), {A::StopAfterCall}, M::Recording}});
  play("call events wait for a readable status and are replayed in order",
       {{0, Observed::of(kRecording), {A::Show}, M::Recording},
        {1, unavailable, {}, M::Recording},
        {2, event(Kind::CallEnded, "zoom", 500), {}, M::Recording},
        {3, event(Kind::CallResumed), {}, M::Recording},
        {4, event(Kind::CallEnded, "zoom", 900), {}, M::Recording},
        {5, Observed::of(kRecording), {A::Show, A::Show}, M::Ending}});
  play("a replayed call end shows nothing once the recording is gone",
       {{0, Observed::of(kRecording), {A::Show}, M::Recording},
        {1, unavailable, {}, M::Recording},
        {2, event(Kind::CallEnded, "zoom", 500), {}, M::Recording},
        {3, event(Kind::AutoStop), {}, M::Recording},
        {4, idle, {A::Show}, M::Stopped}});
  play("a prompt never replaces the ready surface",
       {{0, idle, {}, M::Hidden},
        {1, OpenReady{}, {A::ShowFocused}, M::Ready},
        {2, event(Kind::Prompt), {}, M::Ready},
        {3, event(Kind::PromptWithdrawn), {}, M::Ready}});

  WidgetController stale;
  stale.observe(idle);
  stale.ending = Ending{"zoom", 500};
  EXPECT_TRUE(stale.on_detector_event(event(Kind::CallResumed)).empty());
  EXPECT_EQ(stale.ending, std::nullopt) << "a stale ending is cleared with nothing active";
}

TEST(WidgetController, SeventeenQueuedEventsKeepSixteen) {
  WidgetController c;
  c.observe(Observed::of(kRecording));
  c.observe(Observed::unavailable());
  for (int i = 0; i < 17; ++i) {
    EXPECT_TRUE(c.on_detector_event(event(Kind::CallEnded, "zoom", 1000 + i)).empty());
  }
  ASSERT_EQ(c.pending_events.size(), 16u);
  EXPECT_EQ(c.pending_events.back().stop_at_ms, 1015u);
  auto actions = c.observe(Observed::of(kRecording));
  EXPECT_EQ(actions.size(), 16u);
  EXPECT_TRUE(c.pending_events.empty());
  ASSERT_TRUE(c.ending.has_value());
  EXPECT_EQ(c.ending->deadline_ms, 1015u);
}

TEST(WidgetView, Surfaces) {
  struct Case {
    const char* name;
    WidgetController controller;
    bool available;
    std::string json;
  };
  auto with = [](auto change) {
    WidgetController c(true);  // collapsed is stored but only shown while recording
    change(c);
    return c;
  };
  const Case cases[] = {
      {"ready without a capture handle",
       with([](WidgetController& c) { c.surface = Surface::ready(); }), false,
       R"({"mode":"ready","app":null,"elapsedMs":0,"countdownMs":null,"canStart":false,)"
       R"("starting":false,"error":"not_ready","attention":false,"collapsed":false,"shortcut":true})"},
      {"ready with an earlier error", with([](WidgetController& c) {
         c.surface = Surface::ready();
         c.error = WidgetError::Busy;
       }),
       false,
       R"({"mode":"ready","app":null,"elapsedMs":0,"countdownMs":null,"canStart":false,)"
       R"("starting":false,"error":"busy","attention":false,"collapsed":false,"shortcut":true})"},
      {"prompt while starting", with([](WidgetController& c) {
         c.surface = Surface::prompt("unlisted_app");
         c.starting = true;
       }),
       true,
       R"({"mode":"prompt","app":"unlisted_app","elapsedMs":0,"countdownMs":null,)"
       R"("canStart":false,"starting":true,"error":null,"attention":false,"collapsed":false,)"
       R"("shortcut":true})"},
      {"hidden keeps an error", with([](WidgetController& c) { c.error = WidgetError::Failed; }),
       true,
       R"({"mode":"hidden","app":null,"elapsedMs":0,"countdownMs":null,"canStart":false,)"
       R"("starting":false,"error":"failed","attention":false,"collapsed":false,"shortcut":true})"},
      {"recording past the limit, collapsed", with([](WidgetController& c) {
         c.observe(Observed::of(status(RecordingStatusState::Recording, 18'000'001)));
         c.error = WidgetError::Failed;
       }),
       true,
       R"({"mode":"recording","app":null,"elapsedMs":0,"countdownMs":null,"canStart":false,)"
       R"("starting":false,"error":null,"attention":false,"collapsed":true,"shortcut":true})"},
      {"paused, collapsed", with([](WidgetController& c) {
         c.observe(Observed::of(status(RecordingStatusState::Paused, 0)));
       }),
       true,
       R"({"mode":"paused","app":null,"elapsedMs":18000000,"countdownMs":null,"canStart":false,)"
       R"("starting":false,"error":null,"attention":false,"collapsed":true,"shortcut":true})"},
  };
  for (const auto& c : cases) {
    Inner inner{meeting_detect::Detector(), c.controller};
    EXPECT_EQ(to_json_text(view_of(inner, c.available, 5000, true)), c.json) << c.name;
  }
}

TEST(WidgetView, AppNamesInTheChosenLanguage) {
  Inner inner{meeting_detect::Detector(), WidgetController()};
  inner.controller.surface = Surface::prompt("tencent_meeting");
  quarn::testing::in_fresh_process([&] {
    ASSERT_TRUE(recorder_locale::set_locale(recorder_locale::RecorderLocale::ZhTw));
    EXPECT_EQ(view_of(inner, true, 0, false).app, "騰訊會議");
    EXPECT_EQ(app_display_name(inner.detector.catalog(), "zoom"), "Zoom");
    EXPECT_EQ(app_display_name(inner.detector.catalog(), "not_a_key"), "not_a_key");
  });
}

class ManualClock final : public Clock {
 public:
  SystemTime now() const override { return SystemTime(std::chrono::milliseconds(ms_.load())); }
  SteadyTime steady_now() const override {
    return SteadyTime(std::chrono::milliseconds(ms_.load()));
  }
  void advance(std::int64_t ms) { ms_ += ms; }

 private:
  std::atomic<std::int64_t> ms_{1'000'000};
};

TEST(RecorderWidget, CurrentViewAndTheShortcutHint) {
  EXPECT_EQ(current_view(RecorderContext{}), std::nullopt);
  EXPECT_EQ(set_shortcut_pref(RecorderContext{}, false), recorder_prefs::RecorderPrefs{});

  quarn::testing::ScratchDir dir;
  ManualClock clock;
  auto widget = std::make_shared<RecorderWidget>(dir.path().string(), nullptr, clock);
  bool capture = false;
  RecorderContext context{widget, [&] { return capture; }};
  clock.advance(2500);
  EXPECT_EQ(widget->now_ms(), 2500u);

  widget->with_inner([](Inner& inner) {
    inner.controller.observe(Observed::of(kRecording));
    inner.controller.on_detector_event(event(Kind::CallEnded, "zoom", 10000));
  });
  auto view = current_view(context);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->countdown_ms, 7500u);
  EXPECT_TRUE(view->shortcut);

  widget->shortcut_registered = false;
  EXPECT_FALSE(current_view(context)->shortcut) << "not registered";
  widget->shortcut_registered = true;
  EXPECT_FALSE(set_shortcut_pref(context, false).shortcut);
  EXPECT_FALSE(current_view(context)->shortcut) << "preference off";

  EXPECT_FALSE(eligible(context));
  capture = true;
  EXPECT_TRUE(eligible(context));
  EXPECT_FALSE(eligible(RecorderContext{widget, nullptr}));
}

TEST(RecorderWidget, PreferenceOperations) {
  quarn::testing::ScratchDir dir;
  std::vector<std::string> reports;
  std::atomic<int> saving{0};
  std::atomic<bool> overlapped{false};
  bool fail = false;
  auto prefs = std::make_shared<SharedPrefs>(
      recorder_prefs::RecorderPrefs{},
      [&](const recorder_prefs::RecorderPrefs&) -> std::expected<void, std::string> {
        if (saving.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saving.fetch_sub(1);
        if (fail) return std::unexpected(std::string("disk full"));
        return {};
      },
      [&](std::string_view line) { reports.emplace_back(line); });
  std::vector<std::optional<std::string>> handed;
  auto widget = std::make_shared<RecorderWidget>(
      prefs, [&](const std::optional<std::string>& mic) { handed.push_back(mic); });
  RecorderContext context{widget, nullptr};

  struct Mic {
    std::optional<std::string> given, stored;
  };
  const Mic mics[] = {
      {"   ", std::nullopt}, {" USB Mic ", " USB Mic "}, {std::nullopt, std::nullopt}};
  for (const auto& m : mics) {
    EXPECT_EQ(widget->set_microphone(m.given), m.stored);
    EXPECT_EQ(prefs->get().microphone, m.stored);
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed.back(), m.stored);
  }

  prefs->update([](recorder_prefs::RecorderPrefs& p) { p.muted_apps = {"teams", "zoom", "zoom"}; });
  EXPECT_EQ(unmute_app(context, "zoom").muted_apps, std::vector<std::string>{"teams"});

  EXPECT_EQ(widget->update_prefs(RecorderWidget::SetPosition{10.5, -2}).widget_position,
            (recorder_prefs::WidgetPosition{10.5, -2}));
  fail = true;
  EXPECT_TRUE(widget->update_prefs(RecorderWidget::SetCollapsed{true}).widget_collapsed);
  EXPECT_TRUE(prefs->get().widget_collapsed) << "the change stays when the save fails";
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Quarn recorder preferences could not be saved: disk full\n");
  fail = false;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        widget->update_prefs(RecorderWidget::SetPosition{double(t), double(i)});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load()) << "two saves ran at once";
}

TEST(RecorderWidget, StartsFromTheStoredPreferences) {
  quarn::testing::ScratchDir dir;
  dir.file(recorder_prefs::kPrefsFileName, R"({"widgetCollapsed":true})");
  RecorderWidget widget(dir.path().string(), nullptr);
  EXPECT_TRUE(widget.with_inner([](Inner& inner) { return inner.controller.collapsed; }));
  EXPECT_EQ(widget.mic_listing_supported(), std::nullopt);
  widget.set_mic_listing_supported(false);
  widget.set_mic_listing_supported(true);
  EXPECT_EQ(widget.mic_listing_supported(), false) << "the first answer is kept";
  EXPECT_EQ(widget.app_name("wechat"), widget.app_name("wechat"));
  EXPECT_EQ(widget.app_name("nope"), "nope");
}

}  // namespace
}  // namespace quarn::recorder_widget
