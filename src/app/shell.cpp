#include "app/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/bundle_report.h"
#include "app/ipc/recorder_widget_routes.h"
#include "app/setup.h"
#include "app/updater/updater.h"
#include "app/window_events.h"
#include "common/process/child_process.h"
#include "platform/autostart.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_main_thread.h"
#include "platform/gtk/keybinder_shortcuts.h"
#include "platform/single_instance.h"
#include "platform/gtk/webkit_host.h"
#include "platform/xdg_dirs.h"
#include "recorder/recorder_widget_window.h"
#include "supervisor/supervisor.h"

namespace quarn::app {

void GlobalShortcutHandler::handle(const ShortcutEvent& event) {
  if (event.accelerator != kRecorderShortcut) return;
  if (!event.pressed) {
    held_ = false;
    return;
  }
  if (held_) return;  // auto-repeat of a held chord
  held_ = true;
  if (on_recorder_shortcut_) on_recorder_shortcut_();
}

namespace {

// The application as the command bodies and the supervisor reach it: its native dialogs.
class ShellApplication final : public supervisor::ApplicationHandle {
 public:
  explicit ShellApplication(std::shared_ptr<trust::MessageDialogs> dialogs)
      : dialogs_(std::move(dialogs)) {}
  trust::MessageDialogs& dialogs() override { return *dialogs_; }

