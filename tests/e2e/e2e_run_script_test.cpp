// What scripts/run does once its build is done (tools/dev-service/stand_in.sh), run twice as a
// newcomer runs it, against one folder of the stand-in's state, with this build's executables:
// the first run starts the stand-in on the development origin, is paired from the page, binds
// the page's account (the tray's recorder lines follow it) and quits from the tray; the build
// tree's executable leaves no login item behind. The second run starts a new stand-in, which
// still knows the computer: nothing is paired anew and its first heartbeat is accepted.
#include "loopback_ports.h"
#include "e2e_fixture.h"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

// The menu as lines of text, submenus indented.
void dump(const testing::StatusNotifierHost::MenuEntry& entry, int depth, std::string& out) {
  for (const auto& child : entry.children) {
    out += std::string(depth * 2, ' ') +
           (child.type == "separator" ? std::string("----") : child.label) +
           (child.enabled ? "" : "  (disabled)") + "\n";
    dump(child, depth + 1, out);
  }
}

class RunScript : public TrayApplication {
 protected:
  void SetUp() override {
    TrayApplication::SetUp();
    ASSERT_TRUE(host.error().empty()) << host.error();
    const int port = testing::closed_port();
    ASSERT_NE(port, 0);
    // The development origin of this run: the stand-in the script starts serves it.
    origin = "http://127.0.0.1:" + std::to_string(port);
    state = home.dir("build/dev-service");
  }

  // One run of the script; returns the tray item of the application it started.
  std::optional<testing::StatusNotifierHost::Item> run_script() {
    const std::size_t known = host.items().size();
    const std::string script =
        "source '" QUARN_SOURCE_DIR "/tests/support/wait_until.sh' && "
        "source '" QUARN_SOURCE_DIR "/tools/dev-service/stand_in.sh' && "
        "trap stop_stand_in EXIT && with_stand_in \"$@\"";
    launch({{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, "/bin/bash",
           {"-c", script, "run", origin, state, "0", "echo " QUARN_DEV_SERVICE_EXE,
            QUARN_DESKTOP_EXE});
    std::optional<testing::StatusNotifierHost::Item> item;
    eventually([&] { return ended || (item = host.wait_for_item(known)).has_value(); });
    EXPECT_TRUE(item) << "the tray never registered" << early_end();
    EXPECT_TRUE(eventually([&] { return page_shown(); }, 60s)) << "no page" << early_end();
    return item;
  }

  // Quits from the tray and waits for the script to end, with status 0.
  void quit_from_tray(const testing::StatusNotifierHost::Item& item) {
    auto entry = enabled_entry(item, "Quit Quarn Desktop");
    ASSERT_TRUE(entry) << "no Quit in the tray";
    choose_ending_entry(host, item, entry->id);
    ASSERT_TRUE(eventually([&] { return ended.load(); }, 60s)) << "the script did not end";
    runner.join();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }

  void TearDown() override {
    // The script ends once the application has; an application left running keeps it going.
    if (runner.joinable() && !ended) {
      for (pid_t p : processes_marked(marker)) {
        if (process_name(p) == "quarn-desktop") ::kill(p, SIGTERM);
      }
    }
    TrayApplication::TearDown();
  }

  // The journal's heartbeats.
  std::vector<json::Value> heartbeats() {
    return received("POST", "/api/desktop/devices/heartbeat");
  }

  std::string state;
};

TEST_F(RunScript, ASecondRunIsStillPaired) {
  // 1. The first run: the stand-in starts, the page pairs this computer and binds its account.
  auto item = run_script();
  ASSERT_TRUE(item);
  ASSERT_TRUE(control("POST", "/control/page/invoke",
                      json::Value{{"command", "enable_local_connection"}})
                  .contains("id"));
  std::string pairing;
  ASSERT_TRUE(eventually([&] {
    auto pairings = control("GET", "/control/status")["pairings"];
    if (pairings.is_array() && !pairings.empty()) pairing = pairings[0]["id"].get<std::string>();
    return !pairing.empty();
  })) << "no pairing was asked for" << early_end();
  // As the approval page's Approve button does.
  ASSERT_FALSE(control("POST", "/desktop/pair/approve?pairing_id=" + pairing).is_null());
  ASSERT_TRUE(eventually([&] { return !heartbeats().empty(); }, 90s)) << "no heartbeat";
  json::Value status = invoke("get_runtime_status");
  EXPECT_EQ(status["ok"]["paired"], true) << status;
  EXPECT_EQ(status["ok"]["autostartState"], "not_installed") << status;
  // The binds reach the stand-in's recording service, in the production origin's place. The
  // tray's idle lines follow the workspace binding; an account binding shows there only while
  // its recording runs, and the pending line is always the dash.
  const json::Value bound = invoke("recording_bind_account", {{"request", json::Value::object()}});
  ASSERT_TRUE(bound.contains("ok")) << bound << early_end();
  const std::string workspace = control("GET", "/control/recordings")["workspaceId"];
  const json::Value workspace_bound =
      invoke("recording_bind_workspace", {{"request", {{"workspaceId", workspace}}}});
  ASSERT_TRUE(workspace_bound.contains("ok")) << workspace_bound << early_end();
  std::optional<testing::StatusNotifierHost::MenuEntry> menu;
  std::string last;
  ASSERT_TRUE(eventually([&] {
    auto layout = host.layout(*item);
    if (layout && layout->find("Recorder: Ready") != nullptr) menu = *layout;
    if (layout) {
      last.clear();
      dump(*layout, 0, last);
    }
    return menu.has_value();
  }, 90s)) << "the tray's recorder lines never left the signed-out view:\n" << last;
  EXPECT_EQ(menu->find("Recorder: Sign in to view recordings"), nullptr);
  std::string text;
  dump(*menu, 0, text);
  std::printf("the tray's menu after the page bound its account and workspace:\n%s",
              text.c_str());
  if (const char* artifacts = std::getenv("QUARN_TEST_ARTIFACTS")) {
    fs::create_directories(artifacts);
    testing::write_text(fs::path(artifacts) / "e2e-run-script-tray-menu.txt", text);
  }
  x.screenshot("e2e-run-script-first-run");
  quit_from_tray(*item);

  // No login item for a build tree's executable; the stand-in's state is kept.
  const fs::path autostart = home / "home/.config/autostart";
  EXPECT_TRUE(!fs::exists(autostart) || fs::is_empty(autostart))
      << "a login item was written in " << autostart;
  EXPECT_TRUE(fs::exists(fs::path(state) / "dev-service.state.json"));

  // 2. The second run: a new stand-in with the same state still knows this computer.
  item = run_script();
  ASSERT_TRUE(item);
  // Answered (a status other than 0), as the journal records it.
  ASSERT_TRUE(eventually([&] {
    auto seen = heartbeats();
    return !seen.empty() && seen.front()["status"] != 0;
  }, 90s)) << "no heartbeat in the second run" << early_end();
  const auto first = heartbeats().front();
  EXPECT_EQ(first["status"], 200) << "the first heartbeat was refused: " << first;
  EXPECT_TRUE(received("POST", "/api/desktop/pairings").empty()) << "a new pairing was asked for";
  EXPECT_EQ(control("GET", "/control/status")["pairings"].size(), 1u);
  EXPECT_EQ(invoke("get_runtime_status")["ok"]["paired"], true);
  quit_from_tray(*item);
  EXPECT_TRUE(!fs::exists(autostart) || fs::is_empty(autostart));
}

}  // namespace
}  // namespace quarn::e2e
