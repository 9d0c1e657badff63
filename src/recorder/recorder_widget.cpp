#include "recorder/recorder_widget.h"

#include "common/json/json.h"
#include "common/unicode.h"
#include "recorder/recorder_locale.h"
#include "recording/store/recording_validation.h"

namespace quarn::recorder_widget {

using Kind = DetectorEvent::Kind;

std::atomic<bool> activated_for_ready{false};

std::string_view mode_name(WidgetMode mode) {
  switch (mode) {
    case WidgetMode::Hidden:
      return "hidden";
    case WidgetMode::Prompt:
      return "prompt";
    case WidgetMode::Ready:
      return "ready";
    case WidgetMode::Recording:
      return "recording";
    case WidgetMode::Paused:
      return "paused";
    case WidgetMode::Ending:
      return "ending";
    case WidgetMode::Stopped:
      return "stopped";
  }
  return "hidden";
}

std::string_view error_name(WidgetError error) {
  switch (error) {
    case WidgetError::NotReady:
      return "not_ready";
    case WidgetError::Microphone:
      return "microphone";
    case WidgetError::Screen:
      return "screen";
    case WidgetError::Busy:
      return "busy";
    case WidgetError::Failed:
      return "failed";
  }
  return "failed";
}

std::vector<WidgetAction> WidgetController::end_recording(bool attention) {
  active = false;
  ending.reset();
  surface = Surface::stopped(attention);
  return {WidgetAction::Show};
}

std::vector<WidgetAction> WidgetController::observe(const Observed& observed) {
  if (observed.kind == Observed::Kind::Unavailable) {
    status_known = false;
    return {};
  }
  status_known = true;
  std::vector<WidgetAction> actions;
  if (observed.kind == Observed::Kind::Status) {
    status = observed.status;
    const bool running = recording_or_paused(observed.status.state);
    if (!active && running) {
      active = true;
      surface = Surface::hidden();
      error.reset();
      actions.push_back(WidgetAction::Show);
    } else if (active && !running) {
      actions = end_recording(observed.status.state == RecordingStatusState::Error);
    }
  } else {
    status.reset();
    if (active) actions = end_recording(false);
  }
  // Call events that waited for a readable status, in the order they came.
  std::vector<DetectorEvent> queued = std::move(pending_events);
  pending_events.clear();
  for (const auto& event : queued) {
    auto more = on_detector_event(event);
    actions.insert(actions.end(), more.begin(), more.end());
  }
  return actions;
}

std::vector<WidgetAction> WidgetController::on_detector_event(const DetectorEvent& event) {
  const bool call_event = event.kind == Kind::CallEnded || event.kind == Kind::CallResumed ||
                          event.kind == Kind::AutoStop;
  if (!status_known && call_event) {
    if (pending_events.size() < kMaxPendingEvents) pending_events.push_back(event);
    return {};
  }
  switch (event.kind) {
    case Kind::Prompt:
      if (!active && !starting &&
          (surface.kind == Surface::Kind::Hidden || surface.kind == Surface::Kind::Stopped)) {
        surface = Surface::prompt(event.app);
        error.reset();
        return {WidgetAction::Show};
      }
      return {};
    case Kind::PromptWithdrawn:
      if (!starting && surface.kind == Surface::Kind::Prompt && surface.app == event.app) {
        surface = Surface::hidden();
        error.reset();
        return {WidgetAction::Hide};
      }
      return {};
    case Kind::CallEnded:
      if (!active) return {};
      ending = Ending{event.app, event.stop_at_ms};
      return {WidgetAction::Show};
    case Kind::CallResumed:
      ending.reset();
      return {};
    case Kind::AutoStop:
      if (!active) return {};
      ending.reset();
      return {WidgetAction::StopAfterCall};
  }
  return {};
}

std::vector<WidgetAction> WidgetController::finish_start(
    std::expected<RecordingStatus, WidgetError> result) {
  starting = false;
  if (!result) {
    error = result.error();
    return {};
  }
  return observe(Observed::of(std::move(*result)));
}

std::string to_json_text(const WidgetView& view) {
  json::Value doc = json::Value::object();
  doc["mode"] = mode_name(view.mode);
  doc["app"] = view.app ? json::Value(*view.app) : json::Value(nullptr);
  doc["elapsedMs"] = view.elapsed_ms;
  doc["countdownMs"] = view.countdown_ms ? json::Value(*view.countdown_ms) : json::Value(nullptr);
  doc["canStart"] = view.can_start;
  doc["starting"] = view.starting;
  doc["error"] = view.error ? json::Value(error_name(*view.error)) : json::Value(nullptr);
  doc["attention"] = view.attention;
  doc["collapsed"] = view.collapsed;
  doc["shortcut"] = view.shortcut;
  // Display names come from the catalog and status texts from this program: always UTF-8.
  return *json::write_compact(doc);
}

std::string app_display_name(const meeting_detect::AppCatalog& catalog, std::string_view key) {
  const meeting_detect::KnownApp* app = catalog.find(key);
  if (app == nullptr) return std::string(key);
  switch (recorder_locale::current_locale()) {
    case recorder_locale::RecorderLocale::ZhTw:
      return std::string(app->names.zh_tw);
    case recorder_locale::RecorderLocale::ZhCn:
      return std::string(app->names.zh_cn);
    case recorder_locale::RecorderLocale::En:
      break;
  }
  return std::string(app->names.en);
}

WidgetView view_of(const Inner& inner, bool available, std::uint64_t now_ms, bool shortcut) {
  const WidgetController& c = inner.controller;
  WidgetView view;
  view.starting = c.starting;
  view.shortcut = shortcut;
  if (c.status && c.active && recording_or_paused(c.status->state)) {
    const std::uint64_t limit = recording::kMaxRecordingDurationMs;
    view.elapsed_ms = c.status->remaining_ms >= limit ? 0 : limit - c.status->remaining_ms;
    if (c.ending) {
      view.mode = WidgetMode::Ending;
      view.app = app_display_name(inner.detector.catalog(), c.ending->app);
      view.countdown_ms = c.ending->deadline_ms > now_ms ? c.ending->deadline_ms - now_ms : 0;
    } else {
      view.mode = c.status->state == RecordingStatusState::Paused ? WidgetMode::Paused
                                                                  : WidgetMode::Recording;
      view.collapsed = c.collapsed;
    }
    return view;
  }
  view.error = c.error;
  switch (c.surface.kind) {
    case Surface::Kind::Hidden:
      view.mode = WidgetMode::Hidden;
      break;
    case Surface::Kind::Prompt:
    case Surface::Kind::Ready:
      if (c.surface.kind == Surface::Kind::Prompt) {
        view.mode = WidgetMode::Prompt;
        view.app = app_display_name(inner.detector.catalog(), c.surface.app);
      } else {
        view.mode = WidgetMode::Ready;
      }
      view.can_start = available && !c.starting;
      if (!view.error && !available) view.error = WidgetError::NotReady;
      break;
    case Surface::Kind::Stopped:
      view.mode = WidgetMode::Stopped;
      view.attention = c.surface.attention;
      break;
  }
  return view;
}

RecorderWidget::RecorderWidget(const std::string& data_dir,
                               MicrophoneSetter set_preferred_microphone, const Clock& clock)
    : RecorderWidget(
          recorder_prefs::SharedPrefs::load(data_dir + "/" + recorder_prefs::kPrefsFileName),
          std::move(set_preferred_microphone), clock) {}

RecorderWidget::RecorderWidget(std::shared_ptr<recorder_prefs::SharedPrefs> prefs,
                               MicrophoneSetter set_preferred_microphone, const Clock& clock)
    : clock_(clock),
      prefs_(std::move(prefs)),
      set_preferred_microphone_(std::move(set_preferred_microphone)),
      inner_{meeting_detect::Detector(), WidgetController(prefs_->get().widget_collapsed)} {
  created_ = clock_.steady_now();
}

std::uint64_t RecorderWidget::now_ms() const {
  auto elapsed = clock_.steady_now() - created_;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<bool> RecorderWidget::mic_listing_supported() const {
  int value = mic_listing_.load();
  if (value < 0) return std::nullopt;
  return value == 1;
}

bool RecorderWidget::set_mic_listing_supported(bool supported) {
  int unset = -1;
  return mic_listing_.compare_exchange_strong(unset, supported ? 1 : 0);
}

RecorderPrefs RecorderWidget::update_prefs(const PrefsChange& change) {
  return prefs_->update([&](RecorderPrefs& p) {
    if (const auto* position = std::get_if<SetPosition>(&change)) {
      p.widget_position = recorder_prefs::WidgetPosition{position->x, position->y};
    } else {
      p.widget_collapsed = std::get<SetCollapsed>(change).collapsed;
    }
  });
}

std::optional<std::string> RecorderWidget::set_microphone(std::optional<std::string> name) {
  if (name && unicode::is_blank(*name)) name.reset();
  auto stored = prefs_->update([&](RecorderPrefs& p) { p.microphone = name; }).microphone;
  if (set_preferred_microphone_) set_preferred_microphone_(stored);
  return stored;
}

std::string RecorderWidget::app_name(std::string_view key) {
  return with_inner([&](Inner& inner) { return app_display_name(inner.detector.catalog(), key); });
}

bool eligible(const RecorderContext& context) {
  return context.account_capture_available && context.account_capture_available();
}

std::optional<WidgetView> current_view(const RecorderContext& context) {
  if (!context.widget) return std::nullopt;
  RecorderWidget& widget = *context.widget;
  const bool available = eligible(context);
  const bool shortcut = widget.shortcut_registered.load() && widget.prefs().get().shortcut;
  const std::uint64_t now = widget.now_ms();
  return widget.with_inner([&](Inner& inner) { return view_of(inner, available, now, shortcut); });
}

RecorderPrefs set_shortcut_pref(const RecorderContext& context, bool enabled) {
  if (!context.widget) return RecorderPrefs{};
  return context.widget->prefs().update([&](RecorderPrefs& p) { p.shortcut = enabled; });
}

RecorderPrefs unmute_app(const RecorderContext& context, std::string_view key) {
  if (!context.widget) return RecorderPrefs{};
  return context.widget->prefs().update(
      [&](RecorderPrefs& p) { std::erase(p.muted_apps, std::string(key)); });
}

}  // namespace quarn::recorder_widget
