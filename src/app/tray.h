// The tray icon and its menu: the bridge's status and pause entries, the six recording entries,
// the recorder settings submenu, Open, Settings, the update entry and Quit. Built once by the
// setup step; its menu events arrive on the interface thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/updater/updater.h"
#include "platform/gtk/ayatana_tray.h"
#include "recorder/recording_tray.h"

namespace quarn::app {

class Shell;

inline constexpr const char* kTrayId = "quarn";
inline constexpr const char* kTrayTooltip = "Quarn Desktop";
inline constexpr const char* kTrayStatusId = "status";
inline constexpr const char* kTrayPauseId = "pause";
inline constexpr const char* kTrayOpenId = "open";
inline constexpr const char* kTraySettingsId = "settings";
inline constexpr const char* kTrayUpdateId = "update";
inline constexpr const char* kTrayQuitId = "quit";
// The longer side of the tray's icon in pixels: a panel's largest icons at twice the scale.
inline constexpr std::uint32_t kTrayIconSide = 64;

// What the menu's entries start besides the shell's own work. Both are called on the interface
// thread and return at once.
struct TrayActions {
  // The recording entries and those of the settings submenu (the recorder's own handling).
  std::function<void(const std::string& id)> recording_item;
  // An interactive update check, run as a task.
  std::function<void()> check_for_updates;
};

// What the tray leaves for the life of the process.
struct Tray {
  std::shared_ptr<platform::GtkNativeMenu> menu;
  std::shared_ptr<platform::AyatanaTray> icon;
  std::shared_ptr<recording_tray::RecordingTrayUi> recording;
  std::shared_ptr<UpdateMenuItem> update_item;
};

// Builds the menu and the icon, hands the settings submenu to the recorder's context, and hooks
// the recording lines up to the supervisor and the recording runtime (their invalidator may be
// registered once per process: a second call ends it). Interface thread, after setup published
// the application state and the recorder's context.
std::expected<std::shared_ptr<Tray>, std::string> configure_tray(Shell& shell, TrayActions actions);

// One menu event: the entry's whole id. Interface thread.
void handle_tray_menu_event(Shell& shell, const TrayActions& actions, const std::string& id);

// True for the ids the recorder handles: its four action entries, the settings submenu's two
// check items and "recording_unmute:" followed by any key.
bool is_recording_menu_item(std::string_view id);

}  // namespace quarn::app
