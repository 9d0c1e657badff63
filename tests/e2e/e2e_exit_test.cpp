// Ending the whole application in each way a user ends it (Quit in the tray, a termination
// signal as a logout sends, an update's restart) while it is busy in each way that once held an
// exit: the pairing window open, a recording running, a native dialog open. Every cell is a
// fresh run in the one home the way shares: the run ends with status 0 (an update restart hands
// the process over to the new executable, which starts), no process of the run is left, and the
// next launch in that home starts, so the single-instance socket was let go. How long each exit
// took is printed; how fast an exit must be is the benchmarks' concern, not this scenario's.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "e2e_fixture.h"
#include "service/fake_service.h"
#include "updater/update_fixtures.h"

namespace quarn::e2e {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

enum class Way { TrayQuit, Terminate, UpdateRestart };
enum class Busy { PairingWindow, Recording, NativeDialog };

constexpr const char* kUpdateVersion = "99.0.0";  // newer than any build
constexpr auto kExitWait = 60s;  // an exit that takes longer hangs (its target is a few seconds)

std::string way_name(Way way) {
  constexpr const char* kNames[] = {"TrayQuit", "Terminate", "UpdateRestart"};
  return kNames[static_cast<int>(way)];
}

std::string busy_name(Busy busy) {
  constexpr const char* kNames[] = {"pairing-window", "recording", "native-dialog"};
  return kNames[static_cast<int>(busy)];
}

// Whether process `pid` is left: it still runs, or it ended but `parent` (its parent, which
// lives on) never waited for it. An ended process whose parent is gone is the init process's.
bool left_behind(pid_t pid, pid_t parent = 0) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  if (stat[close + 2] != 'Z') return true;
  return parent != 0 && std::atoi(stat.c_str() + close + 4) == parent;
}

class ExitWhileBusy : public TrayApplication, public ::testing::WithParamInterface<Way> {
 protected:
  void TearDown() override {
    TrayApplication::TearDown();
    if (HasFailure()) std::fprintf(stderr, "the application's output:\n%s\n", result.err.c_str());
  }

  void SetUp() override {
    TrayApplication::SetUp();
    ASSERT_TRUE(host.error().empty()) << host.error();
    if (GetParam() == Way::UpdateRestart && !testing::have_minisign()) {
      GTEST_SKIP() << "update restarts not shown: minisign is not installed (scripts/setup "
                      "installs it)";
    }
    project = fs::canonical(home.dir("project")).string();
  }

  // An installed bundle of this build (its executables linked in) under `root`, and a feed that
  // offers a signed update whose executable notes that it ran and then starts this build (with
  // the bridge beside it) without the updater hook. Returns the environment that points the run's updater at the feed.
  std::map<std::string, std::string> offer_update(const fs::path& root) {
    if (!key) key.emplace(keys);
    EXPECT_TRUE(key->ok());
    fs::create_directories(root / "bin");
    for (const auto& [built, name] : {std::pair{QUARN_DESKTOP_EXE, "quarn-desktop"},
                                      std::pair{QUARN_BRIDGE_EXE, "quarn-bridge"}}) {
      std::error_code linked;
      fs::create_hard_link(built, root / "bin" / name, linked);
      if (linked) fs::copy_file(built, root / "bin" / name);
    }
    testing::write_text(root / "bundle.json",
                        R"({"identifier":"one.quarn.desktop","version":"0.3.4"})");
    restarted = root.parent_path() / "restarted";
    testing::TarWriter tar;
    tar.directory("bin/");
    tar.file("bin/quarn-desktop",
             "#!/bin/sh\n: > '" + restarted.string() +
                 "'\nunset QUARN_TEST_UPDATER\nexec '" QUARN_DESKTOP_EXE "' \"$@\"\n",
             0755);
    tar.file("bin/quarn-bridge", "#!/bin/sh\nexit 0\n", 0755);  // the build's runs beside it
    tar.file("bundle.json", std::string(R"({"identifier":"one.quarn.desktop","version":")") +
                                kUpdateVersion + "\"}");
    const std::string archive = tar.finish();
    const std::string file = (root.parent_path() / "update.tar").string();
    testing::write_text(file, archive);
    const std::string signature = key->sign(file);
    EXPECT_FALSE(signature.empty());
    feed.on("GET", "/package.tar", testing::Reply{200, archive, "application/x-tar"});
    feed.on("GET", "/feed",
            testing::Reply::json(200, json::Value{{"version", kUpdateVersion},
                                                  {"url", feed.url("/package.tar")},
                                                  {"signature", signature}}
                                          .dump()));
    const json::Value identity = {
        {"identifier", "one.quarn.desktop"},
        {"updater", {{"pubkey", key->config_pubkey()}, {"endpoints", {feed.url("/feed")}}}}};
    const std::string identity_file = (root.parent_path() / "identity.json").string();
    testing::write_text(identity_file, identity.dump());
    return {{"QUARN_TEST_UPDATER", identity_file}};
  }

