// The pairing turn and the opener's decisions over a window host double; the real windows are
// in pairing_displaytest.cpp.
#include "app/pairing_window.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fake_windows.h"
#include "platform/browser_opener.h"
#include "supervisor_fixture.h"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using quarn::testing::QueuedMainThread;

class FakeWindowHost;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeWindowHost& host, std::string label) : host_(host), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::optional<std::string> url() const override { return std::nullopt; }
  bool show() override { return note("show"); }
  bool hide() override { return note("hide"); }
  bool focus() override { return note("focus"); }
  bool unminimize() override { return note("unminimize"); }
  bool destroy() override;
  bool navigate(const std::string&) override { return note("navigate"); }
  std::optional<bool> visible() const override { return true; }
  bool set_focusable(bool) override { return note("set_focusable"); }
  std::optional<bool> has_focus() const override { return false; }
  bool present() override { return note("present"); }
  bool move_to(int, int) override { return note("move_to"); }
  bool run_script(const std::string&) override { return note("run_script"); }

 private:
  bool note(const std::string& what);
  FakeWindowHost& host_;
  std::string label_;
};

class FakeWindowHost final : public WindowHost {
 public:
  std::vector<std::string> journal;  // "<operation> <label>", in order
  std::vector<WindowOptions> created;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows;
  int lookups = 0;

  std::shared_ptr<Window> window(std::string_view label) const override {
    ++const_cast<FakeWindowHost*>(this)->lookups;
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, window] : windows) out.push_back(label);
    return out;
  }
  std::shared_ptr<Window> create(const WindowOptions& options) override {
    journal.push_back("create " + options.label);
    if (windows.contains(options.label)) return nullptr;
    if (options.transient_for && !windows.contains(*options.transient_for)) return nullptr;
    created.push_back(options);
    return add(options.label);
  }
  std::shared_ptr<FakeWindow> add(const std::string& label) {
    auto window = std::make_shared<FakeWindow>(*this, label);
    windows[label] = window;
    return window;
  }
};

bool FakeWindow::note(const std::string& what) {
  host_.journal.push_back(what + " " + label_);
  return host_.windows.contains(label_);
}

bool FakeWindow::destroy() {
  host_.journal.push_back("destroy " + label_);
  return host_.windows.erase(label_) > 0;
}

// A stand-in for xdg-open: writes its arguments, one a line, and ends.
struct StandInOpener {
  quarn::testing::ScratchDir dir;
  std::string script = dir / "xdg-open";
  std::string output = dir / "arguments";
  StandInOpener() {
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << output << ".tmp'\nmv '"
                          << output << ".tmp' '" << output << "'\n";
    ::chmod(script.c_str(), 0700);
  }
  ApprovalBrowser browser() {
    return [this](std::string_view url, std::string_view) {
      return platform::open_url_in_browser(url, script);
    };
  }
  // What it was started with, once it has written it (waits up to 10 s).
  std::optional<std::string> arguments() const {
    for (int i = 0; i < 1000 && !std::filesystem::exists(output); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(output);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Stand-in openers still among the children of this process, zombies included, from /proc.
int stand_in_children() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(xdg-open)") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) ++count;
  }
  return count;
}

class PairingWindowTest : public supervisor::testing::SupervisorTest {
 protected:
  FakeWindowHost host;
  QueuedMainThread ui;
  std::shared_ptr<supervisor::BridgeSupervisor> s = make();
  std::vector<std::string> browsed;
  const Channel channel = Channel::Production;
  const std::string origin = std::string(service_origin(channel));
  const std::string pairing_id = "3f1c2b7a-9d4e-4c1b-8a2f-5e6d7c8b9a01";
  const std::string approval = origin + "/desktop/pair?pairing_id=" + pairing_id;

