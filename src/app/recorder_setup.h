// The recorder's part of the setup step and the recording items of the tray menu.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "recorder/recorder_widget_loop.h"

namespace quarn::app {

class Shell;

struct RecorderSetupParts {
  // Where the microphone's users are listed; PulseAudio when unset.
  std::shared_ptr<meeting_detect::MicClientSource> mic_clients;
  // Registers (true) or unregisters the recorder shortcut and tells whether that state was
  // reached; the shell's shortcut registry when unset.
  std::function<bool(bool active)> apply_shortcut;
  // The settings submenu's refresh and shortcut toggle, once the tray has the submenu.
  std::function<void()> refresh_settings_menu;
  std::function<void()> toggle_shortcut;
  const Clock* clock = nullptr;  // the system's when unset
  Sleeper* sleeper = nullptr;
  // Lines for standard error.
  std::function<void(std::string_view line)> report;
  // Jobs for the UI thread run only while this lives: the application's objects may be gone
  // while the shell drains its last jobs.
  std::weak_ptr<const void> alive;
};

// In this order: the recorder's language; the widget state in `data_dir`, published to the
// shell; the stored microphone preference handed to the capture; the recorder shortcut when the
// user keeps it on, its result in `shortcut_registered`; the settings submenu; the widget loop.
// The shortcut's presses go to the widget from then on.
recorder_widget::RecorderHandle setup_recorder(Shell& shell, const AppState& state,
                                               const std::string& data_dir,
                                               RecorderSetupParts parts = {});

}  // namespace quarn::app
