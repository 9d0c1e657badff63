// The fixture of the end-to-end scenarios: the real quarn-desktop of this build, in a fresh home,
// on the X display, session bus, keyring and sound server that tests/e2e/e2e_session.sh started,
// against the stand-in service (tools/dev-service) whose origin the script hands over. Each
// scenario checks its steps at the stand-in, through its control API, and on screen.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/net/http_client.h"
#include "common/ids.h"
#include "common/json/json.h"
#include "desktop_process.h"
#include "display/status_notifier_host.h"
#include "display/x11_test_display.h"
#include "platform/secret_service.h"
#include "runtime/configuration_store.h"
#include "scratch_dir.h"
#include "trust/service_constants.h"

namespace quarn::e2e {

using namespace std::chrono_literals;
using quarn::testing::X11TestDisplay;

constexpr std::uint32_t kPageBand = 0x1f6feb;  // the header band the stand-in's page draws
constexpr std::uint32_t kApproveButton = 0x1a7f37;  // the approval page's Approve button
constexpr const char* kPairedDevice = "5d0c3a52-8f0e-4b61-9a7d-2c4e6f8a1b3c";  // the stand-in's

using quarn::testing::eventually;

// The text of the /proc file `path`; empty once the process is gone (a read of a process that
// ends meanwhile fails, which a stream would throw for).
inline std::string read_proc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The pids of the processes that carry `marker` in their environment or on their command line
// (a sandbox clears the environment of what it starts; the test hands those the marker as an
// argument).
inline std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* part : {"environ", "cmdline"}) {
      if (read_proc(entry.path() / part).find(marker) != std::string::npos) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

// The program name of process `pid` (its comm); empty once it is gone.
inline std::string process_name(pid_t pid) {
  const std::string name = read_proc("/proc/" + std::to_string(pid) + "/comm");
  return name.substr(0, name.find('\n'));
}

class WholeApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* origin_text = std::getenv("QUARN_E2E_ORIGIN");
    // Run bare, it has nothing to test against: it must not pass by skipping.
    ASSERT_TRUE(origin_text != nullptr && std::getenv("DISPLAY") != nullptr)
        << "the end-to-end test runs through tests/e2e/e2e_session.sh";
    origin = origin_text;
    ASSERT_TRUE(x.ok());
  }

  void TearDown() override {
    if (pid.load() > 0 && runner.joinable()) ::kill(pid.load(), SIGTERM);
    if (runner.joinable()) runner.join();
    if (HasFailure()) print_application_output();
  }

  // After a failure: the last lines the application wrote to its standard error, each marked,
  // so that a digest of a long log can find them.
  void print_application_output() const {
    std::vector<std::string> lines;
    std::istringstream in(result.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    constexpr std::size_t kShown = 30;
    const std::size_t from = lines.size() > kShown ? lines.size() - kShown : 0;
    std::printf("the application's last output (%zu of %zu lines):\n", lines.size() - from,
                lines.size());
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::printf("application| %s\n", lines[i].c_str());
    }
    std::fflush(stdout);
  }

  // The control API of the stand-in.
  json::Value control(const std::string& method, const std::string& path,
                      const json::Value& body = nullptr) {
    HttpRequest request;
    request.method = method;
    request.url = origin + path;
    if (!body.is_null()) {
      request.body = body.dump();
      request.headers.emplace_back("Content-Type", "application/json");
    }
    auto reply = http.send(request);
    if (!reply || !reply->ok()) return nullptr;
    if (reply->body.empty()) return json::Value::object();
    return json::Value::parse(reply->body);
  }

  // Has the page run `command` and returns what it got: {"ok": value} or {"err": text}.
  json::Value invoke(const std::string& command, const json::Value& args = json::Value::object(),
                     std::chrono::seconds deadline = 90s) {
    json::Value queued =
        control("POST", "/control/page/invoke", json::Value{{"command", command}, {"args", args}});
    if (!queued.contains("id")) return nullptr;
    const std::string path = "/control/page/results/" + queued["id"].dump();
    json::Value result;
    eventually([&] { return !(result = control("GET", path)).is_null(); }, deadline);
    return result;
  }

  // The page of a run that ended may still hold a request for its next call at the stand-in,
  // which would take the next call queued for the page of the run after it; let it go.
  void release_ended_page() { control("POST", "/control/page/release"); }

  // The requests the stand-in received, in order (its own control traffic apart).
  json::Value journal() { return control("GET", "/control/journal"); }
  std::vector<json::Value> received(const std::string& method, const std::string& path) {
    std::vector<json::Value> out;
    for (const auto& entry : journal()) {
      if (entry["method"] == method && entry["path"] == path) out.push_back(entry);
    }
    return out;
  }

  // The configuration directory (runtime.json's) of this build's identifier in the fresh home.
  std::string config_directory() {
    auto bundle = testing::run_desktop({"--quarn-inspect-bundle"}, {}, 60s);
    auto identifier = json::Value::parse(bundle.out, nullptr, false)["identifier"];
    return home.dir("home/.config/" + identifier.get<std::string>());
  }

  // The computer as an earlier run's pairing left it: the device token in the keyring and known
  // to the stand-in by its hash, the device id in runtime.json.
  void pair_earlier() {
    SecretBytes token = random_token(trust::kDeviceTokenPrefix);
    ASSERT_TRUE(open_secret_service_credential_store()->store_device_token(token).has_value());
    ASSERT_FALSE(
        control("POST", "/control/devices", json::Value{{"tokenHash", sha256_hex(token.view())}})
            .is_null());
    runtime::RuntimeConfiguration paired;
    paired.device_id = kPairedDevice;
    ASSERT_TRUE(runtime::ConfigurationStore::in_directory(config_directory()).save(paired));
  }

  // Makes the home folder of the runs a symbolic link to the folder that holds it, as a linked
  // /home is; returns that folder. Called before the first launch.
  std::filesystem::path link_home() {
    const std::filesystem::path real = home.dir("real-home");
    home.link("home", real.string());
    return real;
  }

  // Starts quarn-desktop (this build's, or the executable `exe`) in a home of its own, pointed at
  // the stand-in, with `extra` added to its environment; every process it starts inherits
  // `marker`, by which the test finds them afterwards. Once a run has ended the next launch
  // reuses the home, as a user starting the application again does.
  void launch(const std::map<std::string, std::string>& extra = {},
              const std::string& exe = QUARN_DESKTOP_EXE,
              const std::vector<std::string>& args = {}) {
    if (runner.joinable()) runner.join();
    pid = 0;
    ended = false;
    release_ended_page();
    std::map<std::string, std::string> env;
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER",
                             "NO_AT_BRIDGE", "GTK_A11Y"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
    env["HOME"] = home.dir("home");
    env["XDG_CONFIG_HOME"] = home.dir("home/.config");
    env["XDG_DATA_HOME"] = home.dir("home/.local/share");
    env["XDG_CACHE_HOME"] = home.dir("home/.cache");
    env["XDG_STATE_HOME"] = home.dir("home/.local/state");
    env["XDG_RUNTIME_DIR"] = home.dir("run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    env["QUARN_TEST_SERVICE_ORIGIN"] = origin;
    env["QUARN_E2E_RUN"] = marker.substr(marker.find('=') + 1);
    for (const auto& [name, value] : extra) env[name] = value;
    runner = std::thread([this, env, exe, args] {
      result = testing::run_desktop_at(exe, args, env, 10min, &pid);
      ended_at = std::chrono::steady_clock::now();
      ended = true;
    });
  }

  // For failure messages: how the application ended, when it has ended before its time.
  std::string early_end() {
    if (!ended) return {};
    return "\nthe application ended with status " + std::to_string(result.status) + ":\n" +
           result.err;
  }

  // Whether the main window shows the stand-in's page: its header band near the top-left corner.
  bool page_shown() {
    auto main = x.client_titled("Quarn Desktop");
    if (!main) return false;
    const auto [left, top] = x.position(main->window);
    return x.pixel(left + 8, top + 8) == kPageBand;
  }

  // The main window, once the application shows it.
  std::optional<X11TestDisplay::Client> await_main_window() {
    std::optional<X11TestDisplay::Client> main;
    eventually([&] { return (main = x.client_titled("Quarn Desktop")).has_value(); });
    return main;
  }

  // The first window other than the main one and those in `known`, once it is the active one.
  std::optional<X11TestDisplay::Client> new_active_window(std::vector<unsigned long> known) {
    std::optional<X11TestDisplay::Client> found;
    eventually([&] {
      found.reset();
      for (const auto& client : x.clients()) {
        if (client.title == "Quarn Desktop") continue;
        if (std::find(known.begin(), known.end(), client.window) != known.end()) continue;
        found = client;
      }
      return found && x.active_window() == found->window;
    });
    // The toolkit draws it and takes keys a moment after the window manager activated it.
    std::this_thread::sleep_for(500ms);
    return found;
  }

  // Ends the application as Quit does, waits for it, and checks that it ended well and left no
  // process of the run behind.
  void quit() {
    ASSERT_TRUE(eventually([&] { return pid.load() > 0; }));
    ::kill(pid.load(), SIGTERM);
    expect_clean_end();
  }

  // Chooses the tray entry `id` that ends the application (Quit). The application may end while
  // it handles the click, before its answer has left: a failed click counts only when the run
  // does not end.
  void choose_ending_entry(testing::StatusNotifierHost& tray,
                           const testing::StatusNotifierHost::Item& item, int id) {
    auto clicked = tray.click(item, id);
    if (!clicked) {
      EXPECT_TRUE(eventually([&] { return ended.load(); }, 60s))
          << "the click failed and the application goes on: " << clicked.error();
    }
  }

  // Waits for the application to end (as asked otherwise, from its tray say) and checks that it
  // ended well and left no process of the run behind.
  void expect_clean_end() {
    runner.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(eventually([&] { return processes_marked(marker).empty(); }, 60s))
        << "processes of the run are left: " << processes_marked(marker).size();
  }

  std::string origin;
  X11TestDisplay x;
  testing::ScratchDir home;
  HttpClient http;
  const std::string marker = "QUARN_E2E_RUN=" + uuid_v4();
  std::atomic<pid_t> pid{0};
  std::thread runner;
  std::atomic<bool> ended{false};
  testing::ProcessResult result;  // read once `ended` is set
  std::chrono::steady_clock::time_point ended_at;  // likewise
};

