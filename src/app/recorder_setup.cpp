#include "app/recorder_setup.h"

#include <unistd.h>

#include <cstdio>

#include "app/shell.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/audio/pulse_mic_clients.h"
#include "platform/gtk/webkit_widget_window.h"
#include "recorder/recorder_locale.h"
#include "recorder/recorder_settings_menu.h"
#include "recording/capture/recording_audio_source.h"

namespace quarn::app {

namespace {

void report_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

recorder_widget::RecorderHandle setup_recorder(Shell& shell, const AppState& state,
                                               const std::string& data_dir,
                                               RecorderSetupParts parts) {
  auto app = std::make_shared<recorder_widget::RecorderApp>();
  // The language first: the widget's texts and the recording titles follow it.
  recorder_locale::init_locale_from_environment();
  app->widget = std::make_shared<recorder_widget::RecorderWidget>(
      data_dir,
      [](const std::optional<std::string>& name) { recording::set_preferred_microphone(name); },
      parts.clock ? *parts.clock : system_clock());
  app->supervisor = state.supervisor;
  app->runtime = state.recording;
  app->tasks = shell.shared_tasks();
  if (parts.clock) app->clock = parts.clock;
  if (parts.sleeper) app->sleeper = parts.sleeper;
  // The loop joins the shell's schedule unless it runs on a clock of its own.
  if (!parts.clock && !parts.sleeper) app->schedule = shell.shared_schedule();
  app->mic_clients =
      parts.mic_clients ? parts.mic_clients : std::make_shared<platform::PulseMicClients>();
  app->settings_menu = std::make_shared<recorder::RecorderSettingsMenuSlot>();
  app->shortcuts = shell.shared_shortcuts();
  app->own_pid = static_cast<std::int32_t>(::getpid());
  app->channel = shell.context().channel();
  // Without a token (none was ever set), every job runs.
  const bool guarded = parts.alive.owner_before(std::weak_ptr<const void>()) ||
                       std::weak_ptr<const void>().owner_before(parts.alive);
  app->post_to_main = [&shell, alive = parts.alive, guarded](std::function<void()> job) {
    shell.main_thread().post([alive, guarded, job = std::move(job)] {
      if (!guarded || !alive.expired()) job();
    });
    return true;
  };
  app->windows = std::make_shared<platform::WebKitWidgetSystem>(shell.web_windows());
  app->show_main = [&shell] { shell.show_main(); };
  app->show_main_recordings = [&shell] { shell.show_main_recordings(); };
  // The submenu lives on the UI thread; the loop and the widget's commands ask from tasks.
  app->refresh_settings_menu =
      parts.refresh_settings_menu
          ? parts.refresh_settings_menu
          : [post = app->post_to_main, context = app->context()] {
              post([context] { recorder::refresh_recorder_settings_menu(context); });
            };
  app->toggle_shortcut =
      parts.toggle_shortcut ? parts.toggle_shortcut : [context = app->context()] {
        recorder::toggle_recorder_shortcut(context);
      };
  app->main_window = [&shell] { return shell.web_windows().calling_window("main"); };
  app->clipboard = [](const std::string& text) { return platform::set_clipboard_text(text); };
  app->report = parts.report ? parts.report : report_to_stderr;
  shell.set_recorder(app);

  recording::set_preferred_microphone(app->widget->prefs().get().microphone);
  if (app->widget->prefs().get().shortcut) {
    const bool registered = parts.apply_shortcut
                                ? parts.apply_shortcut(true)
                                : recorder::apply_recorder_shortcut(app->context(), true);
    app->widget->shortcut_registered.store(registered);
  }
  recorder_widget::RecorderHandle handle = app;
  shell.set_recorder_shortcut_action([handle] { recorder_widget::on_shortcut(handle); });
  if (handle->refresh_settings_menu) handle->refresh_settings_menu();
  recorder_widget::spawn_loop(handle);
  return handle;
}

}  // namespace quarn::app
