#include "recorder/recorder_widget_loop.h"

#include <algorithm>
#include <cstdio>

#include "common/interval.h"
#include "common/unicode.h"
#include "recorder/recording_commands.h"

namespace quarn::recorder_widget {

namespace {

constexpr std::string_view kUnmutePrefix = "recording_unmute:";

bool post(const RecorderApp& app, std::function<void()> job) {
  return app.post_to_main && app.post_to_main(std::move(job));
}

// The detector's prompt candidate is no longer offered.
void dismiss_candidate(Inner& inner) {
  if (auto candidate = inner.detector.prompt())
    inner.detector.dismiss_prompt(std::string(*candidate));
}

// Adds `key` to the muted applications unless it is too long, blank, already there or the
// list is full; the list stays in byte order.
void add_muted(std::vector<std::string>& muted, const std::string& key) {
  if (key.size() > recorder_prefs::kMaxPrefText || unicode::is_blank(key)) return;
  if (std::ranges::find(muted, key) != muted.end()) return;
  if (muted.size() >= recorder_prefs::kMaxMutedApps) return;
  muted.push_back(key);
  std::ranges::sort(muted);
}

}  // namespace

void report_line(const RecorderApp& app, const std::string& line) {
  if (app.report) {
    app.report(line);
  } else {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

RecorderContext RecorderApp::context() const {
  std::weak_ptr<supervisor::BridgeSupervisor> weak = supervisor;
  return {widget,
          [weak] {
            auto held = weak.lock();
            return held && held->recording_account_capture_handle().has_value();
          },
          settings_menu, shortcuts};
}

Observed observe_recording(const RecorderApp& app) {
  if (!app.supervisor || !app.runtime) return Observed::idle();
  supervisor::BridgeSupervisor& supervisor = *app.supervisor;
  std::expected<RecordingStatus, std::string> finished;
  if (auto principal = supervisor.active_account_recording_stop_identity()) {
    finished = recorder::finish_recording_status_account(supervisor, *principal,
                                                         app.runtime->status_account(*principal));
  } else if (auto binding = supervisor.active_recording_stop_identity()) {
    finished =
        recorder::finish_recording_status(supervisor, *binding, app.runtime->status(*binding));
  } else {
    return Observed::idle();
  }
  if (!finished) return Observed::unavailable();
  return Observed::of(std::move(*finished));
}

Observed observe_recording_off_main(const RecorderApp& app) {
  // Every caller already runs on a task thread of its own, so the read runs here.
  return observe_recording(app);
}

void spawn_loop(const RecorderHandle& app) {
  if (!app->tasks) return;
  auto schedule = app->schedule ? app->schedule
                                : std::make_shared<PeriodicSchedule>(app->tasks, *app->clock,
                                                                     *app->sleeper);
  schedule->add(kLoopPeriod, std::chrono::nanoseconds::zero(), [app](std::stop_token) {
    tick(app);
    return true;
  });
}

namespace {

// What one tick hands to the controller and the detector.
std::vector<WidgetAction> tick_actions(const RecorderApp& app) {
  RecorderWidget& widget = *app.widget;
  const Observed observed = observe_recording_off_main(app);
  const std::optional<std::string> lease =
      app.supervisor ? app.supervisor->active_recording_lease_id() : std::nullopt;
  const bool recording = lease.has_value() || (observed.kind == Observed::Kind::Status &&
                                               recording_or_paused(observed.status.state));
  const bool is_eligible = eligible(app.context());
  const RecorderPrefs prefs = widget.prefs().get();
  const bool tracking =
      widget.with_inner([](Inner& inner) { return inner.detector.tracked().has_value(); });

  std::optional<std::vector<meeting_detect::MicClient>> clients;
  const bool scan = tracking || (is_eligible && prefs.meeting_prompts);
  if (!scan) {
    clients.emplace();
  } else {
    if (!widget.mic_listing_supported()) {
      const bool supported = app.mic_clients && app.mic_clients->detection_supported();
      if (widget.set_mic_listing_supported(supported) && app.refresh_settings_menu) {
        app.refresh_settings_menu();
      }
    }
    if (widget.mic_listing_supported().value_or(false)) {
      if (auto listed = app.mic_clients->read_mic_clients()) clients = std::move(*listed);
    } else if (!tracking) {
      clients.emplace();
    }
  }

  const std::uint64_t now = widget.now_ms();
  return widget.with_inner([&](Inner& inner) {
    std::vector<WidgetAction> actions = inner.controller.observe(observed);
    if (!clients) return actions;
    meeting_detect::DetectorInput input{.active_lease_id = lease,
                                        .muted = prefs.muted_apps,
                                        .own_pid = app.own_pid,
                                        .prompts_enabled = prefs.meeting_prompts,
                                        .eligible = is_eligible,
                                        .busy = recording};
    for (const auto& event : inner.detector.on_snapshot(now, *clients, input)) {
      auto more = inner.controller.on_detector_event(event);
      actions.insert(actions.end(), more.begin(), more.end());
    }
    // A candidate the widget does not show is not offered again.
    if (auto candidate = inner.detector.prompt()) {
      const Surface& surface = inner.controller.surface;
      if (!(surface.kind == Surface::Kind::Prompt && surface.app == *candidate)) {
        inner.detector.dismiss_prompt(std::string(*candidate));
      }
    }
    return actions;
  });
}

}  // namespace

void tick(const RecorderHandle& app) {
  if (!app->widget) return;
  perform(app, tick_actions(*app));
}

void perform(const RecorderHandle& app, const std::vector<WidgetAction>& actions) {
  for (WidgetAction action : actions) {
    switch (action) {
      case WidgetAction::Show:
      case WidgetAction::ShowFocused: {
        const bool focused = action == WidgetAction::ShowFocused;
        post(*app, [app, view = current_view(app->context()), focused] {
          if (!app->windows) return;
          auto window = ensure_window(app->context(), *app->windows);
          if (!window) {
            report_line(*app, "Quarn recording widget could not open: " + window.error() + "\n");
            return;
          }
          show_window(*app->windows, **window, view, focused);
        });
        break;
      }
      case WidgetAction::Hide:
        post(*app, [app, view = current_view(app->context())] {
          if (!app->windows) return;
          if (auto window = app->windows->existing()) hide_window(*app->windows, *window, view);
        });
        break;
      case WidgetAction::StopAfterCall:
        if (!app->tasks) break;
        app->tasks->spawn([app](std::stop_token) {
          if (auto stopped = stop_native(*app); !stopped) {
            report_line(*app, "Quarn recording could not stop after the call ended: " +
                                  stopped.error() + "\n");
          }
          refresh(app);
        });
        break;
    }
  }
}

void refresh(const RecorderHandle& app) {
  if (!app->tasks) return;
  app->tasks->spawn([app](std::stop_token) {
    if (!app->widget) return;
    const Observed observed = observe_recording_off_main(*app);
    auto actions =
        app->widget->with_inner([&](Inner& inner) { return inner.controller.observe(observed); });
    perform(app, actions);
  });
}

void open_ready(const RecorderHandle& app) {
  if (!app->widget) return;
  auto actions = app->widget->with_inner([](Inner& inner) {
    WidgetController& c = inner.controller;
    dismiss_candidate(inner);
    if (c.active || c.starting) return std::vector<WidgetAction>{WidgetAction::Show};
    c.surface = Surface::ready();
    c.error.reset();
    return std::vector<WidgetAction>{WidgetAction::ShowFocused};
  });
  perform(app, actions);
}

void on_shortcut(const RecorderHandle& app) {
  const bool leased = app->supervisor && app->supervisor->active_recording_lease_id();
  if (!leased) {
    open_ready(app);
    return;
  }
  if (!app->tasks) return;
  app->tasks->spawn([app](std::stop_token) {
    if (auto stopped = stop_native(*app); !stopped) {
      report_line(*app, "Quarn recording shortcut could not stop: " + stopped.error() + "\n");
    }
    refresh(app);
  });
}

void choose(const RecorderHandle& app, WidgetChoice choice) {
  if (!app->widget) return;
  std::optional<std::string> muted;
  Surface before;
  auto actions = app->widget->with_inner([&](Inner& inner) {
    WidgetController& c = inner.controller;
    before = c.surface;
    std::vector<WidgetAction> out;
    switch (choice) {
      case WidgetChoice::Dismiss:
      case WidgetChoice::Mute:
        if (c.surface.kind == Surface::Kind::Prompt && !c.starting) {
          const std::string key = c.surface.app;
          c.surface = Surface::hidden();
          c.error.reset();
          out.push_back(WidgetAction::Hide);
          inner.detector.dismiss_prompt(key);
          if (choice == WidgetChoice::Mute) muted = key;
        }
        break;
      case WidgetChoice::Close:
      case WidgetChoice::Open:
        if (!c.starting && !c.active) {
          if (c.surface.kind == Surface::Kind::Prompt) inner.detector.dismiss_prompt(c.surface.app);
          c.surface = Surface::hidden();
          c.error.reset();
          out.push_back(WidgetAction::Hide);
        }
        break;
      case WidgetChoice::Keep:
        inner.detector.stop_tracking();
        c.ending.reset();
        break;
    }
    return out;
  });
  if (muted) {
    app->widget->prefs().update([&](RecorderPrefs& p) { add_muted(p.muted_apps, *muted); });
    if (app->refresh_settings_menu) app->refresh_settings_menu();
  }
  perform(app, actions);
  if (choice == WidgetChoice::Open) {
    const auto& show =
        before.kind == Surface::Kind::Stopped ? app->show_main_recordings : app->show_main;
    if (show) show();
  }
}

RecorderPrefs toggle_meeting_prompts(const RecorderHandle& app) {
  if (!app->widget) return RecorderPrefs{};
  const RecorderPrefs prefs =
      app->widget->prefs().update([](RecorderPrefs& p) { p.meeting_prompts = !p.meeting_prompts; });
  if (!prefs.meeting_prompts) {
    auto actions = app->widget->with_inner([](Inner& inner) {
      WidgetController& c = inner.controller;
      dismiss_candidate(inner);
      if (c.surface.kind != Surface::Kind::Prompt || c.starting) return std::vector<WidgetAction>{};
      c.surface = Surface::hidden();
      c.error.reset();
      return std::vector<WidgetAction>{WidgetAction::Hide};
    });
    perform(app, actions);
  }
  return prefs;
}

recording_tray::ActionResult stop_native(const RecorderApp& app) {
  if (!app.supervisor || !app.runtime) {
    return std::unexpected(std::string(kRecordingStopUnavailable));
  }
  return recording_tray::stop_native(*app.supervisor, *app.runtime);
}

std::expected<void, std::string> copy_to_clipboard(const RecorderApp& app,
                                                   const std::string& text) {
  if (!app.clipboard || !app.clipboard(text)) {
    return std::unexpected(std::string(kCopyUnavailable));
  }
  return {};
}

bool handle_recording_menu_item(const RecorderHandle& app, std::string_view id) {
  const auto refresh_menu = [&] {
    if (app->refresh_settings_menu) app->refresh_settings_menu();
  };
  if (id == "recording_stop" || id == "recording_pause_resume") {
    if (!app->tasks) return true;
    app->tasks->spawn([app, id = std::string(id)](std::stop_token) {
      std::expected<recording_tray::MenuEvent, std::string> result =
          std::unexpected(std::string(kRecordingStopUnavailable));
      if (app->supervisor && app->runtime) {
        result = recording_tray::dispatch_native_menu_event(*app->supervisor, *app->runtime, id);
      }
      if (!result) {
        report_line(*app,
                    "Quarn recording tray action could not complete: " + result.error() + "\n");
      }
      refresh(app);
    });
  } else if (id == "recording_start") {
    open_ready(app);
  } else if (id == "recording_retry") {
    if (app->show_main_recordings) app->show_main_recordings();
  } else if (id == "recording_detect") {
    toggle_meeting_prompts(app);
    refresh_menu();
  } else if (id == "recording_shortcut") {
    if (app->toggle_shortcut) app->toggle_shortcut();
    refresh_menu();
  } else if (id.starts_with(kUnmutePrefix)) {
    unmute_app(app->context(), id.substr(kUnmutePrefix.size()));
    refresh_menu();
  } else {
    return false;
  }
  return true;
}

}  // namespace quarn::recorder_widget
