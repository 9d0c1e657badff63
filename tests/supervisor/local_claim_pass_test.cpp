#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "background_fixture.h"
#include "common/crypto.h"

namespace quarn::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kCodexProvider = "11111111-1111-4111-8111-111111111111";
constexpr const char* kClaudeProvider = "22222222-2222-4222-8222-222222222222";
constexpr const char* kOpencodeProvider = "33333333-3333-4333-8333-333333333333";
constexpr const char* kBrowserProvider = "44444444-4444-4444-8444-444444444444";
constexpr const char* kComputerProvider = "55555555-5555-4555-8555-555555555555";
constexpr const char* kServerA = "a0a0a0a0-0000-4000-8000-000000000001";
constexpr const char* kServerB = "b0b0b0b0-0000-4000-8000-000000000002";
constexpr const char* kServerGone = "c0c0c0c0-0000-4000-8000-000000000003";

class LocalClaims : public BackgroundTest {
 protected:
  std::mutex mutex;
  std::vector<std::string> journal;                   // executor calls, in order
  std::map<std::string, ClaimOutcome> outcomes;       // by journal name; committed by default
  std::map<std::string, std::vector<Reply>> replies;  // claim replies by executor version
  std::optional<std::string> blocking;                // this executor waits until `released`
  bool released = false;
  std::map<std::string, ClaimAccessCheck> checks;  // the check each executor was given
  std::string browser_executable;
  std::string profile_root;

  LocalClaims() {
    service.handle("POST", kClaimPath, [this](const RecordedRequest& request) {
      auto body = json::parse_strict(request.body);
      const std::string version = body ? body->value("executor_version", "") : "";
      std::lock_guard lock(mutex);
      auto& queued = replies[version];
      if (queued.empty()) return Reply::json(200, R"({"outcome":"claimed"})");
      Reply reply = std::move(queued.front());
      queued.erase(queued.begin());
      return reply;
    });
  }

  ClaimOutcome execute(const std::string& name, bool claimed, ClaimAccessCheck check) {
    {
      std::lock_guard lock(mutex);
      journal.push_back(name);
      checks[name] = std::move(check);
    }
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (blocking != name || released) break;
      }
      steps.sleep_for(1s);
    }
    if (!claimed) return ClaimOutcome::nothing_claimed();
    std::lock_guard lock(mutex);
    auto it = outcomes.find(name);
    return it == outcomes.end() ? ClaimOutcome::committed() : it->second;
  }

  void adjust(SupervisorServices& services) override {
    BackgroundTest::adjust(services);
    services.local_executors.local = [this](const LocalHarnessClaim& claim) {
      EXPECT_EQ(claim.worker_instance_id.size(), 36u);
      return execute("local " + std::string(runtime::to_string(claim.worker.kind)),
                     claim.response.outcome == "claimed", claim.access_changed);
    };
    services.local_executors.browser = [this](const BrowserClaim& claim) {
      EXPECT_EQ(claim.registration.provider_registration_id, kBrowserProvider);
      return execute("browser", claim.response.outcome == "claimed", claim.access_changed);
    };
    services.local_executors.computer = [this](const ComputerClaim& claim) {
      return execute("computer", claim.response.outcome == "claimed", claim.access_changed);
    };
    services.local_executors.mcp = [this](const McpClaim& claim) {
      EXPECT_EQ(claim.server.server_id, claim.registration.provider_registration_id);
      return execute("mcp " + claim.server.server_id, true, claim.access_changed);
    };
  }

  // Workers of codex and claude_code, servers A and B configured; registrations for them and
  // for an opencode kind and a server that are not configured; a browser and a computer.
  std::shared_ptr<BridgeSupervisor> registered() {
    runtime::RuntimeConfiguration configuration;
    configuration.folders_unified = true;
    configuration.workers[HarnessKind::Codex] = worker_of(HarnessKind::Codex, "codex-worker");
    configuration.workers[HarnessKind::ClaudeCode] =
        worker_of(HarnessKind::ClaudeCode, "claude-worker");
    for (const char* id : {kServerA, kServerB}) {
      configuration.local_mcp_servers[id] = runtime::LocalMcpConfiguration{
          .server_id = id, .name = "s", .launch_digest = std::string(64, 'b')};
    }
    save(configuration);
    auto supervisor = make();
    if (!supervisor) return nullptr;
    *supervisor->local_providers.lock() = {{HarnessKind::Codex, kCodexProvider},
                                           {HarnessKind::ClaudeCode, kClaudeProvider},
                                           {HarnessKind::Opencode, kOpencodeProvider}};
    browser_executable = scratch.file("browser/chrome", "#!/bin/sh\n");
    ::chmod(browser_executable.c_str(), 0755);
    profile_root = scratch.dir("profiles");
    supervisor->browser_provider.replace(
        BrowserProviderRegistration{kBrowserProvider, browser_executable,
                                    sha256_hex(std::string("#!/bin/sh\n")), profile_root});
    supervisor->computer_provider.replace(std::string(kComputerProvider));
    for (const char* id : {kServerB, kServerA, kServerGone}) {
      supervisor->mcp_providers.lock()->emplace(
          id, McpProviderRegistration{id, std::string(64, 'c'), json::Value::array(), 1});
    }
    return supervisor;
  }

  void pass(BridgeSupervisor& supervisor) {
    supervisor.schedule_local_attempt_claim(nullptr, token());
    steps.settle();
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return journal;
  }
  std::vector<std::string> claimed_versions() const {
    std::vector<std::string> out;
    for (const auto& request : service.requests("POST", kClaimPath)) {
      out.push_back(json::parse_strict(request.body)->at("executor_version").get<std::string>());
    }
    return out;
  }
  std::vector<std::string> logged_with_kinds() const {
    std::vector<std::string> out;
    for (const auto& entry : log->recent()) {
      out.push_back(entry.level + "/" +
                    (entry.harness_kind ? std::string(runtime::to_string(*entry.harness_kind))
                                        : std::string("-")));
    }
    return out;
  }
};

