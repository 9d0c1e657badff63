// The setup step on a real display (the shell needs GTK): what a refused configuration leaves
// untouched, and what a start builds, reports and spawns.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/embedded_config.h"
#include "app/ipc/runtime_status.h"
#include "app/setup.h"
#include "app/shell.h"
#include "common/json/json.h"
#include "platform/autostart.h"
#include "service/fake_service.h"
#include "memory_credential_backend.h"
#include "scratch_dir.h"
#include "supervisor/supervisor.h"
#include "trust/presence.h"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sleeps until stopped: the update loop checks once per test, then waits here.
class BlockingSleeper final : public Sleeper {
 public:
  std::atomic<int> calls{0};
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    calls.fetch_add(1);
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    return false;
  }
};

class NoPresence final : public trust::PresenceGate {
 public:
  bool confirm_presence() override { return false; }
};

// Whole-tree listing of `root` (relative paths), to show that nothing was created.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Setup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override { fs::create_directories(home); }

  // The channel's own document, changed by `edit`.
  // `executable` is where the shell believes it runs from: by default an installed copy.
  std::unique_ptr<Shell> make_shell(Channel channel,
                                    const std::function<void(nlohmann::ordered_json&)>& edit = {},
                                    std::string executable = {}) {
    const auto texts = *embedded::channel_texts(channel);
    auto document = nlohmann::ordered_json::parse(texts.document);
    if (edit) edit(document);
    const std::string text = document.dump();
    auto context =
        AppContext::create_from({channel, text, texts.capabilities, texts.acl, texts.authority,
                                 embedded::icon_png(), embedded::offline_page()});
    EXPECT_TRUE(context.has_value()) << context.error();
    if (!context) return nullptr;
    if (executable.empty()) {
      // An installed tree: its manifest names the build's identifier.
      const fs::path root = shell_dir.path() / "installed";
      quarn::testing::write_text(root / "bundle.json",
                                 json::Value{{"identifier", context->identifier()},
                                             {"version", "0.3.4"}}
                                     .dump());
      executable = (root / "bin/quarn-desktop").string();
    }
    ShellPaths paths{(shell_dir.path() / "data").string(), (shell_dir.path() / "cache").string(),
                     (home / ".config").string(), executable};
    auto shell = Shell::build(std::move(*context), paths, nullptr);
    EXPECT_TRUE(shell.has_value());
    return shell ? std::move(*shell) : nullptr;
  }

  SetupEnvironment environment() {
    SetupEnvironment env;
    env.directories = [this](const std::string& identifier) {
      return std::expected<SetupDirectories, std::string>(SetupDirectories{
          (home / ".local/share" / identifier).string(), (home / ".config" / identifier).string(),
          (home / ".local/state" / identifier).string(), home.string()});
    };
    env.bridge_executable = [] {
      return std::expected<std::string, std::string>("/opt/quarn-bridge");
    };
    env.credential_store = [this] {
      ++credential_stores;
      return std::make_shared<KeychainCredentialStore>(
          std::make_unique<quarn::testing::MemoryCredentialBackend>());
    };
    env.presence_keys = [] {
      return std::expected<std::shared_ptr<trust::PresenceKeyStore>, std::string>(
          std::make_shared<trust::PresenceKeyStore>(
              std::make_shared<quarn::testing::MemoryCredentialBackend>(),
              std::make_shared<NoPresence>()));
    };
    // Any request for the development origin lands at the fake, where the tests look for it.
    HttpClient::Options http;
    http.test_connect_to = {"localhost:3000:127.0.0.1:" + std::to_string(service.port())};
    env.update_http = std::make_shared<const HttpClient>(http);
    env.update_sleeper = &sleeper;
    env.start_runtime_on_launch = [this](std::shared_ptr<AppState>, std::stop_token) {
      runtime_starts.fetch_add(1);
    };
    env.report = [this](const std::string& line) { reported.push_back(line); };
    return env;
  }

  quarn::testing::ScratchDir dir;
  quarn::testing::ScratchDir shell_dir;  // the web context's own data, apart from the home
  fs::path home = dir.path() / "home";
  quarn::testing::FakeService service;
  BlockingSleeper sleeper;
  int credential_stores = 0;
  std::atomic<int> runtime_starts{0};
  std::vector<std::string> reported;
};

