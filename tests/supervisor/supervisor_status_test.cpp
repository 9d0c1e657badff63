#include <chrono>

#include "runtime/harness_detection.h"
#include "supervisor_fixture.h"

namespace quarn::supervisor::testing {
namespace {

using std::chrono::seconds;

using Status = SupervisorTest;

// Puts a slot of `kind` in place as a launch would.
void add_slot(BridgeSupervisor& supervisor, runtime::WorkerConfiguration worker,
              std::string_view state, std::optional<SteadyTime> last_probe = std::nullopt,
              std::uint32_t restart_attempt = 0) {
  const HarnessKind kind = worker.kind;
  auto slots = supervisor.workers.lock();
  slots->insert_or_assign(kind, WorkerSlot{
                                    .configuration = std::move(worker),
                                    .state = state,
                                    .started_at = supervisor.clock().steady_now(),
                                    .last_probe = last_probe,
                                    .generation = supervisor.next_slot_generation(),
                                    .restart_attempt = restart_attempt,
                                });
}

TEST_F(Status, FreshnessFollowsTheAgeOfTheLastProbe) {
  struct Case {
    std::string_view slot_state;
    std::optional<int> age;
    const char* state;
    const char* freshness;
  };
  for (const Case& c : {
           Case{slot_state::kOnline, std::nullopt, "online", "unknown"},
           Case{slot_state::kOnline, 0, "online", "fresh"},
           Case{slot_state::kOnline, 29, "online", "fresh"},
           Case{slot_state::kOnline, 30, "stale", "stale"},
           Case{slot_state::kOnline, 89, "stale", "stale"},
           Case{slot_state::kOnline, 90, "offline", "offline"},
           Case{slot_state::kStarting, 200, "starting", "offline"},
           Case{slot_state::kSetupRequired, 45, "setup_required", "stale"},
       }) {
    auto supervisor = make();
    ASSERT_TRUE(supervisor);
    std::optional<SteadyTime> probe;
    if (c.age) probe = time.steady_now();
    add_slot(*supervisor, worker_of(HarnessKind::Codex), c.slot_state, probe);
    // Sub-second remainders are truncated: 29.999 s is still 29.
    time.advance(seconds(c.age.value_or(0)) + std::chrono::milliseconds(999));

    auto statuses = supervisor->statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].state, c.state) << c.slot_state << " " << c.age.value_or(-1);
    EXPECT_EQ(to_string(statuses[0].freshness), c.freshness);
    EXPECT_EQ(statuses[0].last_probe_age_seconds,
              c.age ? std::optional<std::uint64_t>(*c.age) : std::nullopt);
  }
}

TEST_F(Status, RestartCounterResetsAfterSixtySecondsOnline) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  add_slot(*supervisor, worker_of(HarnessKind::Codex), slot_state::kOnline, std::nullopt, 3);
  add_slot(*supervisor, worker_of(HarnessKind::Grok), slot_state::kStarting, std::nullopt, 2);

  time.advance(seconds(59));
  auto early = supervisor->statuses();
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[0].restart_attempt, 3u);

  time.advance(seconds(1));
  auto late = supervisor->statuses();
  EXPECT_EQ(late[0].restart_attempt, 0u);
  EXPECT_EQ(supervisor->workers.lock()->at(HarnessKind::Codex).restart_attempt, 0u);
  // Only online slots are reset.
  EXPECT_EQ(late[1].restart_attempt, 2u);
  EXPECT_EQ(supervisor->workers.lock()->at(HarnessKind::Grok).restart_attempt, 2u);
}

TEST_F(Status, WorkerRecordFormAndOrder) {
  harness->runtime_global = std::optional<RuntimeGlobalLocalStatus>(RuntimeGlobalLocalStatus{
      .cwd = "/home/u/.quarn/runtime/claude_code/global", .snapshot_directory = "/s"});
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  auto claude = worker_of(HarnessKind::ClaudeCode, "w-claude");
  claude.executable_source = "homebrew";
  claude.executable_team_id = "ABCDE12345";
  claude.executable_version = "2.1.0";
  claude.allowed_roots = {"/b", "/a"};
  add_slot(*supervisor, claude, slot_state::kOnline, time.steady_now(), 1);
  add_slot(*supervisor, worker_of(HarnessKind::Codex, "w-codex"), slot_state::kStarting);

  auto statuses = supervisor->statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].kind, HarnessKind::Codex);  // kind order, not insertion order
  EXPECT_EQ(*json::write_compact(to_json(statuses[1])),
            R"({"kind":"claude_code","state":"online","freshness":"fresh","workerId":"w-claude",)"
            R"("lastProbeAgeSeconds":0,"restartAttempt":1,"runtimeGlobal":{"supported":true,)"
            R"("cwd":"/home/u/.quarn/runtime/claude_code/global","configSourcePath":null},)"
            R"("executableSource":"homebrew","executableTeamId":"ABCDE12345",)"
            R"("executableVersion":"2.1.0","allowedRoots":["/b","/a"]})");
}