TEST_F(LocalClaims, APassClaimsEachKindInOrderAndLogsItsOutcomes) {
  auto supervisor = registered();
  ASSERT_TRUE(supervisor);
  pass(*supervisor);

  EXPECT_THAT(taken(), ElementsAre("local codex", "local claude_code", "browser", "computer",
                                   "mcp " + std::string(kServerA), "mcp " + std::string(kServerB)));
  const auto claims = service.requests("POST", kClaimPath);
  ASSERT_EQ(claims.size(), 4u);  // the MCP executor claims for itself
  const std::string instance = supervisor->worker_instance_id;
  const std::pair<const char*, const char*> expected[] = {
      {kCodexProvider, "quarn-desktop-local-attempt/1"},
      {kClaudeProvider, "quarn-desktop-local-attempt/1"},
      {kBrowserProvider, "quarn-desktop-browser-attempt/2"},
      {kComputerProvider, "quarn-desktop-computer-attempt/1"},
  };
  for (std::size_t i = 0; i < claims.size(); ++i) {
    EXPECT_EQ(claims[i].body, std::string(R"({"provider_registration_id":")") + expected[i].first +
                                  R"(","worker_instance_id":")" + instance +
                                  R"(","executor_version":")" + expected[i].second +
                                  R"(","lease_seconds":60})");
    EXPECT_EQ(claims[i].header("authorization"), std::string("Bearer ") + kDeviceToken);
  }
  // "<kind>_attempt_terminal_committed" is stored as "runtime_error"; local entries carry the
  // harness kind.
  EXPECT_THAT(logged_with_kinds(), ElementsAre("info/codex", "info/claude_code", "info/-", "info/-",
                                               "info/-", "info/-"));
  for (const auto& entry : log->recent()) EXPECT_EQ(entry.category, "runtime_error");
  EXPECT_FALSE(supervisor->local_claims_busy.is_set());
}

TEST_F(LocalClaims, AFailedKindIsLoggedAndThePassGoesOn) {
  auto supervisor = registered();
  ASSERT_TRUE(supervisor);
  outcomes["mcp " + std::string(kServerA)] = ClaimOutcome::failed("Local MCP tool failed");
  replies["quarn-desktop-local-attempt/1"] = {Reply::json(409, R"({"outcome":"claimed"})"),
                                              Reply::dropped()};
  replies["quarn-desktop-browser-attempt/2"] = {Reply::json(200, R"({"outcome":"none"})")};
  // A window resource with a key of its own is unreadable.
  replies["quarn-desktop-computer-attempt/1"] = {Reply::json(
      200, R"({"outcome":"claimed","authorityResources":[{"grantId":"g","generation":1,)"
           R"("resourceFingerprint":"f","resource":{"kind":"window","bundleId":"b",)"
           R"("windowId":"1","title":"t"}}]})")};
  pass(*supervisor);

  // Nothing was handed on but the browser's (its reply says nothing was claimed) and MCP's.
  EXPECT_THAT(taken(), ElementsAre("browser", "mcp " + std::string(kServerA),
                                   "mcp " + std::string(kServerB)));
  EXPECT_EQ(claimed_versions().size(), 4u);
  EXPECT_THAT(logged_with_kinds(),
              ElementsAre("error/codex", "error/claude_code", "error/-", "error/-", "info/-"));
}

TEST_F(LocalClaims, AChangedBrowserIsNotClaimed) {
  const struct {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"executable replaced", [this] { scratch.file("browser/chrome", "#!/bin/sh\nexit 1\n"); }},
      {"profile root turned into a link",
       [this] {
         std::filesystem::rename(profile_root, scratch / "moved-profiles");
         scratch.link("profiles", scratch / "moved-profiles");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto supervisor = registered();
    ASSERT_TRUE(supervisor);
    row.change();
    service.clear_requests();
    const std::size_t logged = log->recent().size();
    journal.clear();
    pass(*supervisor);
    EXPECT_THAT(claimed_versions(),
                ElementsAre("quarn-desktop-local-attempt/1", "quarn-desktop-local-attempt/1",
                            "quarn-desktop-computer-attempt/1"));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "browser"), 0);
    // browser_attempt_execution_unavailable, between the local and computer entries.
    const auto entries = logged_with_kinds();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + logged, entries.end()),
              (std::vector<std::string>{"info/codex", "info/claude_code", "error/-", "info/-",
                                        "info/-", "info/-"}));
    std::filesystem::remove_all(scratch / "profiles");
    std::filesystem::remove_all(scratch / "moved-profiles");
  }
}