  // Launches a run and waits until it is up: its main window shown and its tray registered.
  std::optional<testing::StatusNotifierHost::Item> launch_and_wait(
      const std::map<std::string, std::string>& env, const std::string& exe = QUARN_DESKTOP_EXE) {
    const std::size_t known = host.items().size();
    launch(env, exe);
    std::optional<testing::StatusNotifierHost::Item> item;
    eventually([&] { return ended || (item = host.wait_for_item(known)).has_value(); });
    EXPECT_TRUE(item) << "the tray never registered" << early_end();
    EXPECT_TRUE(await_main_window()) << "no main window" << early_end();
    return item;
  }

  // Makes the run busy as `busy` says and saves a screenshot of it.
  void make_busy(Busy busy, const std::string& shot) {
    switch (busy) {
      case Busy::PairingWindow: {
        ASSERT_EQ(invoke("get_runtime_status")["ok"]["paired"], false);
        ASSERT_TRUE(control("POST", "/control/page/invoke",
                            json::Value{{"command", "enable_local_connection"}})
                        .contains("id"));
        std::optional<X11TestDisplay::Client> pairing;
        ASSERT_TRUE(eventually([&] { return (pairing = x.client_titled("Quarn")).has_value(); }))
            << "no pairing window" << early_end();
        // For the screenshot: the approval page drawn, its Approve button across the top.
        (void)eventually(
            [&] {
              const auto [left, top] = x.position(pairing->window);
              return x.pixel(left + 20, top + 20) == kApproveButton;
            },
            30s);
        break;
      }
      case Busy::Recording: {
        const json::Value bound =
            invoke("recording_bind_account", {{"request", json::Value::object()}});
        ASSERT_TRUE(bound.contains("ok")) << bound << early_end() << "\nthe stand-in received:\n"
                                          << journal().dump();
        const std::string binding = bound["ok"]["bindingId"].get<std::string>();
        const json::Value started =
            invoke("recording_start",
                   {{"request", {{"bindingId", binding}, {"recordingId", uuid_v4()}}}});
        ASSERT_TRUE(started.contains("ok")) << started;
        ASSERT_FALSE(status_once(binding, "recording").is_null()) << "no recording runs";
        break;
      }
      case Busy::NativeDialog: {
        json::Value status;
        ASSERT_TRUE(eventually([&] {
          status = invoke("get_runtime_status");
          return status["ok"]["runtimeActive"] == true;
        })) << status;
        // The confirmation of a local MCP server stays open, unanswered.
        json::Value request = {{"serverId", nullptr},
                               {"name", "Echo tools"},
                               {"executablePath", QUARN_FAKE_MCP_SERVER},
                               {"args", json::Value::array()},
                               {"allowedRoots", json::Value::array({project})}};
        ASSERT_TRUE(control("POST", "/control/page/invoke",
                            json::Value{{"command", "configure_local_mcp"},
                                        {"args", {{"request", request}}}})
                        .contains("id"));
        auto dialog = new_active_window({});
        ASSERT_TRUE(dialog && dialog->title == "Local MCP server") << "no confirmation dialog";
        break;
      }
    }
    // Drawn before it is looked at: the page, and a moment for a window opened over it.
    (void)eventually([&] { return page_shown(); }, 30s);
    std::this_thread::sleep_for(300ms);
    x.screenshot(shot);
  }

