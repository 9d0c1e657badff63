#include "app/tray.h"

#include "app/shell.h"
#include "platform/gtk/gtk_main_thread.h"
#include "recorder/recorder_locale.h"
#include "recorder/recorder_settings_menu.h"
#include "supervisor/supervisor.h"

namespace quarn::app {

namespace {

// The update entry as the updater sees it: it may change its label from any thread.
class TrayUpdateItem final : public UpdateMenuItem {
 public:
  explicit TrayUpdateItem(std::shared_ptr<recorder::MenuItem> item) : item_(std::move(item)) {}
  bool set_text(const std::string& text) override {
    platform::post_to_gtk_main_thread([item = item_, text] { (void)item->set_text(text); });
    return true;
  }

 private:
  std::shared_ptr<recorder::MenuItem> item_;
};

}  // namespace

bool is_recording_menu_item(std::string_view id) {
  using namespace recording_tray;
  return id == kStartItemId || id == kPauseResumeItemId || id == kStopItemId ||
         id == kRetryItemId || id == recorder::kDetectItemId || id == recorder::kShortcutItemId ||
         id.starts_with(recorder::kUnmuteItemPrefix);
}

void handle_tray_menu_event(Shell& shell, const TrayActions& actions, const std::string& id) {
  if (id == kTrayOpenId || id == kTraySettingsId) {
    shell.show_main();
  } else if (id == kTrayQuitId) {
    if (auto state = shell.app_state()) state->quitting.store(true);
    shell.request_exit();
  } else if (id == kTrayPauseId) {
    auto state = shell.app_state();
    if (!state || !state->supervisor) return;
    // Pausing waits for every sidecar's end; the menu keeps answering meanwhile.
    shell.tasks().spawn(
        [supervisor = state->supervisor, app = shell.application_handle()](std::stop_token) {
          if (supervisor->is_paused() || supervisor->private_input_active()) {
            (void)supervisor->resume(app);
          } else {
            (void)supervisor->pause_inner(app);
          }
        });
  } else if (id == kTrayUpdateId) {
    if (actions.check_for_updates) actions.check_for_updates();
  } else if (is_recording_menu_item(id)) {
    if (actions.recording_item) actions.recording_item(id);
  }
}

std::expected<std::shared_ptr<Tray>, std::string> configure_tray(Shell& shell,
                                                                 TrayActions actions) {
  auto state = shell.app_state();
  if (!state) return std::unexpected(std::string("the application state is not set up"));
  auto tray = std::make_shared<Tray>();
  auto shared_actions = std::make_shared<const TrayActions>(std::move(actions));
  Shell* self = &shell;
  tray->menu =
      std::make_shared<platform::GtkNativeMenu>([self, shared_actions](const std::string& id) {
        handle_tray_menu_event(*self, *shared_actions, id);
      });
  platform::GtkNativeMenu& menu = *tray->menu;

  // 1-2. The entries in menu order, none with an accelerator, no separator.
  const recorder_locale::Strings& texts = recorder_locale::strings();
  if (auto added = menu.append_item(kTrayStatusId, "Quarn Bridge", false); !added) {
    return std::unexpected(added.error());
  }
  if (auto added = menu.append_item(kTrayPauseId, "Pause Bridge", true); !added) {
    return std::unexpected(added.error());
  }
  struct RecordingEntry {
    const char* id;
    std::string_view text;
    bool enabled;
  };
  const RecordingEntry recording_entries[] = {
      {recording_tray::kStatusItemId, texts.traySignedOut, false},
      {recording_tray::kPendingItemId, texts.trayPendingUnknown, false},
      {recording_tray::kStartItemId, texts.trayStart, true},
      {recording_tray::kPauseResumeItemId, texts.trayPause, false},
      {recording_tray::kStopItemId, texts.trayStop, false},
      {recording_tray::kRetryItemId, texts.trayReview, false},
  };
  recording_tray::RecordingTrayItems items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto added = menu.append_item(recording_entries[i].id, recording_entries[i].text,
                                  recording_entries[i].enabled);
    if (!added) return std::unexpected(added.error());
    items[i] = *added;
  }
  auto settings = recorder::build_recorder_settings_menu(menu);
  if (!settings) return std::unexpected(settings.error());
  const struct {
    const char* id;
    const char* text;
  } closing_entries[] = {{kTrayOpenId, "Open Quarn"},
                         {kTraySettingsId, "Settings"},
                         {kTrayUpdateId, "Check for Updates\u2026"},
                         {kTrayQuitId, "Quit Quarn Desktop"}};
  for (const auto& entry : closing_entries) {
    auto added = menu.append_item(entry.id, entry.text, true);
    if (!added) return std::unexpected(added.error());
    if (std::string_view(entry.id) == kTrayUpdateId)
      tray->update_item = std::make_shared<TrayUpdateItem>(*added);
  }

  // 3. The settings submenu for everyone who refreshes it.
  if (auto recorder = shell.recorder(); recorder && recorder->settings_menu) {
    recorder->settings_menu->set(*settings);
  }

  // 4-5. The icon: the application's own, else the recording tray's ordinary one. A panel shows
  // it at 16 to 48 pixels, so the artwork is shrunk to kTrayIconSide first: at its own 1,024
  // pixels each copy would hold 4 MiB, and the tray keeps one per recording mode.
  std::optional<RgbaImage> own = shell.context().default_icon(kTrayIconSide);
  const RgbaImage icon = own ? std::move(*own) : recording_tray::fallback_ordinary_icon();
  auto indicator = platform::AyatanaTray::create(kTrayId, icon, kTrayTooltip, tray->menu);
  if (!indicator) return std::unexpected(indicator.error());
  tray->icon = *indicator;

  // 6-8. The recording lines, the invalidator and the one-second poll.
  tray->recording = std::make_shared<recording_tray::RecordingTrayUi>(tray->icon, items, icon);
  recording_tray::RecordingTrayServices services;
  services.supervisor = state->supervisor;
  services.runtime = state->recording;
  services.tasks = shell.shared_tasks();
  services.schedule = shell.shared_schedule();
  services.post = [](std::function<void()> job) -> std::expected<void, std::string> {
    platform::post_to_gtk_main_thread(std::move(job));
    return {};
  };
  recording_tray::install_recording_tray(tray->recording, std::move(services));
  return tray;
}

}  // namespace quarn::app