TEST_F(LocalClaims, APauseDuringALocalAttemptEndsThePass) {
  auto supervisor = registered();
  ASSERT_TRUE(supervisor);
  blocking = "local codex";
  pass(*supervisor);
  steps.advance(30s);
  EXPECT_THAT(taken(), ElementsAre("local codex"));

  // A heartbeat during the long attempt starts no second pass.
  pass(*supervisor);
  EXPECT_EQ(claimed_versions().size(), 1u);

  ClaimAccessCheck check;
  {
    std::lock_guard lock(mutex);
    check = checks["local codex"];
  }
  EXPECT_FALSE(check());
  supervisor->paused.set();
  EXPECT_TRUE(check());

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  steps.advance(1s);
  EXPECT_THAT(taken(), ElementsAre("local codex"));
  EXPECT_EQ(claimed_versions().size(), 1u);
  EXPECT_THAT(logged_with_kinds(), ElementsAre("info/codex"));
  EXPECT_FALSE(supervisor->local_claims_busy.is_set());
}

TEST_F(LocalClaims, ChecksAnswerWhetherTheGrantChanged) {
  auto supervisor = registered();
  ASSERT_TRUE(supervisor);
  permissions->screen = true;
  permissions->input = true;
  const std::weak_ptr<BridgeSupervisor> weak = supervisor;
  const std::string sha = supervisor->browser_provider.copy()->executable_sha256;
  const auto local = [&] {
    return local_attempt_access_check(weak, kCodexProvider, HarnessKind::Codex, "codex-worker");
  };
  const auto browser = [&] { return browser_attempt_access_check(weak, kBrowserProvider, sha); };
  const auto computer = [&] { return computer_attempt_access_check(weak, kComputerProvider); };
  const auto mcp = [&] {
    return mcp_attempt_access_check(weak, kServerA, kServerA, std::string(64, 'c'),
                                    std::string(64, 'b'));
  };

  const struct {
    const char* name;
    std::function<ClaimAccessCheck()> make;
    std::function<void()> change;
    std::function<void()> undo;
  } rows[] = {
      {"local: registration replaced", local,
       [&] { (*supervisor->local_providers.lock())[HarnessKind::Codex] = kOpencodeProvider; },
       [&] { (*supervisor->local_providers.lock())[HarnessKind::Codex] = kCodexProvider; }},
      {"local: worker id changed", local,
       [&] { supervisor->configuration.lock()->workers[HarnessKind::Codex].worker_id = "new"; },
       [&] {
         supervisor->configuration.lock()->workers[HarnessKind::Codex].worker_id = "codex-worker";
       }},
      {"browser: executable SHA-256 changed", browser,
       [&] {
         supervisor->browser_provider.lock()->value().executable_sha256 = std::string(64, 'f');
       },
       [&] { supervisor->browser_provider.lock()->value().executable_sha256 = sha; }},
      {"computer: screen capture withdrawn", computer, [&] { permissions->screen = false; },
       [&] { permissions->screen = true; }},
      {"computer: accessibility withdrawn", computer, [&] { permissions->input = false; },
       [&] { permissions->input = true; }},
      {"mcp: launch digest changed", mcp,
       [&] {
         supervisor->configuration.lock()->local_mcp_servers[kServerA].launch_digest = "other";
       },
       [&] {
         supervisor->configuration.lock()->local_mcp_servers[kServerA].launch_digest =
             std::string(64, 'b');
       }},
      {"mcp: catalog digest changed", mcp,
       [&] { supervisor->mcp_providers.lock()->at(kServerA).catalog_digest = "other"; },
       [&] {
         supervisor->mcp_providers.lock()->at(kServerA).catalog_digest = std::string(64, 'c');
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ClaimAccessCheck check = row.make();
    EXPECT_FALSE(check());
    row.change();
    EXPECT_TRUE(check());
    row.undo();
    EXPECT_FALSE(check());
    supervisor->paused.set();
    EXPECT_TRUE(check());
    supervisor->paused.clear();
    ASSERT_TRUE(supervisor->private_input.begin());
    EXPECT_TRUE(check());
    ASSERT_TRUE(supervisor->private_input.finish());
    EXPECT_FALSE(check());
  }

  std::vector<ClaimAccessCheck> all = {local(), browser(), computer(), mcp()};
  steps.shutdown();  // the supervisor's tasks hold it too
  supervisor.reset();
  ASSERT_TRUE(weak.expired());
  for (const ClaimAccessCheck& check : all) EXPECT_TRUE(check());
}

}  // namespace
}  // namespace quarn::supervisor::testing
