#include "recorder/recorder_widget_commands.h"

#include <cmath>

#include "common/ids.h"
#include "common/text_failure.h"
#include "recorder/recorder_locale.h"
#include "recorder/recording_commands.h"

namespace quarn::recorder_widget {

namespace {

std::optional<std::string> caller_refused(const trust::CallingWindow& caller) {
  if (auto allowed = validate_widget(caller); !allowed) return std::string(allowed.error());
  return std::nullopt;
}

// A recording the widget started: its status and id.
struct Started {
  RecordingStatus status;
  std::string recording_id;
};

WidgetError start_error(const recording::RecordingError& error) {
  using K = recording::RecordingErrorKind;
  switch (error.kind()) {
    case K::MicrophonePermissionDenied:
      return WidgetError::Microphone;
    case K::ScreenAndSystemAudioPermissionDenied:
      return WidgetError::Screen;
    case K::OperationBusy:
      return WidgetError::Busy;
    default:
      return WidgetError::Failed;
  }
}

// Authorises the signed-in account and starts its recording; no widget lock is held.
std::expected<Started, WidgetError> start_native(const RecorderApp& app, std::stop_token stop) {
  if (!app.supervisor || !app.runtime) return std::unexpected(WidgetError::NotReady);
  supervisor::BridgeSupervisor& supervisor = *app.supervisor;
  auto handle = supervisor.recording_account_capture_handle();
  if (!handle) return std::unexpected(WidgetError::NotReady);
  // Without the main window's cookies the service decides alone.
  SecretBytes cookie;
  if (auto main = app.main_window ? app.main_window() : nullptr) {
    if (auto header = recorder::recording_cookie_header(*main, app.channel)) {
      cookie = std::move(*header);
    }
  }
  auto principal = supervisor.authorize_recording_account_start(*handle, cookie.view(), stop);
  cookie.clear();
  if (!principal) return std::unexpected(WidgetError::NotReady);
  std::string recording_id = uuid_v4();
  auto started = app.runtime->start_account(*principal, recording_id);
  if (!started) return std::unexpected(start_error(started.error()));
  if (!supervisor.retain_active_account_recording_lease(*handle, recording_id)) {
    (void)app.runtime->stop_account(*principal);
    return std::unexpected(WidgetError::Failed);
  }
  return Started{std::move(*started), std::move(recording_id)};
}

}  // namespace

std::optional<std::pair<int, int>> fitted_widget_size(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  const auto fit = [](double value, int low, int high) {
    return static_cast<int>(std::ceil(std::min(double(high), std::max(double(low), value))));
  };
  return std::pair{fit(width, kMinWidgetWidth, kMaxWidgetWidth),
                   fit(height, kMinWidgetHeight, kMaxWidgetHeight)};
}

WidgetReply recorder_widget_state(const RecorderHandle& app, const trust::CallingWindow& caller) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  if (!app->widget) return text_failure(kRecorderUnavailable);
  RecorderWidget& widget = *app->widget;
  const Observed observed = observe_recording_off_main(*app);
  const bool available = eligible(app->context());
  const bool shortcut = widget.shortcut_registered.load() && widget.prefs().get().shortcut;
  const std::uint64_t now = widget.now_ms();
  std::vector<WidgetAction> actions;
  const WidgetView view = widget.with_inner([&](Inner& inner) {
    actions = inner.controller.observe(observed);
    return view_of(inner, available, now, shortcut);
  });
  perform(app, actions);
  auto value = json::parse_strict(to_json_text(view));
  if (!value) return text_failure(kRecorderUnavailable);
  return std::move(*value);
}