  PairingWindow::Options options() {
    return PairingWindow::Options{
        .channel = channel,
        .clock = &time,
        .sleeper = &time,
        .browser =
            [this](std::string_view url, std::string_view) {
              browsed.emplace_back(url);
              return true;
            },
    };
  }
  PairingWindow opener() { return PairingWindow(host, ui, "main", options()); }
};

TEST_F(PairingWindowTest, OneTurnAtATime) {
  auto first = take_pairing_turn(host, *s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(s->pairing_busy.is_set());

  // The first pairing uses the browser: nothing to bring forward.
  EXPECT_EQ(take_pairing_turn(host, *s), std::unexpected(std::string("desktop_pairing_waiting")));
  EXPECT_THAT(host.journal, IsEmpty());

  host.add("main");
  host.add(std::string(kPairingWindowLabel));
  EXPECT_EQ(take_pairing_turn(host, *s), std::unexpected(std::string("desktop_pairing_waiting")));
  EXPECT_THAT(host.journal, ElementsAre("unminimize desktop-pairing", "show desktop-pairing",
                                        "focus desktop-pairing"));
  EXPECT_TRUE(s->pairing_busy.is_set());

  first->release();
  EXPECT_FALSE(s->pairing_busy.is_set());
  EXPECT_TRUE(take_pairing_turn(host, *s));  // released again as it goes
  EXPECT_FALSE(s->pairing_busy.is_set());
}

TEST_F(PairingWindowTest, BuildsTheWindowOnTheApprovalPage) {
  host.add("main");
  PairingWindow window = opener();
  ASSERT_TRUE(window.open(approval, pairing_id));

  EXPECT_TRUE(window.opened());
  EXPECT_THAT(browsed, IsEmpty());
  ASSERT_EQ(host.created.size(), 1u);
  const WindowOptions& built = host.created[0];
  EXPECT_EQ(built.label, "desktop-pairing");
  EXPECT_EQ(built.title, "Quarn");
  EXPECT_EQ(built.url, approval);
  EXPECT_EQ(std::pair(built.width, built.height), std::pair(480, 640));
  EXPECT_TRUE(built.centered);
  EXPECT_EQ(built.transient_for, "main");
  EXPECT_TRUE(built.deny_new_windows);
  ASSERT_TRUE(built.navigation_allowed);
  const std::pair<std::string, bool> navigations[] = {
      {origin + "/desktop/pair/done", true},
      {origin + ":443/signin?next=/desktop/pair", true},
      {"https://quarn.one.example.com/desktop/pair", false},
      {"http://quarn.one/desktop/pair", false},
      {"https://quarn.one:8443/desktop/pair", false},
      {"https://user:secret@quarn.one/desktop/pair", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
  };
  for (const auto& [url, allowed] : navigations) {
    EXPECT_EQ(built.navigation_allowed(url), allowed) << url;
  }

  // The window goes with `remove`, without a close request.
  window.remove();
  EXPECT_THAT(host.labels(), ElementsAre("main"));
  EXPECT_FALSE(s->pairing_cancelled.is_set());
}

TEST_F(PairingWindowTest, ApprovalThatIsNotThisPairingsPageOpensNothing) {
  host.add("main");
  const std::string refused[][2] = {
      {origin + "/desktop/pair?pairing_id=" + pairing_id + "&next=x", pairing_id},
      {origin + "/desktop/pair?pairing_id=" + pairing_id, "8c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"},
      {"https://evil.example/desktop/pair?pairing_id=" + pairing_id, pairing_id},
      {"https://me@quarn.one/desktop/pair?pairing_id=" + pairing_id, pairing_id},
      {origin + "/desktop/pair?pairing_id=" + pairing_id + "#x", pairing_id},
      {"ssh://quarn.one/desktop/pair?pairing_id=" + pairing_id, pairing_id},
  };
  for (const auto& [url, id] : refused) {
    PairingWindow window = opener();
    EXPECT_FALSE(window.open(url, id)) << url;
    EXPECT_FALSE(window.opened());
  }
  EXPECT_THAT(host.created, IsEmpty());
  EXPECT_THAT(browsed, IsEmpty());
}

TEST_F(PairingWindowTest, RefusesToWaitOnTheUiThread) {
  host.add("main");
  ui.current = true;
  PairingWindow window = opener();
  EXPECT_FALSE(window.open(approval, pairing_id));
  EXPECT_THAT(host.journal, IsEmpty());
  EXPECT_THAT(browsed, IsEmpty());
}

TEST_F(PairingWindowTest, ReplacesTheWindowOfAnEarlierPairing) {
  host.add("main");
  host.add(std::string(kPairingWindowLabel));
  // The UI thread gets to the destroy request after three looks.
  ui.run_posted = false;
  int sleeps = 0;
  time.on_sleep([&] {
    if (++sleeps == 3) {
      for (auto& job : ui.queued) job();
      ui.queued.clear();
    }
  });
  host.lookups = 0;
  PairingWindow window = opener();
  ASSERT_TRUE(window.open(approval, pairing_id));
  EXPECT_THAT(host.journal, ElementsAre("destroy desktop-pairing", "create desktop-pairing"));
  EXPECT_THAT(time.sleeps(), ElementsAre(20ms, 20ms, 20ms));
  // One to find the window to destroy, one right after the request, then one per sleep.
  EXPECT_EQ(host.lookups, 5);
  EXPECT_THAT(browsed, IsEmpty());
}

TEST_F(PairingWindowTest, OldWindowThatStaysSendsTheApprovalToTheBrowser) {
  StandInOpener xdg_open;
  host.add("main");
  host.add(std::string(kPairingWindowLabel));
  ui.run_posted = false;  // the UI thread never gets to the destroy request
  auto with_stand_in = options();
  with_stand_in.browser = xdg_open.browser();
  PairingWindow window(host, ui, "main", with_stand_in);

  ASSERT_TRUE(window.open(approval, pairing_id));
  EXPECT_FALSE(window.opened());
  EXPECT_EQ(time.sleeps().size(), 100u);
  EXPECT_EQ(time.steady_now().time_since_epoch(), 2s);
  EXPECT_THAT(host.created, IsEmpty());
  EXPECT_EQ(xdg_open.arguments(), approval + "\n");
  // The stand-in was reaped, not left a zombie.
  for (int i = 0; i < 1000 && stand_in_children() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stand_in_children(), 0);
}

TEST_F(PairingWindowTest, WindowThatCannotBeBuiltFallsBackToTheBrowser) {
  // No main window to attach it to.
  PairingWindow window = opener();
  EXPECT_TRUE(window.open(approval, pairing_id));
  EXPECT_FALSE(window.opened());
  EXPECT_THAT(browsed, ElementsAre(approval));

  // A browser that cannot be started either: the opener fails.
  auto no_browser = options();
  no_browser.browser = [](std::string_view, std::string_view) { return false; };
  PairingWindow stuck(host, ui, "main", no_browser);
  EXPECT_FALSE(stuck.open(approval, pairing_id));
  EXPECT_FALSE(stuck.opened());
}

}  // namespace
}  // namespace quarn::app