TEST_F(Status, ExecutableSourceIsClassifiedOnlyWithAHomeDirectory) {
  harness->runtime_global = std::unexpected(std::string("Global runtime directory is unavailable"));
  auto with_home = make();
  ASSERT_TRUE(with_home);
  add_slot(*with_home, worker_of(HarnessKind::Opencode), slot_state::kOnline);
  auto status = with_home->statuses().at(0);
  EXPECT_EQ(status.executable_source,
            std::string(runtime::to_string(
                runtime::classify_executable_source("/usr/local/bin/tool", *home))));
  EXPECT_FALSE(status.runtime_global.has_value());  // the preparation's error is dropped

  home.reset();
  auto without_home = make();
  ASSERT_TRUE(without_home);
  add_slot(*without_home, worker_of(HarnessKind::Opencode), slot_state::kOnline);
  const auto written = *json::write_compact(to_json(without_home->statuses().at(0)));
  EXPECT_EQ(written.find("executableSource"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("runtimeGlobal":null)"), std::string::npos) << written;
  EXPECT_TRUE(std::find(harness->calls.begin(), harness->calls.end(),
                        "prepare_runtime_global opencode") != harness->calls.end());
}

TEST_F(Status, CodexGlobalRuntimeGetsOnlyAVerifiedCodexHome) {
  const std::string codex_home = scratch.dir("home/.codex-alt");
  scratch.link("home/codex-link", codex_home);
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> passed;
  };
  for (const Case& c : {Case{codex_home + "/", codex_home}, Case{scratch / "home/codex-link", {}},
                        Case{std::nullopt, std::nullopt}}) {
    runtime::RuntimeConfiguration configuration;
    auto worker = worker_of(HarnessKind::Codex);
    worker.codex_home = c.stored;
    configuration.workers.emplace(HarnessKind::Codex, worker);
    save(configuration);
    auto supervisor = make();
    ASSERT_TRUE(supervisor);
    harness->codex_homes.clear();
    supervisor->runtime_global_status_for_kind(HarnessKind::Codex);
    ASSERT_EQ(harness->codex_homes.size(), 1u);
    EXPECT_EQ(harness->codex_homes[0], c.passed) << c.stored.value_or("(none)");
  }
  auto supervisor = make();
  EXPECT_FALSE(supervisor->runtime_global_status_for_kind(HarnessKind::Grok).has_value());
}

TEST_F(Status, McpServersAreProbingUntilRegistered) {
  runtime::RuntimeConfiguration configuration;
  for (const char* id : {"srv-b", "srv-a"}) {
    runtime::LocalMcpConfiguration server;
    server.server_id = id;
    server.name = std::string("Server ") + id;
    configuration.local_mcp_servers.emplace(id, server);
  }
  save(configuration);
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->mcp_providers.replace({
      {"srv-b", McpProviderRegistration{.provider_registration_id = "p",
                                        .catalog_digest = std::string(64, 'a'),
                                        .tool_catalog = json::Value::array(
                                            {json::Value::object(), json::Value::object()}),
                                        .capability_generation = 1}},
      {"gone", McpProviderRegistration{.catalog_digest = std::string(64, 'b')}},
  });

  auto statuses = supervisor->mcp_statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(*json::write_compact(to_json(statuses[0])),
            R"({"serverId":"srv-a","name":"Server srv-a","state":"probing","toolCount":0,)"
            R"("catalogDigest":null})");
  EXPECT_EQ(statuses[1].state, "online");
  EXPECT_EQ(statuses[1].tool_count, 2u);
  EXPECT_EQ(statuses[1].catalog_digest, std::string(64, 'a'));
  EXPECT_EQ(supervisor->configured_mcp_servers(), 2u);
}

TEST_F(Status, ComputerStateFromRegistrationAndPermissions) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  struct Case {
    bool registered, screen, input;
    const char* state;
  };
  for (const Case& c : {Case{true, false, true, "online"}, Case{false, true, true, "probing"},
                        Case{false, true, false, "permission_required"},
                        Case{false, false, true, "permission_required"}}) {
    permissions->screen = c.screen;
    permissions->input = c.input;
    supervisor->computer_provider.replace(c.registered ? std::optional<std::string>("id")
                                                       : std::nullopt);
    const auto status = supervisor->computer_status();
    EXPECT_EQ(status, (ComputerRuntimeStatus{c.state, c.screen, c.input}));
  }
  EXPECT_EQ(*json::write_compact(to_json(supervisor->computer_status())),
            R"({"state":"permission_required","screenRecording":false,"accessibility":true})");
}

TEST_F(Status, BrowserStateFromRegistrationAndSearch) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(supervisor->browser_status().state, "unavailable");
  supervisor->browser_provider.replace(BrowserProviderRegistration{"id", "/b", "", "/p"});
  EXPECT_EQ(supervisor->browser_status().state, "online");

  browsers.fixed = {scratch.file("bin/chromium")};
  supervisor = make();
  EXPECT_EQ(*json::write_compact(to_json(supervisor->browser_status())), R"({"state":"probing"})");
}

TEST_F(Status, ProjectsStatus) {
  runtime::RuntimeConfiguration configuration;
  configuration.folders_unified = true;
  save(configuration);
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  // No roots and no workers: aligned, but nothing confirmed by the service yet.
  EXPECT_EQ(*json::write_compact(to_json(supervisor->local_projects_status())),
            R"({"roots":[],"synchronized":false,"runtimesAligned":true})");

  {
    auto current = supervisor->configuration.lock();
    auto worker = worker_of(HarnessKind::Grok);
    worker.allowed_roots = {"/p/one"};
    current->workers.emplace(HarnessKind::Grok, worker);
    current->local_project_revision = 4;
  }
  supervisor->synchronized_revision = 4;
  auto status = supervisor->local_projects_status();
  EXPECT_TRUE(status.synchronized);
  EXPECT_FALSE(status.runtimes_aligned);

  supervisor->configuration.lock()->local_project_roots = {"/p/two", "/p/one"};
  supervisor->configuration.lock()->workers.at(HarnessKind::Grok).allowed_roots = {"/p/one",
                                                                                   "/p/two"};
  status = supervisor->local_projects_status();
  EXPECT_EQ(status.roots, (std::vector<std::string>{"/p/two", "/p/one"}));  // as stored
  EXPECT_TRUE(status.runtimes_aligned);
}

}  // namespace
}  // namespace quarn::supervisor::testing
