// What feeds the recorder widget's controller: the recording observation, the two-second loop
// that also drives meeting detection, the entry points of the tray, the shortcut, the settings
// menu and the widget's choices, and `perform`, which carries the controller's actions out.
//
// The widget lock is only held for in-memory steps; window work is posted to the UI thread and
// recording work runs on task threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/interval.h"
#include "common/task_runner.h"
#include "common/time.h"
#include "recorder/meeting_detect.h"
#include "recorder/recorder_widget.h"
#include "recorder/recorder_widget_window.h"
#include "recorder/recording_tray.h"
#include "recording/runtime/recording_runtime.h"
#include "supervisor/supervisor.h"
#include "trust/window_guard.h"

namespace quarn::recorder_widget {

// The application as the recorder's entry points reach it. Built once the application state
// exists; a member left empty makes what needs it do nothing (or answer its unavailable text).
struct RecorderApp {
  std::shared_ptr<RecorderWidget> widget;  // none: the widget state is not managed
  std::shared_ptr<supervisor::BridgeSupervisor> supervisor;
  std::shared_ptr<recording::RecordingRuntime> runtime;
  std::shared_ptr<TaskRunner> tasks;
  // The loop runs on this schedule; unset, on one of its own on the clock and sleeper.
  std::shared_ptr<PeriodicSchedule> schedule;
  const Clock* clock = &system_clock();
  Sleeper* sleeper = &system_sleeper();
  std::shared_ptr<meeting_detect::MicClientSource> mic_clients;
  // The settings submenu once the tray built it, and the global-shortcut registry.
  std::shared_ptr<recorder::RecorderSettingsMenuSlot> settings_menu;
  std::shared_ptr<recorder::ShortcutRegistry> shortcuts;
  std::int32_t own_pid = 0;
  Channel channel = Channel::Production;  // whose page's cookies a widget start sends

  // Queues a job on the UI thread; false when it cannot be queued.
  std::function<bool(std::function<void()>)> post_to_main;
  // The widget's window and the desktop around it; used on the UI thread only.
  std::shared_ptr<WidgetWindowSystem> windows;
  // The main window, shown and focused; on its recordings page.
  std::function<void()> show_main;
  std::function<void()> show_main_recordings;
  // The settings submenu: rebuilt from the preferences; the shortcut preference flipped and
  // applied.
  std::function<void()> refresh_settings_menu;
  std::function<void()> toggle_shortcut;
  // The main window as a caller whose cookies a start sends; none when there is no main window.
  std::function<std::shared_ptr<trust::CallingWindow>()> main_window;
  // Puts `text` on the clipboard; the error's text on failure.
  std::function<std::expected<void, std::string>(const std::string& text)> clipboard;
  // Lines for standard error.
  std::function<void(std::string_view line)> report;

  // The widget state with its eligibility (whether the supervisor holds a capture handle), the
  // settings submenu and the shortcut registry.
  RecorderContext context() const;
};
using RecorderHandle = std::shared_ptr<const RecorderApp>;

// Writes `line` where the app reports (standard error unless set).
void report_line(const RecorderApp& app, const std::string& line);

enum class WidgetChoice : std::uint8_t { Dismiss = 0, Mute = 1, Close = 2, Open = 3, Keep = 4 };

inline constexpr std::chrono::seconds kLoopPeriod{2};
inline constexpr std::string_view kRecordingStopUnavailable = "Recording stop is unavailable";
inline constexpr std::string_view kCopyUnavailable = "Copy is unavailable";

// The recording this computer holds: its status, none (Idle), or Unavailable when its status
// cannot be read. Blocking: reads the recording's files.
Observed observe_recording(const RecorderApp& app);
// The same from a task; Unavailable when it cannot run while a lease is held, else Idle.
Observed observe_recording_off_main(const RecorderApp& app);

// Starts the two-second loop on the app's schedule; its first tick runs at once.
void spawn_loop(const RecorderHandle& app);
// One tick of the loop.
void tick(const RecorderHandle& app);

// Carries `actions` out in order; the caller holds no widget lock.
void perform(const RecorderHandle& app, const std::vector<WidgetAction>& actions);
// Observes the recording again on a task and shows what changed.
void refresh(const RecorderHandle& app);
// The tray's "Start Recording…": the ready surface, focused; only shown while a recording runs
// or a start is in progress.
void open_ready(const RecorderHandle& app);
// The global recorder shortcut: stops the recording while a lease is held, else `open_ready`.
void on_shortcut(const RecorderHandle& app);
// The user's answer on the widget.
void choose(const RecorderHandle& app, WidgetChoice choice);
// Turns meeting prompts on or off; the preferences after the change.
RecorderPrefs toggle_meeting_prompts(const RecorderHandle& app);

// Stops the recording this computer holds (the tray's stop); none when there is nothing to stop.
recording_tray::ActionResult stop_native(const RecorderApp& app);
// Puts `text` on the clipboard; kCopyUnavailable on any failure.
std::expected<void, std::string> copy_to_clipboard(const RecorderApp& app, const std::string& text);

// A recording item of the tray menu, by id: stop and pause off the UI thread, a failure
// reported, then the widget refreshed; start opens the widget ready; retry opens the recordings
// page; the settings items change the preferences and rebuild the submenu. False for an id that
// is not the recorder's.
bool handle_recording_menu_item(const RecorderHandle& app, std::string_view id);

}  // namespace quarn::recorder_widget
