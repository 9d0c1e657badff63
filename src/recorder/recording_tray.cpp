#include "recorder/recording_tray.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "recorder/recorder_locale.h"
#include "recorder/recording_commands.h"
#include "recording/upload/recording_error.h"

namespace quarn::recording_tray {

namespace {

using recording::RecordingStatusState;

TrayPresentation signed_out() {
  const recorder_locale::Strings& texts = recorder_locale::strings();
  TrayPresentation shown;
  shown.status = texts.traySignedOut;
  shown.pending = texts.trayPendingUnknown;
  shown.pause_label = texts.trayPause;
  shown.retry_label = texts.trayReview;
  shown.start_enabled = true;
  return shown;
}

std::string filled(std::string_view text, const std::string& elapsed) {
  return recorder_locale::fill(text, "{elapsed}", elapsed);
}

ActionResult action_result(const std::expected<RecordingStatus, recording::RecordingError>& r) {
  if (!r) return std::unexpected(recording::message(r.error()));
  return std::optional<RecordingStatus>(*r);
}

ActionResult action_result(const std::expected<RecordingStatus, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return std::optional<RecordingStatus>(*r);
}

void to_stderr(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

std::string elapsed_text(std::uint64_t remaining_ms) {
  const std::uint64_t elapsed = recording::kMaxRecordingDurationMs -
                                std::min(remaining_ms, recording::kMaxRecordingDurationMs);
  const std::uint64_t seconds = elapsed / 1000;
  if (elapsed < 3'600'000) return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

TrayPresentation present(const std::optional<RecordingStatus>& status, bool has_identity) {
  TrayPresentation shown = signed_out();
  if (!status) return shown;
  const recorder_locale::Strings& texts = recorder_locale::strings();
  const std::string elapsed = elapsed_text(status->remaining_ms);
  switch (status->state) {
    case RecordingStatusState::Idle:
      shown.status = texts.trayReady;
      break;
    case RecordingStatusState::Recording:
    case RecordingStatusState::Paused: {
      const bool paused = status->state == RecordingStatusState::Paused;
      shown.status = filled(paused ? texts.trayPaused : texts.trayRecording, elapsed);
      shown.title = elapsed;
      shown.icon = paused ? IconMode::Paused : IconMode::Recording;
      shown.pause_label = paused ? texts.trayResume : texts.trayPause;
      shown.pause_enabled = has_identity;
      shown.stop_enabled = has_identity;
      shown.start_enabled = false;
      break;
    }
    case RecordingStatusState::Stopped:
      shown.status = status->remaining_ms > 0 ? filled(texts.traySaved, elapsed)
                                              : std::string(texts.traySavedAtLimit);
      break;
    case RecordingStatusState::Uploading:
      shown.status = texts.trayUploading;
      break;
    case RecordingStatusState::Uploaded:
      shown.status = texts.trayUploaded;
      break;
    case RecordingStatusState::Error:
      shown.status = texts.trayNeedsAttention;
      shown.retry_enabled = true;
      break;
  }
  return shown;
}

TrayPresentation status_unavailable(bool has_identity) {
  TrayPresentation shown = signed_out();
  shown.status = recorder_locale::strings().trayStatusUnavailable;
  shown.stop_enabled = has_identity;
  shown.start_enabled = !has_identity;
  return shown;
}

TrayPresentation owner_neutral(supervisor::BridgeSupervisor& supervisor) {
  TrayPresentation shown = signed_out();
  if (supervisor.active_recording_stop_identity() ||
      supervisor.active_account_recording_stop_identity()) {
    shown.status = recorder_locale::strings().trayContinuesLocally;
    shown.stop_enabled = true;
    shown.start_enabled = false;
  }
  return shown;
}

TrayPoll poll_native(supervisor::BridgeSupervisor& supervisor,
                     recording::RecordingRuntime& runtime) {
  if (auto first = supervisor.recording_tray_account_snapshot()) {
    auto status = recorder::finish_recording_status_account(
        supervisor, first->principal, runtime.status_account(first->principal));
    auto second = supervisor.recording_tray_account_snapshot();
    if (!second) return {owner_neutral(supervisor), std::nullopt};
    if (second->principal != first->principal) return {owner_neutral(supervisor), second->fence};
    const bool has_identity = supervisor.active_account_recording_stop_identity().has_value();
    if (!status) return {status_unavailable(has_identity), second->fence};
    return {present(*status, has_identity), second->fence};
  }
  auto first = supervisor.recording_tray_snapshot();
  if (!first) return {signed_out(), std::nullopt};
  auto status =
      recorder::finish_recording_status(supervisor, first->binding, runtime.status(first->binding));
  auto second = supervisor.recording_tray_snapshot();
  if (!second) return {signed_out(), std::nullopt};
  if (second->binding != first->binding) return {signed_out(), second->fence};
  const bool has_identity = supervisor.active_recording_stop_identity().has_value();
  if (!status) return {status_unavailable(has_identity), second->fence};
  return {present(*status, has_identity), second->fence};
}

TrayPresentation publish_if_current(supervisor::BridgeSupervisor& supervisor,
                                    const TrayPoll& poll) {
  if (poll.fence && supervisor.recording_tray_fence_matches(*poll.fence)) {
    return poll.presentation;
  }
  return owner_neutral(supervisor);
}

ActionResult pause_resume_native(supervisor::BridgeSupervisor& supervisor,
                                 recording::RecordingRuntime& runtime) {
  if (auto principal = supervisor.active_account_recording_stop_identity()) {
    return action_result(runtime.pause_or_resume_account(*principal));
  }
  if (auto binding = supervisor.active_recording_stop_identity()) {
    return action_result(runtime.pause_or_resume(*binding));
  }
  return std::optional<RecordingStatus>();
}

ActionResult stop_native(supervisor::BridgeSupervisor& supervisor,
                         recording::RecordingRuntime& runtime) {
  if (auto principal = supervisor.active_account_recording_stop_identity()) {
    return action_result(recorder::finish_recording_stop_account(supervisor, *principal,
                                                                 runtime.stop_account(*principal)));
  }
  if (auto binding = supervisor.active_recording_stop_identity()) {
    return action_result(
        recorder::finish_recording_stop(supervisor, *binding, runtime.stop(*binding)));
  }
  return std::optional<RecordingStatus>();
}

std::expected<MenuEvent, std::string> dispatch_native_menu_event(
    supervisor::BridgeSupervisor& supervisor, recording::RecordingRuntime& runtime,
    std::string_view id) {
  ActionResult result;
  if (id == kStopItemId) {
    result = stop_native(supervisor, runtime);
  } else if (id == kPauseResumeItemId) {
    result = pause_resume_native(supervisor, runtime);
  } else {
    return MenuEvent::NotHandled;
  }
  if (!result) return std::unexpected(result.error());
  return MenuEvent::Handled;
}

RgbaImage icon_for_mode(const RgbaImage& image, IconMode mode) {
  RgbaImage copy = image;
  if (mode == IconMode::Ordinary || image.width == 0 || image.height == 0) return copy;
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels > std::numeric_limits<std::size_t>::max() / 4 || image.rgba.size() != pixels * 4) {
    return copy;
  }
  const std::int64_t width = image.width, height = image.height;
  const std::int64_t r = std::max<std::int64_t>(2, std::min(width, height) / 5);
  const std::int64_t cx = width - r - 1, cy = height - r - 1;
  const std::array<std::uint8_t, 4> colour = mode == IconMode::Recording
                                                 ? std::array<std::uint8_t, 4>{220, 38, 48, 255}
                                                 : std::array<std::uint8_t, 4>{230, 155, 25, 255};
  for (std::int64_t y = std::max<std::int64_t>(0, cy - r); y <= std::min(height - 1, cy + r); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(0, cx - r); x <= std::min(width - 1, cx + r);
         ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
      std::copy(colour.begin(), colour.end(), copy.rgba.begin() + (y * width + x) * 4);
    }
  }
  return copy;
}

RgbaImage fallback_ordinary_icon() {
  constexpr std::uint32_t kSide = 18;
  RgbaImage icon{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4, 0)};
  for (int y = 0; y < int{kSide}; ++y) {
    for (int x = 0; x < int{kSide}; ++x) {
      if ((x - 9) * (x - 9) + (y - 9) * (y - 9) > 36) continue;
      const std::size_t at = (std::size_t(y) * kSide + x) * 4;
      icon.rgba[at] = 45;
      icon.rgba[at + 1] = 48;
      icon.rgba[at + 2] = 55;
      icon.rgba[at + 3] = 255;
    }
  }
  return icon;
}

RecordingTrayUi::RecordingTrayUi(std::shared_ptr<TrayBackend> tray, RecordingTrayItems items,
                                 const RgbaImage& ordinary_icon)
    : tray_(std::move(tray)),
      items_(std::move(items)),
      icons_{ordinary_icon, icon_for_mode(ordinary_icon, IconMode::Recording),
             icon_for_mode(ordinary_icon, IconMode::Paused)} {}

MenuResult RecordingTrayUi::apply(const TrayPresentation& shown) {
  auto& [status, pending, start, pause_resume, stop, retry] = items_;
  MenuResult applied = [&]() -> MenuResult {
    for (auto step : std::initializer_list<std::function<MenuResult()>>{
             [&] { return pending->set_text(shown.pending); },
             [&] { return status->set_text(shown.status); },
             [&] { return start->set_enabled(shown.start_enabled); },
             [&] { return pause_resume->set_text(shown.pause_label); },
             [&] { return pause_resume->set_enabled(shown.pause_enabled); },
             [&] { return stop->set_enabled(shown.stop_enabled); },
             [&] { return retry->set_text(shown.retry_label); },
             [&] { return retry->set_enabled(shown.retry_enabled); },
             [&] { return tray_->set_title(shown.title); },
             [&] { return tray_->set_tooltip(shown.status); },
             [&]() -> MenuResult {
               if (shown.icon == shown_) return {};
               MenuResult set = tray_->set_icon(icons_[static_cast<std::size_t>(shown.icon)]);
               if (set) shown_ = shown.icon;
               return set;
             },
             [&] { return tray_->set_visible(true); }}) {
      if (MenuResult done = step(); !done) return done;
    }
    return {};
  }();
  if (!applied) (void)tray_->set_visible(false);
  std::lock_guard lock(mutex_);
  showing_ = applied ? std::optional<TrayPresentation>(shown) : std::nullopt;
  return applied;
}

bool RecordingTrayUi::showing(const TrayPresentation& presentation) const {
  std::lock_guard lock(mutex_);
  return showing_ == presentation;
}

namespace {

// One tick of the tray's poll. What the tray shows already is not queued again, so a tray at
// rest never wakes the interface thread. An invalidation that lands after the check shows its
// own view, and the next tick compares against that.
void poll_once(const RecordingTrayServices& services, const std::weak_ptr<RecordingTrayUi>& weak_ui,
               const std::weak_ptr<supervisor::BridgeSupervisor>& weak_supervisor) {
  std::optional<TrayPoll> poll;
  try {
    poll = poll_native(*services.supervisor, *services.runtime);
  } catch (const std::exception&) {
    return;  // a poll that broke off is skipped; the next tick tries again
  }
  if (auto ui = weak_ui.lock(); ui && ui->showing(publish_if_current(*services.supervisor, *poll))) {
    return;
  }
  auto queued = services.post(
      [weak_supervisor, weak_ui, report = services.report, poll = std::move(*poll)] {
        auto supervisor = weak_supervisor.lock();
        auto ui = weak_ui.lock();
        if (!supervisor || !ui) return;
        if (MenuResult applied = ui->apply(publish_if_current(*supervisor, poll)); !applied) {
          report("Quarn recording tray could not refresh: " + applied.error() + "\n");
        }
      });
  if (!queued) {
    services.report("Quarn recording tray could not queue refresh: " + queued.error() + "\n");
  }
}

}  // namespace

void install_recording_tray(std::shared_ptr<RecordingTrayUi> ui, RecordingTrayServices services) {
  if (!services.report) services.report = to_stderr;
  auto shared = std::make_shared<const RecordingTrayServices>(std::move(services));
  std::weak_ptr<RecordingTrayUi> weak_ui = ui;
  // The supervisor keeps the invalidator for good, so the invalidator must not keep the
  // supervisor; and it runs under the binding-state lock, so it only starts a task.
  std::weak_ptr<supervisor::BridgeSupervisor> weak_supervisor = shared->supervisor;
  auto post = shared->post;
  auto report = shared->report;
  std::shared_ptr<TaskRunner> tasks = shared->tasks;
  const bool registered = shared->supervisor->register_recording_tray_invalidator(
      [weak_supervisor, weak_ui, post, report, tasks](std::uint64_t fence) {
        tasks->spawn([weak_supervisor, weak_ui, post, report, fence](std::stop_token) {
          auto queued = post([weak_supervisor, weak_ui, report, fence] {
            auto supervisor = weak_supervisor.lock();
            auto ui = weak_ui.lock();
            if (!supervisor || !ui || supervisor->recording_tray_fence.load() != fence) return;
            if (MenuResult applied = ui->apply(owner_neutral(*supervisor)); !applied) {
              report("Quarn recording tray could not clear owner data: " + applied.error() + "\n");
            }
          });
          if (!queued) {
            report("Quarn recording tray could not queue neutral view: " + queued.error() + "\n");
          }
        });
      });
  if (!registered) {
    std::fprintf(stderr, "%.*s\n", int(kInvalidatorTwice.size()), kInvalidatorTwice.data());
    std::abort();
  }

  auto schedule = shared->schedule ? shared->schedule
                                    : std::make_shared<PeriodicSchedule>(
                                          shared->tasks, *shared->clock, *shared->sleeper);
  schedule->add(kTrayPollInterval, std::chrono::nanoseconds::zero(),
                [shared, weak_ui, weak_supervisor](std::stop_token) {
                  poll_once(*shared, weak_ui, weak_supervisor);
                  return true;
                });
}

}  // namespace quarn::recording_tray
