// The recording part of the tray: six menu lines, the title, tooltip and icon, kept in step with
// the recording this computer holds by a one-second poll, and the Pause/Resume and Stop items.
// A poll that finds nothing to change leaves the interface thread asleep.
// A poll that raced with a change of binding or lease never shows the previous owner's details:
// the supervisor's tray fence is checked on the interface thread right before anything is shown.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/interval.h"
#include "common/rgba_image.h"
#include "common/task_runner.h"
#include "common/time.h"
#include "recorder/native_menu.h"
#include "recording/runtime/recording_runtime.h"
#include "supervisor/supervisor.h"

namespace quarn::recording_tray {

using recorder::MenuItem;
using recorder::MenuResult;
using recording::RecordingStatus;

inline constexpr const char* kStatusItemId = "recording_status";
inline constexpr const char* kPendingItemId = "recording_pending";
inline constexpr const char* kStartItemId = "recording_start";
inline constexpr const char* kPauseResumeItemId = "recording_pause_resume";
inline constexpr const char* kStopItemId = "recording_stop";
inline constexpr const char* kRetryItemId = "recording_retry";
inline constexpr std::chrono::seconds kTrayPollInterval{1};
inline constexpr std::string_view kInvalidatorTwice =
    "recording tray invalidator must be registered exactly once";

enum class IconMode : std::uint8_t { Ordinary = 0, Recording = 1, Paused = 2 };

struct TrayPresentation {
  std::string status;  // also the tooltip
  std::string pending;
  std::string pause_label;
  std::string retry_label;
  std::optional<std::string> title;
  bool pause_enabled = false;
  bool stop_enabled = false;
  bool retry_enabled = false;
  bool start_enabled = false;
  IconMode icon = IconMode::Ordinary;

  bool operator==(const TrayPresentation&) const = default;
};

struct TrayPoll {
  TrayPresentation presentation;
  std::optional<supervisor::RecordingTrayFence> fence;
};

// "mm:ss" of the time recorded so far (five hours less `remaining_ms`), "h:mm:ss" from one hour.
std::string elapsed_text(std::uint64_t remaining_ms);

// What a status shows; without one, the signed-out view. `has_identity`: this computer may
// pause and stop the recording.
TrayPresentation present(const std::optional<RecordingStatus>& status, bool has_identity);
// The signed-out view reading "Recording status unavailable": Stop when this computer holds the
// recording, else Start.
TrayPresentation status_unavailable(bool has_identity);
// No owner's details: the signed-out view, or "Recording continues locally" with Stop while
// this computer holds a recording.
TrayPresentation owner_neutral(supervisor::BridgeSupervisor& supervisor);

// One poll: the owner's snapshot, its status, the snapshot again. Blocking.
TrayPoll poll_native(supervisor::BridgeSupervisor& supervisor,
                     recording::RecordingRuntime& runtime);
// What to show of `poll` now: its own view while its fence still matches, else the owner-neutral
// view. Interface thread, right before applying.
TrayPresentation publish_if_current(supervisor::BridgeSupervisor& supervisor, const TrayPoll& poll);

// The tray's actions on the recording this computer holds (an account recording first, else a
// workspace one): none when it holds none, else the new status or the error's text. Blocking.
using ActionResult = std::expected<std::optional<RecordingStatus>, std::string>;
ActionResult pause_resume_native(supervisor::BridgeSupervisor& supervisor,
                                 recording::RecordingRuntime& runtime);
ActionResult stop_native(supervisor::BridgeSupervisor& supervisor,
                         recording::RecordingRuntime& runtime);

enum class MenuEvent : std::uint8_t { NotHandled, Handled };
// "recording_stop" and "recording_pause_resume"; any other id is not handled. Blocking.
std::expected<MenuEvent, std::string> dispatch_native_menu_event(
    supervisor::BridgeSupervisor& supervisor, recording::RecordingRuntime& runtime,
    std::string_view id);

// A copy of `image` with the mode's dot in its lower right corner (red while recording, amber
// while paused); unchanged when its size and pixel data disagree or it is empty.
RgbaImage icon_for_mode(const RgbaImage& image, IconMode mode);
// The ordinary icon when the application has none: an 18 x 18 dark grey disc.
RgbaImage fallback_ordinary_icon();

// What the tray icon can be told besides its menu lines. Interface thread only.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // The text beside the icon; none clears it.
  virtual MenuResult set_title(const std::optional<std::string>& title) = 0;
  virtual MenuResult set_tooltip(std::string_view tooltip) = 0;
  virtual MenuResult set_icon(const RgbaImage& icon) = 0;
  virtual MenuResult set_visible(bool visible) = 0;
};

// The six recording lines in menu order: status, pending, start, pause/resume, stop, retry.
using RecordingTrayItems = std::array<std::shared_ptr<MenuItem>, 6>;

class RecordingTrayUi {
 public:
  RecordingTrayUi(std::shared_ptr<TrayBackend> tray, RecordingTrayItems items,
                  const RgbaImage& ordinary_icon);

  // Shows `presentation`, stopping at the first failure; after a failure the icon is hidden
  // until an apply succeeds. Interface thread only.
  MenuResult apply(const TrayPresentation& presentation);
  IconMode shown_icon() const { return shown_; }
  // Whether the last apply showed `presentation` in full. Any thread.
  bool showing(const TrayPresentation& presentation) const;

 private:
  std::shared_ptr<TrayBackend> tray_;
  RecordingTrayItems items_;
  std::array<RgbaImage, 3> icons_;
  IconMode shown_ = IconMode::Ordinary;
  mutable std::mutex mutex_;
  std::optional<TrayPresentation> showing_;  // none after a failed apply
};

struct RecordingTrayServices {
  std::shared_ptr<supervisor::BridgeSupervisor> supervisor;
  std::shared_ptr<recording::RecordingRuntime> runtime;
  std::shared_ptr<TaskRunner> tasks;  // the invalidations run here
  // The poll's loop runs on this schedule; unset, on one of its own on the clock and sleeper.
  std::shared_ptr<PeriodicSchedule> schedule;
  const Clock* clock = &system_clock();
  Sleeper* sleeper = &system_sleeper();
  // Queues a job on the interface thread, or says why it could not.
  std::function<std::expected<void, std::string>(std::function<void()>)> post;
  // Receives each line meant for standard error (with its newline); standard error when empty.
  std::function<void(const std::string&)> report;
};

// Hooks the tray up: registers the supervisor's tray invalidator (a second registration in the
// process is a programming error that ends it) and starts the poll, whose first tick comes at
// once. Each poll that would change what the tray shows is applied on the interface thread; so
// is each invalidation, which shows the owner-neutral view while no later change happened.
void install_recording_tray(std::shared_ptr<RecordingTrayUi> ui, RecordingTrayServices services);

}  // namespace quarn::recording_tray
