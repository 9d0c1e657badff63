// The application shell: the desktop facilities registered in their order, the main window
// from the configuration, and the UI event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "app/app_state.h"
#include "app/ipc/ipc_commands.h"
#include "app/ipc/ipc_dispatcher.h"
#include "common/interval.h"
#include "common/task_runner.h"
#include "common/window_host.h"
#include "platform/single_instance.h"
#include "platform/gtk/webkit_host.h"
#include "recorder/recorder_widget_loop.h"
#include "recorder/shortcut_registry.h"
#include "trust/message_dialogs.h"

namespace quarn::platform {
class GtkMainThread;
class WebKitWindowHost;
class KeybinderShortcuts;
class GtkMessageDialogs;
class XdgAutostart;
}  // namespace quarn::platform

namespace quarn::app {

using recorder::ShortcutEvent;
using recorder::ShortcutRegistry;

using recorder::kRecorderShortcut;

// Turns shortcut events into actions: the recorder shortcut acts on a press only, once per
// hold, so auto-repeat while the chord is held and a lone release do nothing.
class GlobalShortcutHandler {
 public:
  explicit GlobalShortcutHandler(std::function<void()> on_recorder_shortcut)
      : on_recorder_shortcut_(std::move(on_recorder_shortcut)) {}
  void handle(const ShortcutEvent& event);

 private:
  std::function<void()> on_recorder_shortcut_;
  bool held_ = false;
};

// The self-updater's settings: the configuration's `updater` entry and the build target that
// takes the place of "{{target}}" in its endpoint. Checks and installs use it.
struct UpdaterSettings {
  json::Value config;  // null when the configuration has no updater
  std::string target;
};

struct ShellPaths {
  std::string data_dir;  // web context data (cookies) live below it
  std::string cache_dir;
  std::string config_home;  // for the autostart entry
  std::string executable;   // absolute path of this program
};

// How the shell answers a request of the "quarn-recorder" scheme.
using RecorderSchemeHandler =
    std::function<std::optional<std::string>(const std::string& label, const std::string& path)>;

class Shell {
 public:
  // Registers the facilities (after gtk_init, on the UI thread). `instance` is the
  // single-instance listener when this process is the primary one.
  static std::expected<std::unique_ptr<Shell>, std::string> build(
      AppContext context, ShellPaths paths, std::unique_ptr<platform::SingleInstance> instance);
  ~Shell();

  const AppContext& context() const { return context_; }
  const ShellPaths& paths() const { return paths_; }
  MainThread& main_thread();
  WindowHost& windows();
  platform::WebKitWindowHost& web_windows();
  ShortcutRegistry& shortcuts();
  std::shared_ptr<ShortcutRegistry> shared_shortcuts() const;
  platform::XdgAutostart& autostart() { return *autostart_; }
  // The native message dialogs; once the event loop has ended every request is unavailable.
  std::shared_ptr<trust::MessageDialogs> dialogs() const;
  const UpdaterSettings& updater() const { return updater_; }
  // The application state, once setup published it; the window and run events consult it.
  void set_app_state(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> app_state() const;
  // The application as commands and background work reach it (its dialogs).
  std::shared_ptr<supervisor::ApplicationHandle> application() const { return application_; }
  // What the command bodies reach besides their parameters; setup hands it in.
  CommandServicesSlot& command_services() { return *command_services_; }

  // The configured main window ("main"), created once; none when the configuration has none.
  std::shared_ptr<Window> create_main_window();
  // Shows the main window and asks for focus; nothing when there is none.
  void show_main();
  // The main window on the service's recordings page; shown and focused.
  void show_main_recordings();
  bool main_window_visible() const;

  void set_recorder_shortcut_action(std::function<void()> action) {
    recorder_action_ = std::move(action);
  }
  // The recorder, once set up: the widget window's moves are saved through it and the widget's
  // commands reach it.
  void set_recorder(recorder_widget::RecorderHandle recorder);
  recorder_widget::RecorderHandle recorder() const;
  // The application as the supervisor's calls reach it (its native dialogs).
  std::shared_ptr<supervisor::ApplicationHandle> application_handle() const { return application_; }
  TaskRunner& tasks() { return *tasks_; }
  std::shared_ptr<TaskRunner> shared_tasks() const { return tasks_; }
  // The one schedule of the application's periodic loops (tray, recorder widget, development
  // poll, hook relay), on the real clock and the shell's task runner.
  std::shared_ptr<PeriodicSchedule> shared_schedule() const { return schedule_; }
  // Asks every task to stop and waits until all have ended.
  void stop_tasks() { tasks_->shutdown(); }

  // From now on SIGTERM, SIGINT and SIGHUP request the exit (handled once the loop runs).
  void watch_exit_signals();
  // Runs the UI event loop until `request_exit`, watching the exit signals first.
  void run();
  // Quit: marks the application as quitting, then asks it to exit. The exit pauses the bridge
  // and ends the background terminal processes before the event loop ends.
  void request_exit();
  // Ends the event loop like an exit, without marking the application as quitting, so that the
  // process starts again from its executable once the exit handling is done.
  void request_restart();
  bool restart_requested() const { return restart_.load(); }

 private:
  Shell(AppContext context, ShellPaths paths);

  AppContext context_;
  ShellPaths paths_;
  UpdaterSettings updater_;
  std::unique_ptr<platform::GtkMainThread> main_;
  std::unique_ptr<platform::SingleInstance> instance_;
  std::unique_ptr<platform::XdgAutostart> autostart_;
  std::shared_ptr<platform::GtkMessageDialogs> dialogs_;
  std::shared_ptr<platform::KeybinderShortcuts> shortcuts_;
  std::unique_ptr<platform::WebKitWindowHost> windows_;
  std::unique_ptr<GlobalShortcutHandler> shortcut_handler_;
  std::function<void()> recorder_action_;
  // Ends the event loop once the exit handling has run (once, whoever asked first).
  void exit_loop();

  std::shared_ptr<ThreadTaskRunner> tasks_ = std::make_shared<ThreadTaskRunner>();
  std::shared_ptr<PeriodicSchedule> schedule_ =
      std::make_shared<PeriodicSchedule>(tasks_, system_clock(), system_sleeper());
  std::shared_ptr<CommandServicesSlot> command_services_ = std::make_shared<CommandServicesSlot>();
  std::shared_ptr<supervisor::ApplicationHandle> application_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  mutable std::mutex recorder_mutex_;
  recorder_widget::RecorderHandle recorder_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> restart_{false};
  unsigned instance_watch_ = 0;
  unsigned signal_watches_[3] = {0, 0, 0};
};

// A call of a web view's page, through the access query to the dispatcher.
void route_page_call(const IpcAuthority& authority, CommandDispatcher& dispatcher,
                     platform::IpcCall call, platform::IpcReply reply);

// How long the exit may take once the event loop has ended (and a held update was installed)
// before the process ends anyway.
inline constexpr std::chrono::seconds kExitBound{3};

// The process: context on a thread with an 8 MiB stack, the bundle report switch, or the shell.
// Returns the exit status.
int run(int argc, char** argv);

}  // namespace quarn::app
