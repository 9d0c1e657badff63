#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>

#include "common/crypto.h"
#include "service/fake_pairing.h"
#include "service/fake_service.h"
#include "supervisor_fixture.h"

namespace quarn::supervisor::testing {
namespace supervisor_device_test {

using namespace std::chrono_literals;
using quarn::testing::FakePairing;
using quarn::testing::FakeService;
using quarn::testing::MemoryCredentialBackend;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr const char* kDeviceId = "8e0a4bb5-2f3c-4d1e-9a7b-6c5d4e3f2a10";
constexpr const char* kOtherId = "1c9d7e2a-5b4f-4a3e-8d1c-0f9e8d7c6b5a";
constexpr const char* kDeviceAccount = "desktop-device-token";

// Confirms or refuses every termination, as scripted.
class ScriptedTerminator final : public ProcessTerminator {
 public:
  std::atomic<bool> confirm{true};
  std::atomic<int> calls{0};
  bool terminate(std::unique_ptr<SidecarChild>, std::shared_ptr<TerminationReceipt>) override {
    ++calls;
    return confirm;
  }
};

class DeviceTest : public SupervisorTest {
 public:
  using SupervisorTest::config_dir;
  using SupervisorTest::harness;
  using SupervisorTest::scratch;
  MemoryCredentialBackend* backend = nullptr;
  std::shared_ptr<ScriptedTerminator> terminator = std::make_shared<ScriptedTerminator>();
  int browser_stops = 0;
  HttpClient::Options http;
  Channel channel = Channel::Production;

  DeviceTest() {
    auto b = std::make_unique<MemoryCredentialBackend>();
    backend = b.get();
    credentials = std::make_shared<KeychainCredentialStore>(std::move(b));
    EXPECT_EQ(credentials->complete_migration_silently(), CredentialResult<bool>(true));
  }

  std::shared_ptr<BridgeSupervisor> build_device_supervisor() {
    SupervisorServices services{
        .clock = &time,
        .channel = channel,
        .harness = harness,
        .permissions = permissions,
        .terminator = terminator,
        .http = http,
        .browser_locations = browsers,
        .sleeper = &time,
        .stop_browser_sessions = [this] { ++browser_stops; },
    };
    auto built = BridgeSupervisor::new_with_home(store(), log, credentials, home, bridge,
                                                 std::move(services));
    if (!built) ADD_FAILURE() << built.error();
    return built ? *built : nullptr;
  }

  // A paired computer with everything a device sets up: workers, a local MCP server, project
  // folders, tokens, registrations, a running sidecar and isolated browser data.
  std::shared_ptr<BridgeSupervisor> paired() {
    runtime::RuntimeConfiguration configuration;
    configuration.device_id = kDeviceId;
    for (HarnessKind kind : {HarnessKind::Codex, HarnessKind::ClaudeCode}) {
      configuration.workers[kind] = worker_of(kind, std::string(runtime::to_string(kind)));
      EXPECT_TRUE(credentials->store_worker_token(runtime::to_string(kind),
                                                  SecretBytes::from("qwt_worker")));
    }
    configuration.local_mcp_servers["server-1"] = runtime::LocalMcpConfiguration{
        .server_id = "server-1", .name = "tools", .executable_path = "/usr/bin/tool"};
    configuration.local_project_roots = {scratch.dir("project")};
    configuration.local_project_revision = 5;
    configuration.folders_unified = true;
    save(configuration);
    EXPECT_TRUE(credentials->store_device_token(SecretBytes::from("qdt_device")));

    auto s = build_device_supervisor();
    s->workers.lock()->insert_or_assign(
        HarnessKind::Codex, WorkerSlot{.configuration = worker_of(HarnessKind::Codex),
                                       .termination = std::make_shared<TerminationReceipt>(),
                                       .generation = s->next_slot_generation()});
    s->local_providers.lock()->emplace(HarnessKind::Codex, "provider-codex");
    s->file_provider.replace("provider-file");
    s->terminal_provider.replace("provider-terminal");
    s->browser_provider.replace(BrowserProviderRegistration{.provider_registration_id = "b"});
    s->computer_provider.replace("provider-computer");
    s->mcp_providers.lock()->emplace("server-1", McpProviderRegistration{});
    s->select_codex_home("/home/user/.codex");
    s->synchronized_revision.store(5);
    scratch.file("config/browser-profiles/default/Cookies", "cookies");
    return s;
  }