 private:
  std::shared_ptr<trust::MessageDialogs> dialogs_;
};

}  // namespace

Shell::Shell(AppContext context, ShellPaths paths)
    : context_(std::move(context)), paths_(std::move(paths)) {}

Shell::~Shell() {
  tasks_->shutdown();
  dispatcher_.reset();  // after the synchronous commands queued on it have replied
  if (dialogs_) dialogs_->close_all();
  for (unsigned id : signal_watches_) {
    if (id != 0) g_source_remove(id);
  }
  if (instance_watch_ != 0) g_source_remove(instance_watch_);
  windows_.reset();
  {
    // The recorder's context shares the registry; it goes before the display does.
    std::lock_guard lock(recorder_mutex_);
    recorder_.reset();
  }
  shortcuts_.reset();
  platform::GtkMainThread::drain();
}

MainThread& Shell::main_thread() { return *main_; }
std::shared_ptr<trust::MessageDialogs> Shell::dialogs() const { return dialogs_; }
WindowHost& Shell::windows() { return *windows_; }
platform::WebKitWindowHost& Shell::web_windows() { return *windows_; }
ShortcutRegistry& Shell::shortcuts() { return *shortcuts_; }
std::shared_ptr<ShortcutRegistry> Shell::shared_shortcuts() const { return shortcuts_; }

std::expected<std::unique_ptr<Shell>, std::string> Shell::build(
    AppContext context, ShellPaths paths, std::unique_ptr<platform::SingleInstance> instance) {
  // Every window this shell opens carries the application identifier as its class, the name
  // by which the computer attempts know the application's windows and keep out of them.
  gdk_set_program_class(context.identifier().c_str());
  std::unique_ptr<Shell> shell(new Shell(std::move(context), std::move(paths)));
  Shell* self = shell.get();
  shell->main_ = std::make_unique<platform::GtkMainThread>();

  // 1. Single instance: a later launch shows the main window; its arguments are not read.
  shell->instance_ = std::move(instance);
  if (shell->instance_) {
    shell->instance_watch_ = g_unix_fd_add(
        shell->instance_->listen_fd(), G_IO_IN,
        +[](int, GIOCondition, gpointer data) -> gboolean {
          auto* s = static_cast<Shell*>(data);
          s->instance_->accept_one([s] { s->show_main(); });
          return G_SOURCE_CONTINUE;
        },
        self);
  }
  // 2. Launch at login: registered here, enabled by the setup step.
  shell->autostart_ = std::make_unique<platform::XdgAutostart>(
      shell->paths_.config_home, shell->context_.identifier(),
      shell->context_.product_name().value_or("Quarn Desktop"), shell->paths_.executable);
  // 3. Native message dialogs, shown on this thread while the asking task waits.
  shell->dialogs_ = platform::GtkMessageDialogs::create();
  // 4. Sidecar processes need no registration here.
  // 5. The global-shortcut registry: no shortcut yet, one handler for every event.
  shell->shortcut_handler_ = std::make_unique<GlobalShortcutHandler>([self] {
    if (self->recorder_action_) self->recorder_action_();
  });
  shell->shortcuts_ = std::make_shared<platform::KeybinderShortcuts>(
      [self](const ShortcutEvent& event) { self->shortcut_handler_->handle(event); });
  // 6. Windows and the "quarn-recorder" scheme on the one web context.
  platform::WindowEvents events;
  events.close_requested = [self](const std::string& label) {
    if (auto state = self->app_state())
      return handle_close_requested(*state, *self->windows_, label);
    // Before setup there is no state: windows only hide, as when not quitting.
    if (label == kPairingWindowLabel) return true;
    if (auto window = self->windows_->window(label)) window->hide();
    return false;
  };
  // The widget's position is saved after it stops moving.
  events.moved = [self](const std::string& label, int x, int y, double scale) {
    if (label != recorder_widget::kWidgetLabel) return;
    if (auto recorder = self->recorder()) {
      recorder_widget::on_moved(recorder->context(), x, y, scale, *self->tasks_, system_sleeper());
    }
  };
  events.ipc = [self](platform::IpcCall call, platform::IpcReply reply) {
    if (!self->dispatcher_) {
      reply(std::unexpected(command_not_found(call.command)));
      return;
    }
    route_page_call(self->context_.authority(), *self->dispatcher_, std::move(call),
                    std::move(reply));
  };
  auto windows = platform::WebKitWindowHost::open(*shell->main_, shell->paths_.data_dir,
                                                  shell->paths_.cache_dir, std::move(events));
  if (!windows) return std::unexpected(windows.error());
  shell->windows_ = std::move(*windows);
  // A dialog that names a window belongs to it.
  shell->dialogs_->set_parent_lookup([self](const std::string& label) -> GtkWindow* {
    return self->windows_ ? self->windows_->native_window(label) : nullptr;
  });
  shell->windows_->register_scheme("quarn-recorder", [](const platform::SchemeRequest& request) {
    auto reply =
        recorder_widget::serve({request.label, request.method, request.host, request.path});
    platform::SchemeResponse response;
    response.status = reply.status;
    response.headers = std::move(reply.headers);
    for (const auto& [name, value] : response.headers) {
      if (name == "Content-Type") response.content_type = value;
    }
    response.body = std::move(reply.body);
    return response;
  });
  // 7. The self-updater's settings; its checks use them.
  shell->updater_.config =
      shell->context_.updater() ? *shell->context_.updater() : json::Value(nullptr);
  shell->updater_.target = update_target();
  // The IPC command dispatcher: every page call passes the access query on its committed page
  // first.
  CommandDispatcher::Parts commands;
  commands.bodies = application_command_bodies(shell->command_services_, shell->context_.channel());
  commands.bodies.merge(recorder_widget_command_bodies([self] { return self->recorder(); }));
  commands.guards = std::make_shared<ApplicationGuards>(shell->context_.channel());
  commands.managed.app_state = [self] { return self->app_state(); };
  commands.managed.recorder = [self]() -> std::shared_ptr<recorder_widget::RecorderWidget> {
    auto recorder = self->recorder();
    return recorder ? recorder->widget : nullptr;
  };
  shell->application_ = std::make_shared<ShellApplication>(shell->dialogs_);
  commands.app = shell->application_;
  commands.tasks = shell->tasks_;
  shell->dispatcher_ = std::make_unique<CommandDispatcher>(std::move(commands));
  return shell;
}

void route_page_call(const IpcAuthority& authority, CommandDispatcher& dispatcher,
                     platform::IpcCall call, platform::IpcReply reply) {
  Invocation invocation;
  invocation.command = call.command;
  invocation.arguments = std::move(call.args);
  invocation.bytes = std::move(call.bytes);
  invocation.window = std::move(call.caller);
  invocation.reply = CommandReply(call.command, std::move(reply));
  deliver_page_call(authority, dispatcher, call.label, call.url, std::move(invocation));
}

void Shell::set_recorder(recorder_widget::RecorderHandle recorder) {
  std::lock_guard lock(recorder_mutex_);
  recorder_ = std::move(recorder);
}

recorder_widget::RecorderHandle Shell::recorder() const {
  std::lock_guard lock(recorder_mutex_);
  return recorder_;
}

std::shared_ptr<Window> Shell::create_main_window() {
  const WindowConfig* config = context_.main_window();
  if (config == nullptr) return nullptr;
  if (auto existing = windows_->window("main")) return existing;
  WindowOptions options;
  options.label = config->label;
  options.title = config->title;
  options.url = config->url;
  options.width = static_cast<int>(config->width);
  options.height = static_cast<int>(config->height);
  if (config->min_width) options.min_width = static_cast<int>(*config->min_width);
  if (config->min_height) options.min_height = static_cast<int>(*config->min_height);
  options.resizable = config->resizable;
  return windows_->create(options);
}

void Shell::show_main() { app::show_main(*windows_); }
void Shell::show_main_recordings() { app::show_main_recordings(*windows_, context_.channel()); }
bool Shell::main_window_visible() const { return app::main_window_visible(*windows_); }

void Shell::set_app_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

std::shared_ptr<AppState> Shell::app_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void Shell::watch_exit_signals() {
  const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    if (signal_watches_[i] != 0) continue;
    signal_watches_[i] = g_unix_signal_add(
        signals[i],
        +[](gpointer data) -> gboolean {
          static_cast<Shell*>(data)->request_exit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

void Shell::run() {
  watch_exit_signals();
  gtk_main();
  // No task may wait for a dialog or a window job that no loop will ever run.
  main_->close();
  dialogs_->close_all();
}

void Shell::request_exit() {
  if (auto state = app_state()) state->quitting.store(true);
  exit_loop();
}

void Shell::request_restart() {
  restart_.store(true);
  exit_loop();
}

void Shell::exit_loop() {
  main_->post([this] {
    if (gtk_main_level() == 0) return;
    // The UI thread waits here for the pause and the terminal processes; no other event is
    // handled meanwhile.
    if (!exit_requested_.exchange(true)) {
      if (auto state = app_state()) handle_exit_requested(*state);
    }
    gtk_main_quit();
  });
}

namespace {

struct ContextJob {
  Channel channel;
  std::expected<AppContext, std::string> result = std::unexpected(std::string("not run"));
};

void* make_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = AppContext::create(job->channel);
  return nullptr;
}

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

[[noreturn]] void runtime_failed(const std::string& reason) {
  std::fprintf(stderr, "Quarn Desktop runtime failed: %s\n", reason.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

[[noreturn]] void setup_failed(const std::string& reason) {
  std::fprintf(stderr, "Quarn Desktop setup failed: %s\n", reason.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Ends the process (or starts `restart` in its place) when the exit has not finished within
// kExitBound; returns at once.
void bound_exit(std::string restart, char** argv) {
  std::thread([restart = std::move(restart), argv] {
    std::this_thread::sleep_for(kExitBound);
    std::fprintf(stderr, "Quarn Desktop: the exit did not finish in time; ending it\n");
    std::fflush(stderr);
    if (!restart.empty()) {
      auto failed = restart_executable(restart, argv);
      std::fprintf(stderr, "Quarn Desktop could not restart: %s\n", failed.c_str());
      std::_Exit(1);
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace

int run(int argc, char** argv) {
  reap_inherited_children();  // after a restart in place: the run before it's children
  ignore_sigpipe();  // a sidecar that exited must not end the application through a write
  // The context is made on a thread of its own with an 8 MiB stack; the main thread waits.
  ContextJob job{build_channel()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, make_context, &job); rc != 0) {
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "Quarn Desktop application context could not be created: %s\n",
                 job.result.error().c_str());
    return 101;
  }
  AppContext context = std::move(*job.result);

  if (is_bundle_report_request(argc, argv)) {
    std::string_view capabilities = context.capability_output();
#ifdef QUARN_APP_TEST_HOOKS
    // Test builds only: stand in a malformed carried text.
    if (const char* text = std::getenv("QUARN_TEST_CAPABILITY_OUTPUT")) capabilities = text;
#endif
    std::string document = bundle_report_document(context, capabilities, context.acl_output());
    document += '\n';
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  // A build the setup step would refuse touches nothing: no window, file or request first.
  if (auto checked = check_setup_configuration(context); !checked) setup_failed(checked.error());
  // Windows and dialogs without a title of their own show the application's display name.
  g_set_application_name(context.product_name().value_or("Quarn Desktop").c_str());
  if (!gtk_init_check(nullptr, nullptr)) runtime_failed("cannot open the display");

  auto acquired = platform::SingleInstance::acquire(
      platform::InstanceAddress::for_identifier(context.identifier()));
  if (!acquired) runtime_failed(acquired.error());
  if (acquired->first == platform::SingleInstance::Role::Secondary) return 0;

  auto data_home = platform::xdg_data_home();
  auto cache_home = platform::xdg_cache_home();
  auto config_home = platform::xdg_config_home();
  if (!data_home || !cache_home || !config_home) runtime_failed("the home directory is unknown");
  ShellPaths paths{*data_home + "/" + context.identifier(),
                   *cache_home + "/" + context.identifier(), *config_home, executable_path()};
  auto shell = Shell::build(std::move(context), std::move(paths), std::move(acquired->second));
  if (!shell) runtime_failed(shell.error());
  // A signal that arrives while the application is being set up ends it as soon as the loop
  // runs, the same way as one that arrives later.
  (*shell)->watch_exit_signals();
  (*shell)->create_main_window();
  auto application = setup_application(**shell);
  if (!application) {
    shell->reset();
    setup_failed(application.error());
  }
  (*shell)->run();
  handle_exit(**application);
  // The rest of the exit is bounded: a task that does not stop would otherwise keep the process,
  // and with it the single-instance socket, for good. The bridge and the background processes
  // were ended before the loop did, and every store is crash-safe.
  bound_exit((*shell)->restart_requested() ? (*shell)->paths().executable : std::string(), argv);
  // Every task ends before the objects it uses: the update loop, the supervisor's work.
  (*shell)->stop_tasks();
  application->reset();
  if ((*shell)->restart_requested()) {
    std::string executable = (*shell)->paths().executable;
    // The single-instance socket goes with the shell, so the new process takes it.
    shell->reset();
    auto failed = restart_executable(executable, argv);
    std::fprintf(stderr, "Quarn Desktop could not restart: %s\n", failed.c_str());
    return 1;
  }
  return 0;
}

}  // namespace quarn::app
