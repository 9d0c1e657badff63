#include "app/setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/recorder_setup.h"
#include "app/ipc/runtime_activation.h"
#include "app/shell.h"
#include "app/startup_checks.h"
#include "app/updater/update_bundle.h"
#include "app/updater/updater_config.h"
#include "common/net/http_client.h"
#include "common/net/url.h"
#include "harness/bridge_requests.h"
#include "platform/autostart.h"
#include "platform/polkit_presence.h"
#include "platform/audio/pulse_audio.h"
#include "platform/secret_service.h"
#include "platform/xdg_dirs.h"
#include "recorder/recorder_locale.h"
#include "recorder/recorder_settings_menu.h"
#include "recording/capture/recording_audio_source.h"
#include "recording/capture/recording_capture_worker.h"
#include "runtime/configuration_store.h"
#include "runtime/redacted_log.h"

namespace quarn::app {

std::expected<SetupDirectories, std::string> resolve_setup_directories(
    const std::string& identifier) {
  auto data = platform::xdg_data_home();
  if (!data) return std::unexpected(data.error());
  auto config = platform::xdg_config_home();
  if (!config) return std::unexpected(config.error());
  auto log = platform::xdg_state_home();
  if (!log) return std::unexpected(log.error());
  auto home = platform::home_directory();
  if (!home) return std::unexpected(home.error());
  return SetupDirectories{*data + "/" + identifier, *config + "/" + identifier,
                          *log + "/" + identifier, *home};
}

std::expected<void, std::string> check_setup_configuration(const AppContext& context) {
  const WindowConfig* main = context.main_window();
  if (main == nullptr) return std::unexpected(std::string("Desktop main window is missing"));
  auto url = parse_url(main->url);
  if (!url) return std::unexpected(std::string("Desktop initial window URL is invalid"));
  if (auto identity = validate_initial_identity_for(context.channel(), context.identifier(), *url);
      !identity) {
    return std::unexpected(identity.error());
  }
  return validate_updater_for(context.channel(), context.updater());
}

Application::~Application() = default;

namespace {

void report_line_to_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

#ifdef QUARN_APP_TEST_HOOKS
// Test builds only: QUARN_TEST_UPDATER names a JSON file {"identifier", "updater",
// "interactive"} under which a run from a scratch bundle checks and installs as the released
// application does, against a test feed and key. "interactive" makes the first check the one the
// tray's entry asks for (its dialogs shown).
struct UpdaterTestIdentity {
  std::string identifier;
  json::Value config;
  bool interactive = false;
};

std::optional<UpdaterTestIdentity> updater_test_identity() {
  const char* file = std::getenv("QUARN_TEST_UPDATER");
  if (file == nullptr) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto document = json::parse_strict(text);
  if (document && document->is_object()) {
    json::ObjectReader reader(*document, json::Unknown::Reject);
    UpdaterTestIdentity identity;
    identity.identifier = reader.string("identifier");
    identity.config = reader.object("updater");
    identity.interactive = reader.optional_boolean("interactive").value_or(false);
    if (reader.finish()) return identity;
  }
  std::fprintf(stderr, "QUARN_TEST_UPDATER is not a readable updater identity; ignored\n");
  return std::nullopt;
}

// Test builds only: the service connections trust the certificate authorities of the PEM file
// QUARN_TEST_CA_FILE in place of the system's, and QUARN_TEST_CONNECT_TO, a comma-separated list
// of "host:port:address:port", sends those hosts elsewhere (the recordings' signed storage host
// reached on loopback).
void apply_http_test_hooks(HttpClient::Options& options) {
  if (const char* file = std::getenv("QUARN_TEST_CA_FILE"); file != nullptr && *file != '\0')
    options.test_ca_file = file;
  const char* list = std::getenv("QUARN_TEST_CONNECT_TO");
  if (list == nullptr) return;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (std::count(entry.begin(), entry.end(), ':') != 3 || !valid_header_value(entry)) {
      std::fprintf(stderr,
                   "QUARN_TEST_CONNECT_TO has an entry that is not host:port:address:port; "
                   "ignored\n");
      continue;
    }
    options.test_connect_to.emplace_back(entry);
  }
}
#endif

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> setup_application(
    Shell& shell, SetupEnvironment environment) {
  const AppContext& context = shell.context();
  const auto report = environment.report ? environment.report : report_line_to_stderr;

  // 1-4. The configuration must fit the build's channel before anything is touched.
  if (auto checked = check_setup_configuration(context); !checked) {
    return std::unexpected(checked.error());
  }
  // 5. Directories.
  auto directories = environment.directories ? environment.directories(context.identifier())
                                             : resolve_setup_directories(context.identifier());
  if (!directories) return std::unexpected(directories.error());
  // 6. The bridge beside this executable.
  auto bridge = environment.bridge_executable ? environment.bridge_executable()
                                              : harness::bundled_bridge_executable();
  if (!bridge) return std::unexpected(bridge.error());
  // 7. The credential store.
  std::shared_ptr<CredentialStore> credentials = environment.credential_store
                                                     ? environment.credential_store()
                                                     : open_secret_service_credential_store();
  // 8. The presence key store.
  std::shared_ptr<trust::PresenceKeyStore> presence;
  if (environment.presence_keys) {
    auto made = environment.presence_keys();
    if (!made) return std::unexpected(made.error());
    presence = std::move(*made);
  } else {
    presence = platform::open_presence_key_store();
  }
  // 9-10. runtime.json and runtime.log: named here, opened by their owners.
  auto application = std::make_unique<Application>();
  auto store = runtime::ConfigurationStore::in_directory(directories->config);
  auto log =
      std::make_shared<runtime::RedactedLog>(runtime::RedactedLog::path_in(directories->log));
  // 11. The supervisor, with the layers above it and the shell's task runner.
  supervisor::SupervisorServices services;
#ifdef QUARN_APP_TEST_HOOKS
  apply_http_test_hooks(services.http);
#endif
  application->layers = std::make_unique<DesktopLayers>();
  application->layers->install(services, directories->config, context.package().version.text(),
                               *log);
  services.tasks = shell.shared_tasks();
  if (environment.supervisor_services) environment.supervisor_services(services);
  // The loops join the shell's schedule, which runs on the real clock, unless the supervisor
  // was given a clock of its own.
  if (!services.schedule && services.clock == &system_clock() &&
      services.sleeper == &system_sleeper()) {
    services.schedule = shell.shared_schedule();
  }
  auto supervisor =
      supervisor::BridgeSupervisor::new_with_home(std::move(store), std::move(log), credentials,
                                                  directories->home, *bridge, std::move(services));
  if (!supervisor) return std::unexpected(supervisor.error());
  // 12. The recording runtime.
  recording::RecordingRuntime::Parts parts;
  if (environment.recording_parts) {
    parts = environment.recording_parts();
  } else {
    parts.permission_gate = std::make_shared<platform::PulsePermissionGate>();
    parts.capture_factory =
        std::make_shared<recording::PlatformCaptureFactory>(platform::make_pulse_capture_sources);
  }
  if (!parts.chosen_language) parts.chosen_language = recorder_locale::chosen_title_language;
  // The store makes its own directory but needs its parent: on a fresh account the XDG data
  // home may not exist yet. A failure here shows as the runtime's own error.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(directories->data).parent_path(),
                                      ignored);
  auto recording = recording::RecordingRuntime::create(directories->data, std::move(parts));
  if (!recording) return std::unexpected(recording::message(recording.error()));
  // 13. Recordings an earlier process left behind.
  auto recovered =
      environment.recover ? environment.recover(**recording) : (*recording)->recover_on_startup();
  if (!recovered) report(recording::recovery_failure_line(recovered.error()) + "\n");
  // 14. The application state.
  auto state = std::make_shared<AppState>(credentials, presence, *supervisor, *recording);
  application->state = state;
  CommandServices command_services =
      application->layers->command_services(context.package().version.text(), shell.dialogs());
  command_services.windows = &shell.windows();
  command_services.main = &shell.main_thread();
  shell.command_services().set(std::move(command_services));
  shell.set_app_state(state);
  // 15-19. The recorder: its language, the widget state, the preferred microphone, the
  // shortcut, the settings submenu and the widget loop.
  RecorderSetupParts recorder_parts = std::move(environment.recorder);
  recorder_parts.alive = application->alive;
  if (!recorder_parts.report) {
    recorder_parts.report = [report](std::string_view line) { report(std::string(line)); };
  }
  application->recorder =
      setup_recorder(shell, *state, directories->data, std::move(recorder_parts));
  application->widget = application->recorder->widget;
  // 17. The tray, after the recorder so that its recording entries reach the recorder's handler
  // and its settings submenu reaches the recorder's context; the submenu is refreshed once built.
  TrayActions tray_actions;
  // Weak: the recorder holds the settings submenu, whose items hold this handler.
  std::weak_ptr<const recorder_widget::RecorderApp> weak_recorder = application->recorder;
  tray_actions.recording_item = environment.recording_menu_item
                                    ? environment.recording_menu_item
                                    : [weak_recorder](const std::string& id) {
                                        if (auto recorder = weak_recorder.lock())
                                          recorder_widget::handle_recording_menu_item(recorder, id);
                                      };
  Application* built = application.get();
  tray_actions.check_for_updates = [&shell, built] {
    if (!built->updater) return;
    shell.tasks().spawn([updater = built->updater.get()](std::stop_token stop) {
      updater->check_for_updates(true, stop);
    });
  };
  auto tray = configure_tray(shell, std::move(tray_actions));
  if (!tray) return std::unexpected(tray.error());
  application->tray = *tray;
  if (application->recorder->refresh_settings_menu) application->recorder->refresh_settings_menu();
  // 20. Launch at login, asked for at every start by an installed copy. Any other copy (a build
  // tree, say) would be started at every login from wherever it lies: it registers nothing and
  // withdraws an entry it registered itself.
  std::expected<platform::AutostartResult, std::string> autostart;
  if (environment.enable_autostart) {
    autostart = environment.enable_autostart();
  } else if (!bundle_root_for_executable(shell.paths().executable, context.identifier())) {
    shell.autostart().withdraw();
    autostart = platform::AutostartResult::NotInstalled;
  } else {
    autostart = shell.autostart().enable();
  }
  state->autostart_enabled.store(autostart == platform::AutostartResult::Enabled);
  state->autostart_disabled.store(autostart == platform::AutostartResult::DisabledByUser);
  state->autostart_not_installed.store(autostart == platform::AutostartResult::NotInstalled);
  if (!autostart) report("Quarn Desktop autostart setup failed\n");
  // 21. The update loop, then the runtime start.
  UpdaterOptions options{.identifier = context.identifier(),
                         .current_version = context.package().version.text(),
                         .config = shell.updater().config,
                         .target = shell.updater().target,
                         .executable = shell.paths().executable};
  bool first_check_interactive = false;
#ifdef QUARN_APP_TEST_HOOKS
  if (auto identity = updater_test_identity()) {
    options.identifier = identity->identifier;
    options.config = identity->config;
    first_check_interactive = identity->interactive;
  }
#endif
  UpdaterServices updater_services{
      .http =
          environment.update_http ? environment.update_http : std::make_shared<const HttpClient>(),
      .dialogs = shell.dialogs(),
      .menu_item = [tray = application->tray] { return tray->update_item; },
      .restart = [&shell] { shell.request_restart(); }};
  application->updater =
      std::make_unique<Updater>(std::move(options), std::move(updater_services), state->update);
  application->updater->clear_interrupted_installs();
  Sleeper* sleeper = environment.update_sleeper ? environment.update_sleeper : &system_sleeper();
  shell.tasks().spawn([updater = application->updater.get(), sleeper,
                       first_check_interactive](std::stop_token stop) {
    if (first_check_interactive) updater->check_for_updates(true, stop);
    updater->run_loop(*sleeper, stop);
  });
  auto start = environment.start_runtime_on_launch;
  if (!start) {
    start = [app = shell.application(), version = context.package().version.text()](
                std::shared_ptr<AppState> started, std::stop_token stop) {
      start_runtime_on_launch(app, *started, version, std::move(stop));
    };
  }
  shell.tasks().spawn(
      [start = std::move(start), state](std::stop_token stop) { start(state, std::move(stop)); });
  return application;
}

void handle_exit(Application& application) {
  if (application.updater) application.updater->install_pending_update_on_exit();
}

}  // namespace quarn::app