  runtime::RuntimeConfiguration on_disk() const {
    auto loaded = store().load();
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : runtime::RuntimeConfiguration{};
  }
  bool clear(BridgeSupervisor& s) {
    std::lock_guard device(s.device_lock);
    return s.clear_local_device_locked();
  }
  // Every token of the store, read back: the device token and each kind's worker token.
  std::vector<std::string> tokens() const {
    std::vector<std::string> found;
    if (auto t = credentials->get_device_token(); !t || *t) found.push_back("device");
    for (HarnessKind kind : runtime::kHarnessKinds) {
      if (auto t = credentials->get_worker_token(runtime::to_string(kind)); !t || *t) {
        found.emplace_back(runtime::to_string(kind));
      }
    }
    return found;
  }
};

TEST_F(DeviceTest, ClearEndsEverythingTiedToTheDevice) {
  auto s = paired();
  std::vector<std::uint64_t> fences;
  s->register_recording_tray_invalidator([&](std::uint64_t f) { fences.push_back(f); });
  harness->antigravity_removal = true;
  const auto generation = s->generation.load();

  ASSERT_TRUE(clear(*s));

  EXPECT_EQ(s->generation.load(), generation + 1);
  EXPECT_THAT(fences, ElementsAre(1u));
  EXPECT_EQ(terminator->calls, 1);
  EXPECT_TRUE(s->workers.lock()->empty());
  EXPECT_TRUE(s->local_providers.lock()->empty());
  EXPECT_EQ(s->file_provider.copy(), std::nullopt);
  EXPECT_EQ(s->terminal_provider.copy(), std::nullopt);
  EXPECT_EQ(s->browser_provider.copy(), std::nullopt);
  EXPECT_EQ(s->computer_provider.copy(), std::nullopt);
  EXPECT_TRUE(s->mcp_providers.lock()->empty());
  EXPECT_EQ(s->selected_codex_home(), std::nullopt);
  EXPECT_EQ(s->synchronized_revision.load(), kNoRevision);
  EXPECT_EQ(browser_stops, 1);
  EXPECT_FALSE(std::filesystem::exists(config_dir() + "/browser-profiles"));
  EXPECT_THAT(harness->calls,
              ElementsAre("remove_antigravity " + *home, "commit", "remove_claude " + *home));

  const auto file = on_disk();
  EXPECT_EQ(file.device_id, std::nullopt);
  EXPECT_TRUE(file.workers.empty());
  EXPECT_TRUE(file.local_mcp_servers.empty());
  EXPECT_TRUE(file.local_project_roots.empty());
  EXPECT_EQ(file.local_project_revision, 0u);
  EXPECT_FALSE(file.cleanup_pending);
  EXPECT_EQ(file, *s->configuration.lock());
  EXPECT_THAT(tokens(), IsEmpty());
  EXPECT_FALSE(s->cleanup_pending());

  // Nothing left to remove is no failure: no profiles directory, no home directory.
  home.reset();
  auto bare = build_device_supervisor();
  EXPECT_TRUE(clear(*bare));
}

// One failing step of the clear, and how it is mended before the retry.
struct Fault {
  const char* name;
  void (*fault)(DeviceTest&);
  void (*mend)(DeviceTest&);
};

class DeviceFaultTest : public DeviceTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(DeviceFaultTest, FailedStepKeepsTheMarkUntilARetrySucceeds) {
  auto s = paired();
  GetParam().fault(*this);

  EXPECT_FALSE(clear(*s));
  EXPECT_TRUE(on_disk().cleanup_pending);
  EXPECT_EQ(on_disk().device_id, std::nullopt);
  EXPECT_TRUE(s->cleanup_pending());
  EXPECT_EQ(s->retry_pending_cleanup(),
            std::unexpected(std::string("Local device cleanup requires retry")));
  EXPECT_TRUE(on_disk().cleanup_pending);

