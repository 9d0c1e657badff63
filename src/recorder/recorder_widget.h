// The recorder widget's state: the controller that turns recording status and meeting events
// into what the floating widget shows, the view the page draws, and the widget's preference
// operations. Window work and the loop that feeds the controller live elsewhere; nothing here
// talks to the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/time.h"
#include "recorder/meeting_detect.h"
#include "recorder/recorder_prefs.h"
#include "recording/store/recording_status.h"

namespace quarn::recorder {
class RecorderSettingsMenuSlot;
class ShortcutRegistry;
}  // namespace quarn::recorder

namespace quarn::recorder_widget {

using meeting_detect::DetectorEvent;
using recorder_prefs::RecorderPrefs;
using recording::RecordingStatus;
using recording::RecordingStatusState;

enum class WidgetAction : std::uint8_t { Show = 0, ShowFocused = 1, Hide = 2, StopAfterCall = 3 };

enum class WidgetMode : std::uint8_t { Hidden, Prompt, Ready, Recording, Paused, Ending, Stopped };
std::string_view mode_name(WidgetMode mode);  // "hidden", "prompt", ...

// Why a start from the widget failed; the page receives the plain word.
enum class WidgetError : std::uint8_t { NotReady, Microphone, Screen, Busy, Failed };
std::string_view error_name(WidgetError error);  // "not_ready", "microphone", ...

// What the widget shows while no recording is active.
struct Surface {
  enum class Kind : std::uint8_t { Hidden, Prompt, Ready, Stopped };
  Kind kind = Kind::Hidden;
  std::string app;         // Prompt: the offered application's key
  bool attention = false;  // Stopped: the recording ended in error

  static Surface hidden() { return {}; }
  static Surface prompt(std::string app) { return {Kind::Prompt, std::move(app), false}; }
  static Surface ready() { return {Kind::Ready, {}, false}; }
  static Surface stopped(bool attention) { return {Kind::Stopped, {}, attention}; }
  bool operator==(const Surface&) const = default;
};

// One status observation.
struct Observed {
  enum class Kind : std::uint8_t { Status, Idle, Unavailable };
  Kind kind = Kind::Idle;
  RecordingStatus status;  // Status only

  static Observed of(RecordingStatus status) { return {Kind::Status, std::move(status)}; }
  static Observed idle() { return {Kind::Idle, {}}; }
  static Observed unavailable() { return {Kind::Unavailable, {}}; }
};

struct Ending {
  std::string app;
  std::uint64_t deadline_ms = 0;  // since the widget state was created
  bool operator==(const Ending&) const = default;
};

inline constexpr std::size_t kMaxPendingEvents = 16;

// The widget's decisions. Plain data used under the widget state's lock; the entry points
// change `surface`, `starting` and `collapsed` directly.
struct WidgetController {
  explicit WidgetController(bool collapsed = false) : collapsed(collapsed) {}

  std::vector<WidgetAction> observe(const Observed& observed);
  std::vector<WidgetAction> on_detector_event(const DetectorEvent& event);
  // The widget's own start ended: with the started recording's status, or its error.
  std::vector<WidgetAction> finish_start(std::expected<RecordingStatus, WidgetError> result);

  std::vector<DetectorEvent> pending_events;  // call events held while the status is unknown
  std::optional<Ending> ending;
  std::optional<RecordingStatus> status;
  Surface surface;
  bool active = false;
  bool status_known = false;
  bool starting = false;
  bool collapsed = false;
  std::optional<WidgetError> error;