  // Waits (bounded) for the run to end and returns how long it took since `from`; a run that
  // does not end is killed, and fails the cell.
  std::optional<double> wait_for_end(Clock::time_point from) {
    if (!eventually([&] { return ended.load(); }, kExitWait)) {
      ADD_FAILURE() << "the application did not end within " << kExitWait.count() << " s";
      ::kill(pid.load(), SIGKILL);
      runner.join();
      return std::nullopt;
    }
    runner.join();
    EXPECT_EQ(result.status, 0) << result.err;
    if (result.err.find("the exit did not finish in time") != std::string::npos) {
      std::printf("  (the exit was cut short by its bound)\n");
    }
    return std::chrono::duration<double>(ended_at - from).count();
  }

  // Every process of the run has ended, except `except`.
  void expect_none_left(pid_t except = 0) {
    const auto left = [&] {
      std::vector<pid_t> found;
      for (pid_t p : processes_marked(marker)) {
        if (p != except && left_behind(p)) found.push_back(p);
      }
      return found;
    };
    std::vector<pid_t> found;
    EXPECT_TRUE(eventually([&] { return (found = left()).empty(); }, kExitWait))
        << "processes of the run are left: " << found.size() << ", the first "
        << process_name(found.front());
  }

  // Asks for the held update from the tray, answers the update dialog OK as a user does (it has
  // the keyboard: Alt+O), and returns when that was.
  std::optional<Clock::time_point> restart_to_update(const testing::StatusNotifierHost::Item& item,
                                                     const std::string& shot) {
    auto entry = enabled_entry(item, std::string("Restart to Update to ") + kUpdateVersion +
                                         "\u2026");
    EXPECT_TRUE(entry) << "the update was not held";
    if (!entry) return std::nullopt;
    EXPECT_TRUE(host.click(item, entry->id));
    std::optional<X11TestDisplay::Client> dialog;
    if (!eventually([&] {
          return (dialog = x.client_titled("Quarn Desktop Update")).has_value() &&
                 x.active_window() == dialog->window;
        })) {
      ADD_FAILURE() << "no active update dialog";
      return std::nullopt;
    }
    std::this_thread::sleep_for(300ms);
    x.screenshot(shot);
    x.key_event("Alt_L", true);
    x.key("o");
    x.key_event("Alt_L", false);
    return Clock::now();
  }