  GetParam().mend(*this);
  EXPECT_TRUE(s->retry_pending_cleanup());
  EXPECT_FALSE(on_disk().cleanup_pending);
  EXPECT_FALSE(s->cleanup_pending());
  EXPECT_THAT(tokens(), IsEmpty());
  EXPECT_TRUE(s->retry_pending_cleanup()) << "nothing pending: succeeds at once";
}

using Op = MemoryCredentialBackend::Op;
INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceFaultTest,
    ::testing::Values(
        Fault{"WorkerTokenDeleteRefused",
              [](DeviceTest& t) { t.backend->fail(Op::Delete, "desktop-worker-token:codex"); },
              [](DeviceTest& t) { t.backend->clear_failures(); }},
        Fault{"TokenStillReadableAfterDelete", [](DeviceTest& t) { t.backend->ignore(Op::Delete); },
              [](DeviceTest& t) { t.backend->heed(Op::Delete); }},
        Fault{"SidecarTerminationUnconfirmed", [](DeviceTest& t) { t.terminator->confirm = false; },
              [](DeviceTest& t) { t.terminator->confirm = true; }},
        Fault{"AntigravityHookRemovalFailed",
              [](DeviceTest& t) {
                t.harness->antigravity_removal = std::unexpected(HookConfigError::Unavailable);
              },
              [](DeviceTest& t) { t.harness->antigravity_removal = false; }},
        Fault{"ClaudeHookRemovalFailed", [](DeviceTest& t) { t.harness->claude_removal = false; },
              [](DeviceTest& t) { t.harness->claude_removal = true; }},
        // Every step succeeds but the save that drops the mark: memory must keep the mark too,
        // or nothing would ever retry the clear.
        Fault{"FinalSaveFailed",
              [](DeviceTest& t) {
                t.harness->during_claude_removal = [&t] {
                  t.scratch.file("config/runtime.json.tmp/blocker");
                };
              },
              [](DeviceTest& t) {
                t.harness->during_claude_removal = nullptr;
                std::filesystem::remove_all(t.config_dir() + "/runtime.json.tmp");
              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, UnwritableConfigurationTouchesNoCredentialOrHook) {
  auto s = paired();
  // A directory where the temporary file must go: every save fails, even for root.
  scratch.file("config/runtime.json.tmp/blocker");

  EXPECT_FALSE(clear(*s));
  EXPECT_TRUE(s->cleanup_pending()) << "kept in memory when the file cannot be written";
  EXPECT_EQ(on_disk().device_id, kDeviceId);
  EXPECT_THAT(tokens(), ElementsAre("device", "codex", "claude_code"));
  EXPECT_THAT(harness->calls, IsEmpty());
  EXPECT_EQ(s->retry_pending_cleanup(),
            std::unexpected(std::string("Local device cleanup requires retry")));

  std::filesystem::remove_all(config_dir() + "/runtime.json.tmp");
  EXPECT_TRUE(s->retry_pending_cleanup());
  EXPECT_THAT(tokens(), IsEmpty());
}

TEST_F(DeviceTest, PersistRecordsTheIdThenTheTokenOrNeither) {
  auto s = paired();
  {
    std::lock_guard device(s->device_lock);
    ASSERT_TRUE(s->persist_paired_device_locked(kOtherId, SecretBytes::from("qdt_new")));
  }
  EXPECT_EQ(on_disk().device_id, kOtherId);
  EXPECT_TRUE(on_disk().workers.empty()) << "the previous device's workers are gone";
  EXPECT_TRUE(backend->holds(kDeviceAccount, false, "qdt_new"));
  EXPECT_EQ(s->device_id(), kOtherId);

  // The token cannot be stored: the id goes again.
  backend->fail(Op::Write, kDeviceAccount);
  {
    std::lock_guard device(s->device_lock);
    EXPECT_FALSE(s->persist_paired_device_locked(kDeviceId, SecretBytes::from("qdt_newer")));
  }
  EXPECT_EQ(on_disk().device_id, std::nullopt);
  EXPECT_FALSE(on_disk().cleanup_pending);
  EXPECT_EQ(s->device_id(), std::nullopt);
  EXPECT_THAT(tokens(), IsEmpty());
}

TEST_F(DeviceTest, HeartbeatDeviceIdIsAdoptedOnceAndAMismatchClears) {
  runtime::RuntimeConfiguration configuration;
  configuration.workers[HarnessKind::Codex] = worker_of(HarnessKind::Codex);
  save(configuration);
  auto s = build_device_supervisor();
  const auto g = s->generation.load();

  EXPECT_EQ(s->record_heartbeat_device_id("not-a-uuid", g), HeartbeatDeviceId::Failed);
  EXPECT_EQ(s->record_heartbeat_device_id(kDeviceId, g + 1), HeartbeatDeviceId::Failed);
  EXPECT_THAT(categories(), IsEmpty());
  EXPECT_EQ(on_disk().device_id, std::nullopt);

  EXPECT_EQ(s->record_heartbeat_device_id(kDeviceId, g), HeartbeatDeviceId::Recorded);
  EXPECT_EQ(on_disk().device_id, kDeviceId);
  EXPECT_EQ(s->record_heartbeat_device_id(kDeviceId, g), HeartbeatDeviceId::Unchanged);
  EXPECT_THAT(categories(), ElementsAre("device_identity_upgraded/info"));

  EXPECT_EQ(s->record_heartbeat_device_id(kOtherId, g), HeartbeatDeviceId::Failed);
  EXPECT_EQ(on_disk().device_id, std::nullopt);
  EXPECT_TRUE(on_disk().workers.empty());
  EXPECT_EQ(s->generation.load(), g + 1);
  EXPECT_THAT(categories(),
              ElementsAre("device_identity_upgraded/info", "device_identity_mismatch/error"));

  // An id that cannot be saved is not kept in memory either.
  scratch.file("config/runtime.json.tmp/blocker");
  EXPECT_EQ(s->record_heartbeat_device_id(kDeviceId, g + 1), HeartbeatDeviceId::Failed);
  EXPECT_EQ(s->device_id(), std::nullopt);
}

TEST_F(DeviceTest, RevocationClearsOnlyForTheGenerationItWasReadIn) {
  auto s = paired();
  const auto g = s->generation.load();
  EXPECT_FALSE(s->clear_revoked_device_if_generation(g - 1));
  EXPECT_EQ(s->device_id(), kDeviceId);
  EXPECT_THAT(categories(), IsEmpty());

  EXPECT_TRUE(s->clear_revoked_device_if_generation(g));
  EXPECT_TRUE(s->clear_revoked_device_if_generation(std::nullopt));
  terminator->confirm = false;
  s->workers.lock()->emplace(HarnessKind::Grok, WorkerSlot{});
  EXPECT_FALSE(s->clear_revoked_device_if_generation(std::nullopt));
  EXPECT_THAT(categories(),
              ElementsAre("device_revoked/error", "device_revoked/error", "runtime_error/error"));
}

TEST_F(DeviceTest, IsolationAndRecoveryBeforeARepair) {
  auto s = paired();
  // A device token exists: isolation is not the way to end it.
  EXPECT_FALSE(s->isolate_orphaned_workers_for_pairing());
  EXPECT_EQ(on_disk().device_id, kDeviceId);

  ASSERT_TRUE(s->forget_invalid_local_device());
  EXPECT_THAT(tokens(), IsEmpty());
  EXPECT_TRUE(s->isolate_orphaned_workers_for_pairing());
  EXPECT_THAT(categories(), ElementsAre("runtime_error/error", "orphaned_workers_isolated/error"));

  terminator->confirm = false;
  s->workers.lock()->emplace(HarnessKind::Grok, WorkerSlot{});
  EXPECT_EQ(s->forget_invalid_local_device(),
            std::unexpected(std::string("Local device recovery requires retry")));
  EXPECT_FALSE(s->isolate_orphaned_workers_for_pairing());
}

TEST_F(DeviceTest, ConnectionResultCategories) {
  const std::pair<ConnectionOutcome, const char*> cases[] = {
      {ConnectionStep::Launch, "runtime_started_on_launch"},
      {ConnectionStep::Activation, "connection_activated"},
      {ConnectionStep::Migration, "connection_migration_complete"},
      {std::unexpected("migration"), "connection_migration_failed"},
      {std::unexpected("migration_pending"), "connection_migration_pending"},
      {std::unexpected("Quarn Web authentication is unavailable"),
       "connection_web_auth_unavailable"},
      {std::unexpected("Desktop local controls are not authorized"),
       "connection_authorization_denied"},
      {std::unexpected("Desktop local authorization is unavailable"), "connection_network_failed"},
      {std::unexpected("Connection credential storage is unavailable"),
       "connection_credential_unavailable"},
      {std::unexpected("Pair this computer before using local controls"),
       "connection_credential_missing"},
      {std::unexpected("Pair this computer before using local controls."), "connection_failed"},
      {std::unexpected("quarn web authentication is unavailable"), "connection_failed"},
      {std::unexpected("Migration"), "connection_failed"},
  };
  for (const auto& [outcome, category] : cases) {
    EXPECT_EQ(connection_result_category(outcome), category);
  }
  auto s = build_device_supervisor();
  s->record_connection_result(ConnectionStep::Launch);
  s->record_connection_result(std::unexpected("anything"));
  EXPECT_THAT(categories(),
              ElementsAre("runtime_started_on_launch/info", "connection_failed/error"));
}

// ---- Pairing through the supervisor ----

class SupervisorPairingTest : public DeviceTest {
 protected:
  FakeService fake;
  const std::string origin = std::string(service_origin(Channel::Development));
  FakePairing service{fake, origin};
  std::vector<std::string> opened;
  trust::ApprovalOpener opener = [this](std::string_view url, std::string_view) {
    opened.emplace_back(url);
    return true;
  };

  SupervisorPairingTest() {
    fake.set_clock(&time);
    // The development origin's host and port lead to the fake.
    channel = Channel::Development;
    std::string authority = origin.substr(origin.find("://") + 3);
    if (authority.find(':') == std::string::npos) authority += ":80";
    http.test_connect_to = {authority + ":127.0.0.1:" + std::to_string(fake.port())};
  }

  std::expected<void, trust::PairingError> pair(BridgeSupervisor& s) {
    auto turn = s.pairing_busy.try_take();
    EXPECT_TRUE(turn);
    return s.pair_now("0.3.4", "desktop/1", opener, std::move(turn));
  }
};

TEST_F(SupervisorPairingTest, ApprovedAfterThreePendingRoundsIsRecorded) {
  auto s = build_device_supervisor();
  service.set_pending_rounds(3);
  service.set_device_id(kDeviceId);

  ASSERT_TRUE(pair(*s));

  EXPECT_FALSE(s->pairing_busy.is_set());
  EXPECT_EQ(on_disk().device_id, kDeviceId);
  EXPECT_FALSE(on_disk().cleanup_pending);
  auto token = credentials->get_device_token();
  ASSERT_TRUE(token && *token);
  ASSERT_EQ(service.pairings().size(), 1u);
  EXPECT_EQ(service.pairings()[0].token_hash, sha256_hex((*token)->view()));
  EXPECT_EQ(service.pairings()[0].exchanges, 4u);
  EXPECT_TRUE(service.proofs_matched());
  EXPECT_THAT(opened, ElementsAre(origin + "/desktop/pair?pairing_id=" + service.pairings()[0].id));
  // No token and no id before: the leftovers were isolated first, then the pairing logged.
  EXPECT_THAT(categories(),
              ElementsAre("orphaned_workers_isolated/error", "pairing_complete/info"));

  fake.clear_requests();
  ASSERT_TRUE(pair(*s));
  EXPECT_THAT(fake.requests(), IsEmpty());
  EXPECT_EQ(categories().size(), 2u);
}

TEST_F(SupervisorPairingTest, DeviceThatCannotBeStoredIsUndoneAtTheService) {
  auto s = build_device_supervisor();
  service.set_device_id(kDeviceId);
  // Writable when the pairing starts, not when the approved device is to be stored.
  service.override_exchange([&](const quarn::testing::RecordedRequest& r) {
    scratch.file("config/runtime.json.tmp/blocker");
    service.override_exchange(nullptr);
    (void)r;
    return quarn::testing::Reply::json(404, "{}");
  });

  EXPECT_EQ(pair(*s), std::unexpected(trust::PairingError::CredentialStorage));

  auto deletes = service.deletes();
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].device_id, kDeviceId);
  ASSERT_TRUE(deletes[0].bearer);
  EXPECT_EQ(sha256_hex(*deletes[0].bearer), service.pairings()[0].token_hash);
  EXPECT_EQ(on_disk().device_id, std::nullopt);
  EXPECT_EQ(s->device_id(), std::nullopt);
  EXPECT_THAT(tokens(), IsEmpty());
  EXPECT_FALSE(s->pairing_busy.is_set());
  EXPECT_THAT(categories(), ElementsAre("orphaned_workers_isolated/error", "pairing_failed/error"));
}

TEST_F(SupervisorPairingTest, ClosingThePairingWindowCancels) {
  auto s = build_device_supervisor();
  service.set_pending_rounds(1000);
  s->pairing_cancelled.set();  // left from an earlier pairing: cleared when this one starts
  int sleeps = 0;
  time.on_sleep([&] {
    if (++sleeps == 30) s->pairing_cancelled.set();
  });
  EXPECT_EQ(pair(*s), std::unexpected(trust::PairingError::Canceled));
  EXPECT_EQ(sleeps, 30);
  EXPECT_FALSE(s->pairing_busy.is_set());
  EXPECT_THAT(categories(),
              ElementsAre("orphaned_workers_isolated/error", "pairing_canceled/info"));
}

}  // namespace supervisor_device_test
}  // namespace quarn::supervisor::testing
