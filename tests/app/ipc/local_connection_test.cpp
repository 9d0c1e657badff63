// The page's commands that activate, enable and repair the local connection, against the fake
// service's pairing, authorisation, revocation and presence endpoints, with the dialog double
// and a window host without a display.
#include "app/ipc/local_connection.h"

#include <gmock/gmock.h>

#include <future>
#include <set>
#include <stdexcept>

#include "app/ipc/runtime_activation.h"
#include "app/ipc/runtime_status.h"
#include "app/window_events.h"
#include "connection_fixture.h"
#include "macos_words.h"

namespace quarn::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Op = MemoryCredentialBackend::Op;

constexpr const char* kWaiting = "desktop_pairing_waiting";
constexpr const char* kEnglishTitle = "Local connection";

// The keychain store, except that the operations named in `unavailable` cannot be carried out
// at all (they throw, as a task that could not be run would end).
class BrokenCredentials final : public CredentialStore {
 public:
  explicit BrokenCredentials(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}
  std::set<std::string> unavailable;

  CredentialResult<void> store_device_token(const SecretBytes& token) override {
    return inner_->store_device_token(token);
  }
  CredentialResult<std::optional<SecretBytes>> get_device_token() override {
    return inner_->get_device_token();
  }
  CredentialResult<bool> has_device_token() override { return inner_->has_device_token(); }
  CredentialResult<void> delete_device_token() override { return inner_->delete_device_token(); }
  CredentialResult<void> store_worker_token(std::string_view kind,
                                            const SecretBytes& token) override {
    return inner_->store_worker_token(kind, token);
  }
  CredentialResult<std::optional<SecretBytes>> get_worker_token(std::string_view kind) override {
    return inner_->get_worker_token(kind);
  }
  CredentialResult<void> delete_worker_token(std::string_view kind) override {
    return inner_->delete_worker_token(kind);
  }
  void reset_access_cache() override { inner_->reset_access_cache(); }
  CredentialResult<bool> needs_legacy_migration() override {
    check("needs_legacy_migration");
    return inner_->needs_legacy_migration();
  }
  CredentialResult<void> migrate_legacy_credentials() override {
    check("migrate_legacy_credentials");
    return inner_->migrate_legacy_credentials();
  }
  CredentialResult<bool> complete_migration_silently() override {
    return inner_->complete_migration_silently();
  }
  CredentialResult<void> discard_legacy_credentials() override {
    check("discard_legacy_credentials");
    return inner_->discard_legacy_credentials();
  }

 private:
  void check(const std::string& operation) const {
    if (unavailable.contains(operation)) throw std::runtime_error(operation + " cannot run");
  }
  std::shared_ptr<CredentialStore> inner_;
};

class LocalConnection : public ConnectionTest {
 protected:
  bool runtime_active() { return app_state->activation.initialized(); }
  std::size_t count(const std::string& entry) const { return count_logged(entry); }
  // Only the credentials of the older layout are left: the storage marker is gone.
  void leave_older_layout() {
    backend->remove("credential-storage-version", false);
    backend->put("desktop-device-token", true, "qdt_older");
  }
  const std::vector<trust::MessageDialogRequest> dialogs() const { return app->scripted.shown(); }
  bool pairing_window_built() const {
    for (const auto& options : windows.created()) {
      if (options.label == kPairingWindowLabel) return true;
    }
    return false;
  }
};

// ---- enable_local_connection ----

TEST_F(LocalConnection, EnablePairsInThePairingWindowThenActivates) {
  make_state();
  // Counted as the stand-in answers each heartbeat (it records the request before that).
  std::atomic<int> heartbeats{0}, with_the_window_open{0};
  on_heartbeat = [&] {
    if (windows.window(kPairingWindowLabel)) ++with_the_window_open;
    ++heartbeats;
  };

  EXPECT_EQ(enable_local_connection(*window, connection(), *app_state), null_reply());
  ASSERT_EQ(windows.created().size(), 1u);
  const WindowOptions built = windows.created().front();
  EXPECT_EQ(built.label, kPairingWindowLabel);
  EXPECT_EQ(built.transient_for, "main");
  EXPECT_EQ(built.url.rfind(origin + "/desktop/pair?pairing_id=", 0), 0u) << built.url;
  EXPECT_EQ(windows.window(kPairingWindowLabel), nullptr);
  EXPECT_EQ(store().load()->device_id, kNewDevice);
  EXPECT_TRUE(runtime_active());
  EXPECT_TRUE(eventually([&] { return heartbeats.load() >= 1; }));
  EXPECT_EQ(with_the_window_open.load(), 0);
  EXPECT_EQ(browser_opens, 0);
  EXPECT_THAT(categories(), Not(Contains("connection_activated/info")));
}