  // One cell: a fresh run made busy, then ended the way of the test. Returns the exit's time.
  std::optional<double> run_cell(Busy busy) {
    const std::string cell = way_name(GetParam()) + "-" + busy_name(busy);
    SCOPED_TRACE(cell);
    std::map<std::string, std::string> env = recording_service_environment();
    EXPECT_FALSE(env.empty()) << "the stand-in has no recording service";
    std::string exe = QUARN_DESKTOP_EXE;
    if (GetParam() == Way::UpdateRestart) {
      const fs::path root = home.dir("bundle-" + busy_name(busy)) + "/app";
      env.merge(offer_update(root));
      exe = (root / "bin/quarn-desktop").string();
    }
    if (busy == Busy::NativeDialog) pair_earlier();
    auto item = launch_and_wait(env, exe);
    if (!item || HasFailure()) return std::nullopt;
    make_busy(busy, "e2e-exit-" + cell);
    if (HasFailure()) return std::nullopt;

    switch (GetParam()) {
      case Way::TrayQuit: {
        auto quit = enabled_entry(*item, "Quit Quarn Desktop");
        if (!quit) {
          ADD_FAILURE() << "no Quit in the tray";
          return std::nullopt;
        }
        const auto from = Clock::now();
        choose_ending_entry(host, *item, quit->id);
        auto took = wait_for_end(from);
        expect_none_left();
        return took;
      }
      case Way::Terminate: {
        const auto from = Clock::now();
        ::kill(pid.load(), SIGTERM);
        auto took = wait_for_end(from);
        expect_none_left();
        return took;
      }
      case Way::UpdateRestart: {
        if (HasFailure()) return std::nullopt;
        const int loads = control("GET", "/control/status")["pageLoads"].get<int>();
        const std::size_t known = host.items().size();
        // The old run's other processes (its web processes, the recorder's, the bridge): the
        // process itself goes on as the new executable, which must not keep them as zombies.
        std::vector<pid_t> helpers;
        for (pid_t p : processes_marked(marker)) {
          if (p != pid.load()) helpers.push_back(p);
        }
        auto from = restart_to_update(*item, "e2e-exit-" + cell + "-update-dialog");
        if (!from) return std::nullopt;
        // The old run hands its process over to the new executable.
        if (!eventually([&] { return fs::exists(restarted) || ended.load(); }, kExitWait) ||
            ended) {
          x.screenshot("e2e-exit-" + cell + "-no-restart");
          ADD_FAILURE() << "the new executable did not start" << early_end();
          return std::nullopt;
        }
        const double took = std::chrono::duration<double>(Clock::now() - *from).count();
        release_ended_page();
        // Which starts as a launch does: its tray, its main window, its page; nothing of the old
        // run is left beside it.
        EXPECT_TRUE(host.wait_for_item(known)) << "the restarted run has no tray" << early_end();
        EXPECT_TRUE(eventually([&] {
          return control("GET", "/control/status")["pageLoads"].get<int>() > loads && page_shown();
        })) << "the restarted run shows no page" << early_end();
        x.screenshot("e2e-exit-" + cell + "-restarted");
        std::vector<pid_t> left;
        EXPECT_TRUE(eventually(
            [&] {
              left.clear();
              for (pid_t p : helpers) {
                if (left_behind(p, pid.load())) left.push_back(p);
              }
              return left.empty();
            },
            kExitWait))
            << "processes of the run before the restart are left: " << left.size()
            << ", the first " << process_name(left.front());
        if (left.empty()) {
          std::printf("  the %zu other processes of the run before the restart have ended\n",
                      helpers.size());
        }
        EXPECT_FALSE(x.client_titled("Quarn Desktop Update").has_value());
        EXPECT_FALSE(x.client_titled("Local MCP server").has_value());
        EXPECT_FALSE(x.client_titled("Quarn").has_value());
        EXPECT_TRUE(eventually([&] {
          return invoke("get_runtime_status")["ok"]["updateState"] == "not_available";
        })) << "the restarted run is not the new executable's";
        // The restarted run ends as any does.
        const auto term = Clock::now();
        ::kill(pid.load(), SIGTERM);
        if (auto ended_in = wait_for_end(term)) {
          std::printf("  then the restarted run ended on a termination in %.2f s\n", *ended_in);
        }
        expect_none_left();
        return took;
      }
    }
    return std::nullopt;
  }

  std::string project;
  std::optional<testing::MinisignKey> key;
  testing::ScratchDir keys;
  testing::FakeService feed;
  fs::path restarted;
};

TEST_P(ExitWhileBusy, EndsCleanlyAndLetsTheNextLaunchStart) {
  for (Busy busy : {Busy::PairingWindow, Busy::Recording, Busy::NativeDialog}) {
    const auto took = run_cell(busy);
    if (took) {
      std::printf("exit %s while %s: %.2f s\n", way_name(GetParam()).c_str(),
                  busy_name(busy).c_str(), *took);
      RecordProperty(busy_name(busy) + "-seconds", std::to_string(*took));
    }
    if (HasFailure()) break;
    std::fflush(stdout);
  }
  if (HasFailure()) return;
  // After the last cell a launch in the same home starts as the first did.
  auto item = launch_and_wait({});
  ASSERT_TRUE(item);
  EXPECT_TRUE(eventually([&] { return page_shown(); }, 30s)) << "the next launch shows no page";
  x.screenshot("e2e-exit-" + way_name(GetParam()) + "-next-launch");
  quit();
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitWhileBusy,
                         ::testing::Values(Way::TrayQuit, Way::Terminate, Way::UpdateRestart),
                         [](const auto& info) { return way_name(info.param); });

}  // namespace
}  // namespace quarn::e2e