WidgetReply recorder_widget_start(const RecorderHandle& app, const trust::CallingWindow& caller,
                                  std::stop_token stop) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  if (!app->widget) return text_failure(error_name(WidgetError::Failed));
  RecorderWidget& widget = *app->widget;

  // Claim the start. A refusal here is answered only: the widget keeps what it shows.
  struct Claim {
    std::optional<WidgetError> refused;
    std::optional<std::string> app_key;  // the prompt's application; none from the ready surface
  };
  const Claim claim = widget.with_inner([](Inner& inner) -> Claim {
    WidgetController& c = inner.controller;
    if (c.active || c.starting) return {WidgetError::Busy, std::nullopt};
    std::optional<std::string> key;
    if (c.surface.kind == Surface::Kind::Prompt) {
      key = c.surface.app;
    } else if (c.surface.kind != Surface::Kind::Ready) {
      return {WidgetError::Failed, std::nullopt};
    }
    c.starting = true;
    c.error.reset();
    return {std::nullopt, std::move(key)};
  });
  if (claim.refused) return text_failure(error_name(*claim.refused));

  const auto outcome = start_native(*app, stop);

  auto actions = widget.with_inner([&](Inner& inner) {
    if (outcome) {
      // The detector watches the prompted call for its end.
      if (claim.app_key) {
        inner.detector.track_recording(*claim.app_key, outcome->recording_id);
      } else {
        inner.detector.stop_tracking();
      }
      return inner.controller.finish_start(outcome->status);
    }
    return inner.controller.finish_start(std::unexpected(outcome.error()));
  });
  perform(app, actions);
  if (!outcome) return text_failure(error_name(outcome.error()));
  return json::Value(nullptr);
}

WidgetReply recorder_widget_pause(const RecorderHandle& app, const trust::CallingWindow& caller) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  if (!app->supervisor || !app->runtime) return text_failure(kPauseUnavailable);
  if (auto paused = recording_tray::pause_resume_native(*app->supervisor, *app->runtime); !paused) {
    return text_failure(paused.error());
  }
  return json::Value(nullptr);
}

WidgetReply recorder_widget_stop(const RecorderHandle& app, const trust::CallingWindow& caller) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  auto stopped = stop_native(*app);
  refresh(app);
  if (!stopped) return text_failure(stopped.error());
  return json::Value(nullptr);
}

WidgetReply recorder_widget_choice(const RecorderHandle& app, const trust::CallingWindow& caller,
                                   WidgetChoice choice) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  choose(app, choice);
  return json::Value(nullptr);
}

WidgetReply recorder_widget_copy_notice(const RecorderHandle& app,
                                        const trust::CallingWindow& caller) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  const std::string notice(recorder_locale::strings().notice);
  if (auto copied = copy_to_clipboard(*app, notice); !copied) return text_failure(copied.error());
  return json::Value(nullptr);
}

WidgetReply recorder_widget_collapse(const RecorderHandle& app, const trust::CallingWindow& caller,
                                     bool collapsed) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  if (!app->widget) return text_failure(kRecorderUnavailable);
  app->widget->with_inner([&](Inner& inner) { inner.controller.collapsed = collapsed; });
  app->widget->update_prefs(RecorderWidget::SetCollapsed{collapsed});
  return json::Value(nullptr);
}

WidgetReply recorder_widget_fit(const RecorderHandle& app, const trust::CallingWindow& caller,
                                double width, double height) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  const auto size = fitted_widget_size(width, height);
  if (!size) return text_failure(kInvalidWidgetSize);
  auto windows = app->windows;
  const bool posted = windows && app->post_to_main && app->post_to_main([windows, size] {
    if (auto window = windows->existing()) window->resize(size->first, size->second);
  });
  if (!posted) return text_failure(kWidgetSizeUnavailable);
  return json::Value(nullptr);
}

WidgetReply recorder_widget_drag(const RecorderHandle& app, const trust::CallingWindow& caller) {
  if (auto refused = caller_refused(caller)) return text_failure(*refused);
  auto windows = app->windows;
  const bool posted = windows && app->post_to_main && app->post_to_main([windows] {
    if (auto window = windows->existing()) window->begin_drag();
  });
  if (!posted) return text_failure(kWidgetDragUnavailable);
  return json::Value(nullptr);
}

}  // namespace quarn::recorder_widget