TEST_F(LocalConnection, EnableWhileAnotherPairingRunsBringsItsWindowForward) {
  make_state();
  auto other = windows.add(std::string(kPairingWindowLabel));
  supervisor::FlagLease turn = supervisor->pairing_busy.try_take();
  EXPECT_EQ(enable_local_connection(*window, connection(), *app_state), error_reply(kWaiting));
  EXPECT_EQ(repair_local_connection(*window, connection(), *app_state, std::nullopt),
            error_reply(kWaiting));
  EXPECT_THAT(other->seen(),
              ElementsAre("unminimize", "show", "focus", "unminimize", "show", "focus"));
  EXPECT_THAT(dialogs(), IsEmpty());
  EXPECT_THAT(pairing.pairings(), IsEmpty());
}

TEST_F(LocalConnection, EnableOnAPairedComputerOpensNoWindow) {
  pair_running({HarnessKind::Codex});
  EXPECT_EQ(enable_local_connection(*window, connection(), *app_state), null_reply());
  EXPECT_FALSE(pairing_window_built());
  EXPECT_THAT(pairing.pairings(), IsEmpty());
  EXPECT_TRUE(runtime_active());
  EXPECT_TRUE(eventually([&] { return read_pids().size() == 1; }));
}

TEST_F(LocalConnection, AFailedMigrationGivesThePairingTurnBack) {
  make_state();
  backend->fail(Op::Read, "credential-storage-version");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(enable_local_connection(*window, connection(), *app_state),
              error_reply("Connection storage is unavailable"));
  }
  backend->clear_failures();
  leave_older_layout();
  backend->fail(Op::Write);
  EXPECT_EQ(enable_local_connection(*window, connection(), *app_state),
            error_reply("Connection credential migration was not completed. Your existing "
                        "connection was preserved; retry or choose Repair connection."));
  EXPECT_FALSE(supervisor->pairing_busy.is_set());
  EXPECT_THAT(pairing.pairings(), IsEmpty());
  EXPECT_FALSE(runtime_active());
}

TEST_F(LocalConnection, ClosingThePairingWindowCancelsTheEnable) {
  make_state();
  pairing.set_pending_rounds(1000);
  auto answer = std::async(std::launch::async, [&] {
    return enable_local_connection(*window, connection(), *app_state);
  });
  ASSERT_TRUE(eventually([&] { return windows.window(kPairingWindowLabel) != nullptr; }));
  EXPECT_TRUE(handle_close_requested(*app_state, windows, kPairingWindowLabel));
  EXPECT_EQ(answer.get(), error_reply("desktop_pairing_canceled"));
  EXPECT_FALSE(runtime_active());
  EXPECT_EQ(requests("POST", kHeartbeatPath), 0u);
  EXPECT_FALSE(supervisor->device_id());
}

TEST_F(LocalConnection, TheBrowserFallbackLeavesNoWindowToClose) {
  make_state();
  auto main = windows.window("main");
  ASSERT_TRUE(main->destroy());  // no parent: the pairing window cannot be made
  EXPECT_EQ(enable_local_connection(*window, connection(), *app_state), null_reply());
  EXPECT_EQ(browser_opens, 1);
  EXPECT_FALSE(pairing_window_built());
  EXPECT_TRUE(runtime_active());
}

// ---- activate_local_connection ----

TEST_F(LocalConnection, ActivateOnAnUnpairedComputerTouchesNothing) {
  make_state();
  backend->clear_calls();
  EXPECT_EQ(activate_local_connection(*window, connection(), *app_state, std::nullopt),
            error_reply("This computer is not paired"));
  EXPECT_EQ(backend->call_count(), 0u);
  EXPECT_THAT(categories(), IsEmpty());
}

TEST_F(LocalConnection, ActivateMigratesAuthorizesAndActivates) {
  pair_running({HarnessKind::Codex});
  EXPECT_EQ(activate_local_connection(*window, connection(), *app_state, std::nullopt),
            null_reply());
  EXPECT_EQ(requests("POST", authorize_path()), 1u);
  EXPECT_THAT(categories(), Contains("connection_migration_complete/info"));
  EXPECT_THAT(categories(), Contains("connection_activated/info"));
  EXPECT_TRUE(eventually([&] { return read_pids().size() == 1; }));

  // The gate is closed now: the next activation answers null and launches nothing.
  EXPECT_EQ(activate_local_connection(*window, connection(), *app_state, std::nullopt),
            null_reply());
  EXPECT_EQ(count("connection_activated/info"), 2u);
  settle();
  EXPECT_EQ(read_pids().size(), 1u);
}