 private:
  std::vector<WidgetAction> end_recording(bool attention);
};

// What the page draws.
struct WidgetView {
  WidgetMode mode = WidgetMode::Hidden;
  std::optional<std::string> app;  // display name
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> countdown_ms;
  bool can_start = false;
  bool starting = false;
  std::optional<WidgetError> error;
  bool attention = false;
  bool collapsed = false;
  bool shortcut = false;
  bool operator==(const WidgetView&) const = default;
};

// Keys mode, app, elapsedMs, countdownMs, canStart, starting, error, attention, collapsed,
// shortcut, in this order; absent values as null.
std::string to_json_text(const WidgetView& view);

// The detector and the controller, always changed together under one lock.
struct Inner {
  meeting_detect::Detector detector;
  WidgetController controller;
};

// The display name of an application key in the current language; a key the catalog does not
// hold is shown as itself.
std::string app_display_name(const meeting_detect::AppCatalog& catalog, std::string_view key);

// The view of `inner` at `now_ms` (milliseconds since the state was created). `available`: an
// account may capture now; `shortcut`: the global shortcut's hint applies.
WidgetView view_of(const Inner& inner, bool available, std::uint64_t now_ms, bool shortcut);

// Set by the window operations once the widget was opened for a start.
extern std::atomic<bool> activated_for_ready;

class RecorderWidget {
 public:
  // Hands the preferred microphone (none: the system default) to the capture.
  using MicrophoneSetter = std::function<void(const std::optional<std::string>&)>;

  struct SetPosition {
    double x, y;  // logical coordinates
  };
  struct SetCollapsed {
    bool collapsed;
  };
  using PrefsChange = std::variant<SetPosition, SetCollapsed>;

  // Loads "recorder-preferences.json" from `data_dir`. The clock's monotonic now is the
  // state's origin; the clock outlives the state.
  RecorderWidget(const std::string& data_dir, MicrophoneSetter set_preferred_microphone,
                 const Clock& clock = system_clock());
  // A state over preferences a test made.
  RecorderWidget(std::shared_ptr<recorder_prefs::SharedPrefs> prefs,
                 MicrophoneSetter set_preferred_microphone, const Clock& clock = system_clock());

  recorder_prefs::SharedPrefs& prefs() { return *prefs_; }
  // Whole milliseconds since the state was created, saturating.
  std::uint64_t now_ms() const;

  // Runs `step` on the detector and controller under the state's lock. Nothing that waits,
  // blocks or posts to the main thread may run inside.
  template <typename Step>
  auto with_inner(Step&& step) {
    std::lock_guard lock(inner_mutex_);
    return step(inner_);
  }

  // Whether the system can list the processes that capture the microphone: unset until the
  // first answer, which is kept.
  std::optional<bool> mic_listing_supported() const;
  // True when this call stored the answer.
  bool set_mic_listing_supported(bool supported);

  std::atomic<std::uint64_t> move_generation{0};
  std::atomic<bool> shortcut_registered{true};

  RecorderPrefs update_prefs(const PrefsChange& change);
  // A name blank after trimming counts as none; a kept name is stored as given. The stored
  // value goes to the capture and is returned.
  std::optional<std::string> set_microphone(std::optional<std::string> name);
  // The display name of `key` for the settings menu.
  std::string app_name(std::string_view key);

 private:
  const Clock& clock_;
  SteadyTime created_;
  std::shared_ptr<recorder_prefs::SharedPrefs> prefs_;
  MicrophoneSetter set_preferred_microphone_;
  std::mutex inner_mutex_;
  Inner inner_;
  std::atomic<int> mic_listing_{-1};  // -1 unset, 0 false, 1 true
};

// What the recorder's entry points are handed: the widget state (none when the widget is not
// managed), whether the signed-in account may capture now, the settings submenu once the tray
// built it, and the global-shortcut registry.
struct RecorderContext {
  std::shared_ptr<RecorderWidget> widget;
  // True when the supervisor holds an account capture handle.
  std::function<bool()> account_capture_available;
  std::shared_ptr<recorder::RecorderSettingsMenuSlot> settings_menu;
  std::shared_ptr<recorder::ShortcutRegistry> shortcuts;
};

// An account recording could be started now.
bool eligible(const RecorderContext& context);
// The view the page should draw now; none without a widget state.
std::optional<WidgetView> current_view(const RecorderContext& context);
// Settings-menu operations: the preferences after the change, or the defaults without a
// widget state.
RecorderPrefs set_shortcut_pref(const RecorderContext& context, bool enabled);
RecorderPrefs unmute_app(const RecorderContext& context, std::string_view key);

}  // namespace quarn::recorder_widget
