// The "Meeting Recording Settings" submenu of the tray (meeting prompts on or off, the global
// shortcut on or off, the applications that never prompt) and the recorder's global shortcut.
// The submenu is built once with the tray and refreshed from the preferences after every change.
// Everything here runs on the interface thread; callers elsewhere post it there.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "recorder/native_menu.h"
#include "recorder/recorder_widget.h"
#include "recorder/shortcut_registry.h"

namespace quarn::recorder {

inline constexpr const char* kSettingsMenuId = "recording_settings";
inline constexpr const char* kDetectItemId = "recording_detect";
inline constexpr const char* kShortcutItemId = "recording_shortcut";
inline constexpr const char* kMutedMenuId = "recording_muted";
inline constexpr const char* kMutedNoneItemId = "recording_muted_none";
inline constexpr std::string_view kUnmuteItemPrefix = "recording_unmute:";

struct RecorderSettingsMenu {
  Submenu settings;
  std::shared_ptr<MenuItem> detect;
  std::shared_ptr<MenuItem> shortcut;
  Submenu muted;
};

// Where the tray leaves the submenu it built, for everyone who refreshes it.
class RecorderSettingsMenuSlot {
 public:
  void set(RecorderSettingsMenu menu);
  std::optional<RecorderSettingsMenu> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RecorderSettingsMenu> menu_;
};

// Appends the submenu to `parent`: the detect and shortcut check items, a separator and the
// muted-applications submenu, empty until the first refresh. The first menu error ends it.
std::expected<RecorderSettingsMenu, std::string> build_recorder_settings_menu(Menu& parent);

// Brings the submenu up to date with the preferences; nothing without a widget state or before
// the tray built the submenu. A failed menu operation is skipped and the others still run.
void refresh_recorder_settings_menu(const recorder_widget::RecorderContext& context);

// Registers (`enable`) or unregisters the recorder shortcut; whether the wanted state was
// reached. Unregistering always succeeds. The context must carry the registry.
bool apply_recorder_shortcut(const recorder_widget::RecorderContext& context, bool enable);

// Flips the shortcut preference, registers or unregisters the shortcut to match, remembers
// whether that worked and saves the preference; nothing without a widget state.
void toggle_recorder_shortcut(const recorder_widget::RecorderContext& context);

}  // namespace quarn::recorder
