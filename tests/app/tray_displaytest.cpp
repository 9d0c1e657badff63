// The tray on a real display as a desktop's tray host sees it: a host of the test's own on the
// private session bus reads the menu (dbusmenu GetLayout) and chooses its entries (Event), over
// a real supervisor with fake sidecars and a recording runtime with fake capture.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "../recording/runtime/runtime_fixture.h"
#include "app/embedded_config.h"
#include "app/shell.h"
#include "app/tray.h"
#include "display_test_main.h"
#include "platform/gtk/gtk_main_thread.h"
#include "recorder/recorder_locale.h"
#include "recorder/recorder_settings_menu.h"
#include "recorder_language.h"
#include "recording/upload/recording_error.h"
#include "sidecar_fixture.h"
#include "display/status_notifier_host.h"
#include "trust/origin.h"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;
using platform::testing::pump_for;
using platform::testing::pump_until;
using quarn::testing::StatusNotifierHost;
using runtime::HarnessKind;
using supervisor::testing::eventually;
using Entry = StatusNotifierHost::MenuEntry;

constexpr char kOwner[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kRecording[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Ends sidecars for real, or, while `slow`, waits 2 s for an end that is never confirmed.
class SlowTerminator final : public supervisor::ProcessTerminator {
 public:
  std::atomic<bool> slow{false};
  std::atomic<bool> waiting{false};
  bool terminate(std::unique_ptr<supervisor::SidecarChild> child,
                 std::shared_ptr<supervisor::TerminationReceipt> receipt) override {
    if (!slow) {
      return supervisor::OsProcessTerminator().terminate(std::move(child), std::move(receipt));
    }
    waiting = true;
    std::this_thread::sleep_for(2s);
    waiting = false;
    return false;
  }
};

class TrayOnDisplay : public supervisor::testing::SidecarTest {
 protected:
  void adjust(supervisor::SupervisorServices& services) override {
    SidecarTest::adjust(services);
    services.terminator = slow_terminator;
  }

  void SetUp() override {
    if (!platform::testing::gtk_ready()) {
      GTEST_SKIP() << "no X display: these tests run through tests/support/display/display_session.sh";
    }
  }
  void TearDown() override {
    if (shell) shell->stop_tasks();
    tray.reset();
    shell.reset();
    app_state.reset();
    recordings.reset();
    platform::GtkMainThread::drain();
    SidecarTest::TearDown();
  }

  // The shell, the application state over the paired supervisor, the recorder's context and
  // the tray; `icon` false builds the context without a default window icon.
  // `registered` false: the test does not wait for a tray host (a death test's child has none:
  // the parent holds the watcher's name).
  void start(bool icon = true, bool registered = true) {
    if (!supervisor) pair({});
    const auto texts = *embedded::channel_texts(Channel::Development);
    auto context = AppContext::create_from(
        {Channel::Development, texts.document, texts.capabilities, texts.acl, texts.authority,
         icon ? embedded::icon_png() : std::span<const std::uint8_t>(), embedded::offline_page()});
    ASSERT_TRUE(context) << context.error();
    ShellPaths paths{scratch.dir("shell/data"), scratch.dir("shell/cache"),
                     scratch.dir("shell/config"), "/usr/bin/quarn-desktop"};
    auto built = Shell::build(std::move(*context), paths, nullptr);
    ASSERT_TRUE(built);
    shell = std::move(*built);
    recordings =
        recording::RecordingRuntime::create(
            scratch.dir("recordings"), recording::RecordingRuntime::Parts{gate, factory, &time})
            .value();
    app_state = std::make_shared<AppState>(credentials, nullptr, supervisor, recordings);
    shell->set_app_state(app_state);
    widget = std::make_shared<recorder_widget::RecorderWidget>(
        std::make_shared<recorder_prefs::SharedPrefs>(recorder_prefs::RecorderPrefs{},
                                                      [](const recorder_prefs::RecorderPrefs&) {
                                                        return std::expected<void, std::string>();
                                                      }),
        nullptr);
    auto recorder = std::make_shared<recorder_widget::RecorderApp>();
    recorder->widget = widget;
    recorder->settings_menu = std::make_shared<recorder::RecorderSettingsMenuSlot>();
    recorder->shortcuts = shell->shared_shortcuts();
    shell->set_recorder(recorder);
    actions.recording_item = [this](const std::string& id) { recording_items.push_back(id); };
    actions.check_for_updates = [this] { ++update_checks; };
    auto configured = configure_tray(*shell, actions);
    ASSERT_TRUE(configured) << configured.error();
    tray = *configured;
    if (!registered) return;
    ASSERT_TRUE(host.error().empty()) << host.error();
    auto found = host.wait_for_item();
    ASSERT_TRUE(found) << "the tray never registered with the host";
    item = *found;
  }

  // The icon the host is told to show: the PNG the indicator wrote, decoded.
  std::optional<RgbaImage> shown_icon() {
    const std::string file = host.property(item, "IconThemePath").value_or("") + "/" +
                             host.property(item, "IconName").value_or("") + ".png";
    auto png = read_small_file(file, 1 << 20, false);
    if (!png) return std::nullopt;
    return decode_png_rgba(
        std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
  }

  Entry layout() {
    auto read = host.layout(item);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : Entry{};
  }
  // Chooses the top-level entry labelled `label`, as the user would.
  void choose(const std::string& label) {
    const Entry menu = layout();
    const Entry* entry = menu.find(label);
    ASSERT_NE(entry, nullptr) << label;
    ASSERT_TRUE(host.click(item, entry->id));
    pump_for(100ms);
  }

  std::shared_ptr<SlowTerminator> slow_terminator = std::make_shared<SlowTerminator>();
  StatusNotifierHost host;
  recording::testing::TempDir data;
  std::shared_ptr<recording::testing::FakeGate> gate =
      std::make_shared<recording::testing::FakeGate>();
  std::shared_ptr<recording::testing::FakeFactory> factory =
      std::make_shared<recording::testing::FakeFactory>();
  std::unique_ptr<Shell> shell;
  std::shared_ptr<recording::RecordingRuntime> recordings;
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<recorder_widget::RecorderWidget> widget;
  std::shared_ptr<Tray> tray;
  StatusNotifierHost::Item item;
  TrayActions actions;
  std::vector<std::string> recording_items;
  int update_checks = 0;
};

TEST_F(TrayOnDisplay, ThirteenEntriesInOrder) {
  REQUIRE_ENGLISH();
  start();
  EXPECT_EQ(host.property(item, "Id").value_or(""), "quarn");
  // The tooltip ("Quarn Desktop" when built) follows the status line from the first poll on.
  EXPECT_TRUE(pump_until([&] {
    return host.property(item, "Title").value_or("") == "Recorder: Sign in to view recordings";
  }));
  const Entry menu = layout();
  struct Want {
    const char* label;
    bool enabled;
  };
  const Want want[] = {{"Quarn Bridge", false},
                       {"Pause Bridge", true},
                       {"Recorder: Sign in to view recordings", false},
                       {"Pending recordings: \u2014", false},
                       {"Start Recording\u2026", true},
                       {"Pause Recording", false},
                       {"Stop Recording", false},
                       {"Open Quarn to Review or Retry", false},
                       {"Meeting Recording Settings", true},
                       {"Open Quarn", true},
                       {"Settings", true},
                       {"Check for Updates\u2026", true},
                       {"Quit Quarn Desktop", true}};
  ASSERT_EQ(menu.children.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(menu.children[i].label, want[i].label);
    EXPECT_EQ(menu.children[i].enabled, want[i].enabled);
    EXPECT_NE(menu.children[i].type, "separator");
    EXPECT_EQ(menu.children[i].submenu, i == 8);
  }

  // Entries without an action of the tray do nothing; the recorder's go to its handler.
  for (const char* label :
       {"Quarn Bridge", "Recorder: Sign in to view recordings", "Pending recordings: \u2014"}) {
    choose(label);
  }
  EXPECT_TRUE(recording_items.empty());
  EXPECT_FALSE(supervisor->is_paused());
  choose("Start Recording\u2026");
  choose("Check for Updates\u2026");
  EXPECT_EQ(recording_items, std::vector<std::string>{"recording_start"});
  EXPECT_EQ(update_checks, 1);
  EXPECT_EQ(layout().children[11].label, "Check for Updates\u2026");
  tray->update_item->set_text("Restart to Update to 2.0.0\u2026");
  EXPECT_TRUE(pump_until(
      [&] { return layout().children[11].label == "Restart to Update to 2.0.0\u2026"; }));
}

TEST_F(TrayOnDisplay, TheRecordingLinesFollowTheRecording) {
  REQUIRE_ENGLISH();
  start();
  auto bootstrap = supervisor->begin_recording_bootstrap(service_origin(Channel::Production));
  ASSERT_TRUE(bootstrap) << bootstrap.error();
  const recording::VerifiedRecordingBinding binding{
      kOwner,
      std::string(service_origin(Channel::Production)),
      "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
      recording::RecordingTenantKind::Organization,
      "16fd2706-8baf-433b-82eb-8c7fada847da",
      std::nullopt,
      "2026-01-01T00:00:00Z"};
  auto commit = supervisor->commit_recording_bootstrap(*bootstrap, binding);
  ASSERT_TRUE(commit) << commit.error();
  auto started = recordings->start(binding, kRecording, std::nullopt, "Standup");
  ASSERT_TRUE(started) << recording::message(started.error());
  factory->wait_for_audio();
  ASSERT_TRUE(supervisor->retain_active_recording_lease(commit->binding_id, kRecording));
  // The next poll shows it, within about a second.
  EXPECT_TRUE(pump_until([&] { return layout().find("Recording \u00b7 00:00") != nullptr; }));
  EXPECT_TRUE(layout().find("Stop Recording")->enabled);
  EXPECT_EQ(host.property(item, "XAyatanaLabel").value_or(""), "00:00");

  // A revocation shows the owner-neutral view at once.
  ASSERT_TRUE(supervisor->revoke_recording_web_bindings());
  EXPECT_TRUE(
      pump_until([&] { return layout().find("Recording continues locally") != nullptr; }));
  ASSERT_TRUE(recordings->stop(binding));
}

TEST_F(TrayOnDisplay, PauseBridgePausesAndResumes) {
  scenario("sleep 30000\n");
  pair({configured(HarnessKind::Codex), configured(HarnessKind::ClaudeCode),
        configured(HarnessKind::Opencode)});
  supervisor->launch_configured_kinds(app, std::nullopt);
  ASSERT_TRUE(eventually([&] { return read_pids().size() == 3 && live_fakes() == 3; }));
  start();

  choose("Pause Bridge");
  EXPECT_TRUE(pump_until([&] { return supervisor->is_paused() && live_fakes() == 0; }));
  choose("Pause Bridge");
  EXPECT_TRUE(pump_until([&] { return !supervisor->is_paused() && live_fakes() == 3; }));
  EXPECT_EQ(layout().children[1].label, "Pause Bridge");

  // During private input the entry resumes, which private input refuses: nothing changes.
  ASSERT_TRUE(supervisor->private_input.begin());
  ASSERT_TRUE(supervisor->private_input_active());
  choose("Pause Bridge");
  pump_for(300ms);
  EXPECT_FALSE(supervisor->is_paused());
  EXPECT_EQ(live_fakes(), 3u);
  ASSERT_TRUE(supervisor->private_input.finish());

  // A pause that waits on a sidecar whose end is never confirmed does not hold the menu.
  slow_terminator->slow = true;
  choose("Pause Bridge");
  ASSERT_TRUE(pump_until([&] { return slow_terminator->waiting.load(); }));
  EXPECT_EQ(layout().children.size(), 13u);
  EXPECT_TRUE(slow_terminator->waiting.load()) << "the menu answered while the pause waited";
  EXPECT_TRUE(pump_until([&] { return !slow_terminator->waiting.load(); }));
  slow_terminator->slow = false;
}

TEST_F(TrayOnDisplay, OpenSettingsAndQuit) {
  REQUIRE_ENGLISH();
  start();
  auto main = shell->create_main_window();
  ASSERT_NE(main, nullptr);
  for (const char* label : {"Open Quarn", "Settings"}) {
    SCOPED_TRACE(label);
    main->hide();
    ASSERT_TRUE(pump_until([&] { return !shell->main_window_visible(); }));
    choose(label);
    EXPECT_TRUE(pump_until([&] { return shell->main_window_visible(); }));
    EXPECT_TRUE(pump_until([&] { return main->has_focus() == true; }));
  }
  EXPECT_FALSE(app_state->quitting.load());
  choose("Quit Quarn Desktop");
  EXPECT_TRUE(app_state->quitting.load());
}

TEST_F(TrayOnDisplay, TheFallbackIconWithoutADefaultOne) {
  start(false);
  auto decoded = shown_icon();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, recording_tray::fallback_ordinary_icon());
}

TEST_F(TrayOnDisplay, TheApplicationIconAtTraySize) {
  start();
  auto decoded = shown_icon();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, kTrayIconSide);
  EXPECT_EQ(decoded->height, kTrayIconSide);
  EXPECT_EQ(*decoded, shell->context().default_icon(kTrayIconSide));
}

TEST_F(TrayOnDisplay, RecordingIdsByPrefixAndTheRest) {
  start();
  const std::string ids[] = {
      "recording_unmute:", "recording_unmute:zoom",  "recording_detect", "recording_shortcut",
      "recording_stop",    "recording_pause_resume", "recording_retry",  "status",
      "recording_status",  "recording_pending",      "recording_muted",  "recording_muted_none",
      "recording_unmute",  "recording_settings"};
  for (const std::string& id : ids) handle_tray_menu_event(*shell, actions, id);
  EXPECT_EQ(recording_items,
            (std::vector<std::string>{"recording_unmute:", "recording_unmute:zoom",
                                      "recording_detect", "recording_shortcut", "recording_stop",
                                      "recording_pause_resume", "recording_retry"}));
  EXPECT_FALSE(app_state->quitting.load());
  EXPECT_FALSE(supervisor->is_paused());
}

TEST_F(TrayOnDisplay, ASecondTrayEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        start(true, false);
        (void)configure_tray(*shell, {});
      },
      "recording tray invalidator must be registered exactly once");
}

// Run with LANGUAGE=zh_CN (a test of its own): the recorder's entries in simplified Chinese.
TEST_F(TrayOnDisplay, ChineseRecorderEntries) {
  recorder_locale::init_locale_from_environment();
  if (recorder_locale::current_locale() != recorder_locale::RecorderLocale::ZhCn) {
    GTEST_SKIP() << "runs with LANGUAGE=zh_CN";
  }
  start();
  const Entry menu = layout();
  ASSERT_EQ(menu.children.size(), 13u);
  // The tray's own table of first labels, not the recorder's texts it is built from.
  const std::string_view want[] = {"Quarn Bridge",
                                   "Pause Bridge",
                                   "录音：登录后可查看录音",
                                   "待上传录音：\u2014",
                                   "开始录音\u2026",
                                   "暂停录音",
                                   "停止录音",
                                   "打开 Quarn 查看或重试",
                                   "会议录音设置",
                                   "Open Quarn",
                                   "Settings",
                                   "Check for Updates\u2026",
                                   "Quit Quarn Desktop"};
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(menu.children[i].label, want[i]) << i + 1;
}

}  // namespace
}  // namespace quarn::app