// A run whose tray the test's own tray host shows: menu entries are chosen as a user does, and
// the page's recording state is read back.
class TrayApplication : public WholeApplication {
 protected:
  using Entry = testing::StatusNotifierHost::MenuEntry;

  // The item's menu entry labelled `label`, once it is there and enabled (the tray follows the
  // application's state on its own tick, which a loaded machine delays by many seconds).
  std::optional<Entry> enabled_entry(const testing::StatusNotifierHost::Item& item,
                                     const std::string& label) {
    std::optional<Entry> found;
    eventually(
        [&] {
          auto menu = host.layout(item);
          const Entry* entry = menu ? menu->find(label) : nullptr;
          if (entry != nullptr && entry->enabled) found = *entry;
          return found.has_value();
        },
        90s);
    return found;
  }

  // The recording's state as the page reads it, once it is `state`; null when it never was.
  json::Value status_once(const std::string& binding_id, const std::string& state) {
    json::Value seen;
    eventually(
        [&] {
          json::Value status =
              invoke("recording_status", {{"request", {{"bindingId", binding_id}}}}, 30s);
          if (status.contains("ok") && status["ok"]["state"] == state) seen = status["ok"];
          return !seen.is_null();
        },
        90s);
    return seen;
  }

  // The environment that points the recording service at the stand-in's, on the production
  // origin; its signed storage is reached over HTTPS through the test hooks. Empty when the
  // stand-in has no recording service.
  std::map<std::string, std::string> recording_service_environment() {
    json::Value service = control("GET", "/control/recordings");
    if (!service.contains("caFile")) return {};
    return {{"QUARN_TEST_PRODUCTION_ORIGIN", origin},
            {"QUARN_TEST_CA_FILE", service["caFile"].get<std::string>()},
            {"QUARN_TEST_CONNECT_TO", service["connectTo"].get<std::string>()}};
  }

  testing::StatusNotifierHost host;
};

}  // namespace quarn::e2e