TEST_F(Setup, ARefusedConfigurationTouchesNothing) {
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  struct Case {
    Channel channel;
    Edit edit;
    std::string error;
  };
  const Case cases[] = {
      {Channel::Development, [](auto& d) { d["app"]["windows"][0]["label"] = "primary"; },
       "Desktop main window is missing"},
      {Channel::Development, [](auto& d) { d["app"]["windows"][0]["url"] = "http://[::1"; },
       "Desktop initial window URL is invalid"},
      {Channel::Development, [](auto& d) { d["identifier"] = "one.quarn.desktop"; },
       "Desktop bundle identifier does not match its channel"},
      {Channel::Staging,
       [](auto& d) {
         d["plugins"]["updater"]["endpoints"] =
             nlohmann::ordered_json::array({"https://quarn.one/api/desktop/updates/x"});
       },
       "Staging updater endpoint does not match its channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto shell = make_shell(c.channel, c.edit);
    ASSERT_NE(shell, nullptr);
    auto checked = check_setup_configuration(shell->context());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
    auto application = setup_application(*shell, environment());
    ASSERT_FALSE(application.has_value());
    EXPECT_EQ(application.error(), c.error);
    EXPECT_EQ(shell->app_state(), nullptr);
    shell->stop_tasks();
  }
  EXPECT_EQ(credential_stores, 0);
  EXPECT_TRUE(tree(home).empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Setup, AnUnloadableRuntimeConfigurationStopsWithTheSupervisorsText) {
  auto shell = make_shell(Channel::Development);
  ASSERT_NE(shell, nullptr);
  const fs::path config = home / ".config/one.quarn.desktop.development";
  fs::create_directories(config);
  std::ofstream(config / "runtime.json") << "{";
  auto application = setup_application(*shell, environment());
  ASSERT_FALSE(application.has_value());
  auto expected = supervisor::BridgeSupervisor::new_with_home(
      runtime::ConfigurationStore::in_directory(config),
      std::make_shared<runtime::RedactedLog>(dir.path() / "other.log"), nullptr, home.string(),
      std::nullopt);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(application.error(), expected.error());
  shell->stop_tasks();
  EXPECT_EQ(runtime_starts.load(), 0);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Setup, AStartPublishesTheStateEnablesAutostartAndSpawnsEachTaskOnce) {
  auto shell = make_shell(Channel::Development);
  ASSERT_NE(shell, nullptr);
  auto env = environment();
  int recoveries = 0;
  env.recover =
      [&](recording::RecordingRuntime&) -> std::expected<void, recording::RecordingError> {
    ++recoveries;
    return std::unexpected(recording::RecordingError(recording::ManifestError::Unavailable));
  };
  // An entry of an earlier start is written again.
  const fs::path entry = home / ".config/autostart/one.quarn.desktop.development.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "stale";
  auto application = setup_application(*shell, env);
  ASSERT_TRUE(application.has_value()) << application.error();
  auto state = (*application)->state;
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(shell->app_state(), state);
  EXPECT_NE(state->supervisor, nullptr);
  EXPECT_NE(state->recording, nullptr);
  EXPECT_NE(state->presence, nullptr);
  EXPECT_EQ(credential_stores, 1);
  EXPECT_EQ(recoveries, 1);
  EXPECT_EQ(reported, std::vector<std::string>{"Quarn recording recovery could not complete: " +
                                               recording::message(recording::RecordingError(
                                                   recording::ManifestError::Unavailable)) +
                                               "\n"});
  EXPECT_TRUE(state->autostart_enabled.load());
  std::ifstream written(entry);
  std::string text((std::istreambuf_iterator<char>(written)), {});
  EXPECT_NE(text.find("Exec="), std::string::npos) << text;
  // The widget state is published and the shortcut registered (the preference is on).
  EXPECT_TRUE((*application)->widget->shortcut_registered.load());
  EXPECT_TRUE(shell->shortcuts().is_registered(kRecorderShortcut));
  // Nothing was created by the step itself: the supervisor and the runtime name their files.
  EXPECT_FALSE(fs::exists(home / ".config/one.quarn.desktop.development/runtime.json"));
  EXPECT_FALSE(fs::exists(home / ".local/state/one.quarn.desktop.development/runtime.log"));

  // The update loop checked once (a development build is not updated: no request) and waits
  // for the next check; the runtime start ran once.
  for (int i = 0; i < 600 && (sleeper.calls.load() == 0 || runtime_starts.load() == 0); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  shell->stop_tasks();
  EXPECT_EQ(sleeper.calls.load(), 1);
  EXPECT_EQ(runtime_starts.load(), 1);
  EXPECT_EQ(state->update.load(), UpdateStatus::NotAvailable);
  EXPECT_TRUE(service.requests().empty());
  shell->shortcuts().unregister_shortcut(kRecorderShortcut);
}

// A user who turned launch at login off keeps it off: the start leaves the entry as it is and
// reports it as disabled.
TEST_F(Setup, AStartLeavesADisabledAutostartEntryDisabled) {
  auto shell = make_shell(Channel::Development);
  ASSERT_NE(shell, nullptr);
  const std::string disabled =
      "[Desktop Entry]\nType=Application\nName=Quarn Desktop\nExec=\"/usr/bin/quarn-desktop\"\n"
      "X-GNOME-Autostart-enabled=false\n";
  const std::string entry = shell->autostart().entry_path();
  quarn::testing::write_text(entry, disabled);
  auto application = setup_application(*shell, environment());
  ASSERT_TRUE(application.has_value()) << application.error();
  EXPECT_EQ(quarn::testing::read_text(entry), disabled);
  EXPECT_FALSE((*application)->state->autostart_enabled.load());
  EXPECT_TRUE((*application)->state->autostart_disabled.load());
  EXPECT_EQ(read_runtime_status(*(*application)->state, "0.3.4").autostart_state, "disabled");
  EXPECT_TRUE(reported.empty());
  shell->stop_tasks();
  shell->shortcuts().unregister_shortcut(kRecorderShortcut);
}

// A copy that is not an installed one (a build tree) registers no launch at login and takes
// back the entry it wrote at an earlier start; an entry the user edited stays.
TEST_F(Setup, ACopyThatIsNotInstalledRegistersNoLaunchAtLogin) {
  const std::string build_tree = (shell_dir.path() / "build/src/app/quarn-desktop").string();
  const std::string own = *platform::autostart_entry("Quarn Desktop", build_tree);
  const std::string edited = own + "Hidden=true\n";
  for (const auto& [before, after] : {std::pair<std::string, std::optional<std::string>>{own, {}},
                                      {edited, edited},
                                      {"", {}}}) {
    SCOPED_TRACE(before);
    auto shell = make_shell(Channel::Development, {}, build_tree);
    ASSERT_NE(shell, nullptr);
    const std::string entry = shell->autostart().entry_path();
    fs::remove(entry);
    if (!before.empty()) quarn::testing::write_text(entry, before);
    auto application = setup_application(*shell, environment());
    ASSERT_TRUE(application.has_value()) << application.error();
    EXPECT_EQ(fs::exists(entry), after.has_value());
    if (after) {
      EXPECT_EQ(quarn::testing::read_text(entry), *after);
    }
    const auto& state = *(*application)->state;
    EXPECT_FALSE(state.autostart_enabled.load());
    EXPECT_EQ(read_runtime_status(state, "0.3.4").autostart_state, "not_installed");
    EXPECT_TRUE(reported.empty());
    shell->stop_tasks();
    shell->shortcuts().unregister_shortcut(kRecorderShortcut);
  }
}

TEST_F(Setup, AFailedAutostartIsReportedAndTheStartGoesOn) {
  auto shell = make_shell(Channel::Development);
  ASSERT_NE(shell, nullptr);
  // Where the autostart directory belongs there is a file: no entry can be written, even as root.
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/autostart") << "";
  // The runtime's own start-up pass runs on the empty store and reports nothing.
  auto application = setup_application(*shell, environment());
  ASSERT_TRUE(application.has_value()) << application.error();
  EXPECT_FALSE((*application)->state->autostart_enabled.load());
  EXPECT_EQ(reported, std::vector<std::string>{"Quarn Desktop autostart setup failed\n"});
  shell->stop_tasks();
  shell->shortcuts().unregister_shortcut(kRecorderShortcut);
}

}  // namespace
}  // namespace quarn::app