TEST_F(LocalConnection, ActivateReportsWhyItCouldNotStart) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    const char* logged;
  };
  auto broken = std::make_shared<BrokenCredentials>(credentials);
  const Case cases[] = {
      {"refused by the service",
       [&] { fake.queue("POST", authorize_path(), Reply::json(403, "{}")); },
       "Desktop local controls are not authorized", "connection_authorization_denied/error"},
      {"the migration fails",
       [&] {
         leave_older_layout();
         backend->fail(Op::Write);
       },
       "Connection credential migration was not completed. Your existing connection was "
       "preserved; retry Start local Runtime.",
       "connection_migration_failed/error"},
      {"the migration cannot run",
       [&] {
         broken->unavailable = {"migrate_legacy_credentials"};
         app_state = std::make_shared<AppState>(broken, presence, supervisor, nullptr);
       },
       "Connection credential migration is unavailable", "connection_migration_failed/error"},
  };
  pair_running({HarnessKind::Codex});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::size_t before = categories().size();
    EXPECT_EQ(activate_local_connection(*window, connection(), *app_state, std::nullopt),
              error_reply(c.error));
    const auto all = categories();
    EXPECT_THAT(std::vector<std::string>(all.begin() + before, all.end()), Contains(c.logged));
    EXPECT_FALSE(runtime_active());
  }
  settle();
  EXPECT_THAT(read_pids(), IsEmpty());
}

TEST_F(LocalConnection, ActivateWithoutADeviceTokenOffersTheRepairInThePagesLanguage) {
  pair_running({HarnessKind::Codex});
  ASSERT_TRUE(credentials->delete_device_token());
  app->scripted.queue(false);
  EXPECT_EQ(activate_local_connection(*window, connection(), *app_state, "zh-CN"),
            error_reply("Local connection recovery was canceled"));
  EXPECT_THAT(categories(), Contains("connection_credential_missing/error"));
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0].title, "本机连接");
  EXPECT_EQ(supervisor->device_id(), kPairedDevice) << "a cancelled repair changes nothing";
  EXPECT_FALSE(runtime_active());
}

// ---- repair_local_connection ----

TEST_F(LocalConnection, TheRepairDialogSpeaksThePagesLanguage) {
  struct Case {
    std::optional<std::string> language;
    const char* title;
    const char* message_start;
    const char* confirm;
    const char* cancel;
  };
  const Case cases[] = {
      {"zh-TW", "本機連線", "要重新配對這臺電腦嗎？", "重新配對", "取消"},
      {"zh-CN", "本机连接", "要重新配对这台电脑吗？", "重新配对", "取消"},
      {"ZH-tw", kEnglishTitle, "Pair this computer again? ", "Pair again", "Cancel"},
      {"zh", kEnglishTitle, "Pair this computer again? ", "Pair again", "Cancel"},
      {"", kEnglishTitle, "Pair this computer again? ", "Pair again", "Cancel"},
      {std::nullopt, kEnglishTitle, "Pair this computer again? ", "Pair again", "Cancel"},
  };
  pair_running({});
  app->scripted.answer_by_default(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("(absent)"));
    // Each cancel gives the turn back, so the next repair starts at once.
    EXPECT_EQ(repair_local_connection(*window, connection(), *app_state, c.language),
              error_reply("Local connection recovery was canceled"));
    const trust::MessageDialogRequest shown = dialogs().back();
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.message.rfind(c.message_start, 0), 0u) << shown.message;
    EXPECT_EQ(shown.confirm_label, c.confirm);
    EXPECT_EQ(shown.cancel_label, c.cancel);
  }
  EXPECT_EQ(dialogs().size(), std::size(cases));
  EXPECT_EQ(repair_dialog_texts(std::nullopt).message,
            "Pair this computer again? This resets Quarn's local runtime connections, shared "
            "folder permissions, local MCP setup, and Quarn's isolated browser data. Project "
            "files and your normal browser are preserved. You will need to connect runtimes and "
            "approve folders again. Older Quarn connection credentials will be removed; your "
            "keyring may ask you to unlock it first.");
  for (const auto& language : {std::optional<std::string>(), std::optional<std::string>("zh-TW"),
                               std::optional<std::string>("zh-CN")}) {
    const RepairDialogTexts texts = repair_dialog_texts(language);
    for (const std::string_view text :
         {texts.title, texts.message, texts.confirm, texts.cancel}) {
      EXPECT_EQ(quarn::testing::macos_words_in(text), std::vector<std::string>{}) << text;
    }
  }
  EXPECT_EQ(supervisor->device_id(), kPairedDevice);
  EXPECT_THAT(fake.requests("DELETE", "/api/desktop/devices/" + std::string(kPairedDevice)),
              IsEmpty());
}

TEST_F(LocalConnection, ARepairPairsAgainWithoutWaitingForThePresenceKey) {
  pair_running({HarnessKind::Codex});
  fake.on("DELETE", "/api/desktop/devices/" + std::string(kPairedDevice), Reply{204, ""});
  Reply slow =
      Reply::json(200, std::string(R"({"outcome":"registered","deviceId":")") + kNewDevice + "\"}");
  slow.delay = 5s;
  fake.on("POST", kPresenceKeyPath, slow);
  // Only the new device's heartbeats count (the paired computer's own first one may come while
  // the repair's window is open), as the stand-in answers them (it records the request before).
  std::atomic<int> new_device_heartbeats{0}, with_the_window_open{0};
  on_heartbeat = [&] {
    if (!supervisor || supervisor->device_id() != kNewDevice) return;
    if (windows.window(kPairingWindowLabel)) ++with_the_window_open;
    ++new_device_heartbeats;
  };
  app->scripted.queue(true);

  EXPECT_EQ(repair_local_connection(*window, connection(), *app_state, std::nullopt), null_reply());
  EXPECT_FALSE(presence->registered_device()) << "answered before the presence key registered";
  EXPECT_EQ(supervisor->device_id(), kNewDevice);
  EXPECT_EQ(store().load()->device_id, kNewDevice);
  EXPECT_TRUE(pairing_window_built());
  EXPECT_EQ(windows.window(kPairingWindowLabel), nullptr);
  EXPECT_TRUE(runtime_active());
  EXPECT_TRUE(eventually([&] { return new_device_heartbeats.load() >= 1; }));
  EXPECT_EQ(with_the_window_open.load(), 0);
  EXPECT_THAT(categories(), Not(Contains("repair_previous_device_revoke_failed/error")));
}

TEST_F(LocalConnection, ARepairOfflineForgetsTheDeviceAndEndsUnpaired) {
  unreachable = true;
  pair_running({});
  app->scripted.queue(true);
  EXPECT_EQ(repair_local_connection(*window, connection(), *app_state, std::nullopt),
            error_reply("desktop_pairing_network"));
  // The revocation's failure is only logged (under a category the log keeps by name).
  EXPECT_THAT(categories(), Contains("repair_previous_device_revoke_failed/error"));
  EXPECT_FALSE(supervisor->device_id());
  EXPECT_FALSE(store().load()->device_id);
  EXPECT_FALSE(pairing_window_built());
  EXPECT_FALSE(runtime_active());
  EXPECT_FALSE(supervisor->pairing_busy.is_set());
}

TEST_F(LocalConnection, ARepairStopsWhenTheOlderCredentialsCannotBeRemoved) {
  struct Case {
    const char* name;
    bool cannot_run;
    std::string error;
  };
  // The second case leaves the store in its older layout, so it comes last.
  const Case cases[] = {
      {"the removal cannot run", true, "Connection credential cleanup is unavailable"},
      {"the removal fails", false,
       "Connection credential cleanup was not completed; retry Repair connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair_running({});
    auto broken = std::make_shared<BrokenCredentials>(credentials);
    if (c.cannot_run) {
      broken->unavailable = {"discard_legacy_credentials"};
    } else {
      leave_older_layout();
      backend->fail(Op::Delete);
    }
    app_state = std::make_shared<AppState>(broken, presence, supervisor, nullptr);
    app->scripted.queue(true);
    EXPECT_EQ(repair_local_connection(*window, connection(), *app_state, std::nullopt),
              error_reply(c.error));
    EXPECT_THAT(pairing.pairings(), IsEmpty());
    EXPECT_FALSE(supervisor->pairing_busy.is_set());
    backend->clear_failures();
  }
}

// ---- the dispatcher ----

TEST_F(LocalConnection, TheDispatcherServesTheThreeCommands) {
  pair_running({});
  auto commands = dispatcher();
  app->scripted.queue(false);
  EXPECT_EQ(call(*commands, "repair_local_connection", {{"language", "zh-TW"}}),
            error_reply("Local connection recovery was canceled"));
  EXPECT_EQ(dialogs().back().title, "本機連線");
  EXPECT_EQ(call(*commands, "enable_local_connection"), null_reply());
  EXPECT_EQ(call(*commands, "activate_local_connection", {{"language", nullptr}}), null_reply());
  EXPECT_THAT(categories(), Contains("connection_activated/info"));
  EXPECT_TRUE(runtime_active());
}

}  // namespace
}  // namespace quarn::app::testing
