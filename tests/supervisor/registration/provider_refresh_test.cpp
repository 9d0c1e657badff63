#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "background_fixture.h"
#include "common/crypto.h"
#include "service/fake_registrations.h"

namespace quarn::supervisor::testing {
namespace {

using quarn::testing::FakeRegistrations;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kRefreshedServerA = "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
constexpr const char* kRefreshedServerB = "8c7b6a59-4837-4261-a5f4-e3d2c1b0a998";

class ProviderRefresh : public BackgroundTest {
 protected:
  FakeRegistrations registrations{service, kDeviceToken};
  std::mutex mutex;
  std::chrono::seconds probe_takes{0};
  std::vector<std::string> probed;
  bool with_probe = true;
  std::function<void(const std::string& server_id)> during_probe;

  ProviderRefresh() {
    work.refresh_providers = nullptr;  // the supervisor's own refresh
    permissions->screen = true;
    permissions->input = true;
  }

  void adjust(SupervisorServices& services) override {
    BackgroundTest::adjust(services);
    if (!with_probe) return;
    services.mcp_probe = [this](const runtime::LocalMcpConfiguration& server,
                                std::stop_token stop) -> std::expected<McpInventory, std::string> {
      {
        std::lock_guard lock(mutex);
        probed.push_back(server.server_id);
      }
      if (during_probe) during_probe(server.server_id);
      if (probe_takes.count() > 0 && !steps.sleep_for(probe_takes, stop)) {
        return std::unexpected(std::string("stopped"));
      }
      McpInventory inventory{"2025-06-18", json::Value::array()};
      inventory.tool_catalog.push_back({{"name", "tool-of-" + server.server_id}});
      return inventory;
    };
  }

  // A configuration with workers of these kinds (ids "worker-<kind>"), shared project roots
  // and local MCP servers.
  void configure(std::vector<HarnessKind> kinds, std::vector<std::string> roots,
                 std::vector<std::string> servers = {}) {
    runtime::RuntimeConfiguration configuration;
    configuration.folders_unified = true;
    for (HarnessKind kind : kinds) {
      configuration.workers[kind] =
          worker_of(kind, "worker-" + std::string(runtime::to_string(kind)));
    }
    configuration.local_project_roots = std::move(roots);
    for (const std::string& id : servers) {
      configuration.local_mcp_servers[id] =
          runtime::LocalMcpConfiguration{.server_id = id,
                                         .name = "server",
                                         .executable_path = "/usr/bin/true",
                                         .executable_sha256 = std::string(64, 'a'),
                                         .launch_digest = std::string(64, 'b')};
    }
    save(configuration);
  }

  std::string install_browser() {
    const std::string path = scratch.file("browsers/chrome", "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    browsers.fixed = {scratch / "missing/chrome", path};
    return path;
  }

  // Runs one refresh as a background task and lets virtual time run until it has ended.
  void refresh(BridgeSupervisor& supervisor, std::chrono::seconds enough = 60s) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    steps.tasks()->spawn([&supervisor, done](std::stop_token stop) {
      supervisor.refresh_local_providers(token(), stop);
      done->store(true);
    });
    steps.advance(enough);
    EXPECT_TRUE(done->load());
  }

  std::vector<std::string> logged_with_kinds() const {
    std::vector<std::string> out;
    for (const auto& entry : log->recent()) {
      out.push_back(entry.category + "/" +
                    (entry.harness_kind ? std::string(runtime::to_string(*entry.harness_kind))
                                        : std::string("-")));
    }
    return out;
  }
};

TEST_F(ProviderRefresh, RegistersEveryFamilyInOrderAndStoresTheIds) {
  configure({HarnessKind::Codex, HarnessKind::ClaudeCode, HarnessKind::Opencode}, {"/work/a"},
            {kRefreshedServerA});
  const std::string browser = install_browser();
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->provider_rotation.store(4);

  refresh(*supervisor);

  EXPECT_THAT(registrations.keys(),
              ElementsAre("worker:worker-claude_code", "worker:worker-opencode",
                          "worker:worker-codex", "file/5", "terminal/4", "browser/2", "computer",
                          "server:" + std::string(kRefreshedServerA), "mcp:" + std::string(kRefreshedServerA)));
  EXPECT_EQ(supervisor->provider_rotation.load(), 5u);
  const auto locals = supervisor->local_providers.copy();
  ASSERT_EQ(locals.size(), 3u);
  EXPECT_EQ(locals.at(HarnessKind::Codex), registrations.id_of("worker:worker-codex"));
  EXPECT_EQ(supervisor->file_provider.copy(), registrations.id_of("file/5"));
  EXPECT_EQ(supervisor->terminal_provider.copy(), registrations.id_of("terminal/4"));
  EXPECT_EQ(supervisor->computer_provider.copy(), registrations.id_of("computer"));

  const auto registered_browser = supervisor->browser_provider.copy();
  ASSERT_TRUE(registered_browser);
  EXPECT_EQ(registered_browser->provider_registration_id, registrations.id_of("browser/2"));
  EXPECT_EQ(registered_browser->executable_path, browser);
  EXPECT_EQ(registered_browser->executable_sha256, sha256_hex(std::string("#!/bin/sh\nexit 0\n")));
  EXPECT_EQ(registered_browser->profile_root, config_dir() + "/browser-profiles");
  struct stat info {};
  ASSERT_EQ(::stat(registered_browser->profile_root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto mcp = supervisor->mcp_providers.copy();
  ASSERT_EQ(mcp.size(), 1u);
  const McpProviderRegistration& server = mcp.at(kRefreshedServerA);
  EXPECT_EQ(server.provider_registration_id, registrations.id_of("mcp:" + std::string(kRefreshedServerA)));
  EXPECT_EQ(server.tool_catalog,
            json::Value::parse(R"([{"name":"tool-of-)" + std::string(kRefreshedServerA) + R"("}])"));
  EXPECT_EQ(server.catalog_digest, sha256_hex(server.tool_catalog.dump()));
  EXPECT_EQ(server.capability_generation, 1u);
  EXPECT_THAT(categories(), IsEmpty());

  // Every request carried the device token.
  for (const auto& request : service.requests()) {
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kDeviceToken);
  }
}

TEST_F(ProviderRefresh, FailuresClearTheirSlotAndTheRefreshGoesOn) {
  configure({HarnessKind::Codex, HarnessKind::Grok}, {"/work/a"});
  install_browser();
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->local_providers.lock()->emplace(HarnessKind::Grok, "stale");
  supervisor->local_providers.lock()->emplace(HarnessKind::Custom, "no longer configured");
  supervisor->file_provider.replace(std::string("stale"));
  supervisor->computer_provider.replace(std::string("stale"));
  permissions->input = false;  // screen capture allowed, accessibility not

  registrations.script("worker:worker-grok", {Reply::json(409, "")});
  registrations.script("file/5", {Reply::json(404, "")});
  registrations.script("browser/2", {Reply::json(400, "")});  // an older service

  refresh(*supervisor);

  EXPECT_THAT(registrations.keys(), ElementsAre("worker:worker-codex", "worker:worker-grok",
                                                "file/5", "terminal/4", "browser/2", "browser"));
  const auto locals = supervisor->local_providers.copy();
  EXPECT_EQ(locals.count(HarnessKind::Grok), 0u);
  EXPECT_EQ(locals.at(HarnessKind::Custom), "no longer configured");  // left as it was
  EXPECT_EQ(supervisor->file_provider.copy(), std::nullopt);
  EXPECT_EQ(supervisor->terminal_provider.copy(), registrations.id_of("terminal/4"));
  ASSERT_TRUE(supervisor->browser_provider.copy());
  EXPECT_EQ(supervisor->browser_provider.copy()->provider_registration_id,
            registrations.id_of("browser"));
  EXPECT_EQ(supervisor->computer_provider.copy(), std::nullopt);
  // local_provider_refresh_failed (with its kind) and file_provider_refresh_failed, both
  // outside the log's allow-list; nothing for the computer permissions.
  EXPECT_THAT(logged_with_kinds(), ElementsAre("runtime_error/grok", "runtime_error/-"));
}

TEST_F(ProviderRefresh, WithoutProjectFoldersNoFileOrTerminalProviderIsKept) {
  configure({}, {});
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  share(*supervisor, {});  // registrations left from an earlier refresh
  permissions->screen = false;

  refresh(*supervisor);

  EXPECT_THAT(registrations.keys(), IsEmpty());
  EXPECT_EQ(supervisor->file_provider.copy(), std::nullopt);
  EXPECT_EQ(supervisor->terminal_provider.copy(), std::nullopt);
  // No browser on this computer: browser_runtime_unavailable.
  EXPECT_THAT(logged_with_kinds(), ElementsAre("runtime_error/-"));
  EXPECT_EQ(supervisor->provider_rotation.load(), 1u);
}

TEST_F(ProviderRefresh, BrowserRegistrationFailures) {
  const struct {
    const char* name;
    std::vector<Reply> versioned;
    std::vector<Reply> unversioned;
    bool profiles_blocked;
    std::vector<std::string> keys;
  } rows[] = {
      {"unavailable: no unversioned retry",
       {Reply::json(503, ""), Reply::json(503, ""), Reply::json(503, "")},
       {},
       false,
       {"browser/2", "browser/2", "browser/2"}},
      {"rejected twice",
       {Reply::json(409, "")},
       {Reply::json(409, "")},
       false,
       {"browser/2", "browser"}},
      {"profiles folder cannot be made", {}, {}, true, {"browser/2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    configure({}, {});
    install_browser();
    std::filesystem::remove_all(scratch / "config/browser-profiles");
    if (row.profiles_blocked) scratch.file("config/browser-profiles", "not a folder");
    auto supervisor = make();
    ASSERT_TRUE(supervisor);
    supervisor->browser_provider.replace(BrowserProviderRegistration{"stale", "", "", ""});
    permissions->screen = false;
    registrations.script("browser/2", row.versioned);
    registrations.script("browser", row.unversioned);
    const std::size_t before = registrations.keys().size();
    const std::size_t logged = log->recent().size();

    refresh(*supervisor);

    const auto keys = registrations.keys();
    EXPECT_EQ(std::vector<std::string>(keys.begin() + before, keys.end()), row.keys);
    EXPECT_EQ(supervisor->browser_provider.copy(), std::nullopt);
    // browser_provider_refresh_failed, once.
    EXPECT_EQ(log->recent().size(), logged + 1);
  }
}

TEST_F(ProviderRefresh, McpServers) {
  configure({}, {}, {kRefreshedServerA, kRefreshedServerB});
  permissions->screen = false;
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  const McpProviderRegistration old{"old", std::string(64, 'd'), json::Value::array(), 9};
  supervisor->mcp_providers.lock()->emplace("removed-server", old);
  supervisor->mcp_providers.lock()->emplace(kRefreshedServerB, old);
  std::set<std::string> seen_at_probe;
  during_probe = [&](const std::string&) {
    std::lock_guard lock(mutex);
    for (const auto& [id, _] : supervisor->mcp_providers.copy()) seen_at_probe.insert(id);
  };
  // Two slow servers run side by side. B's catalog digest comes back in upper case.
  probe_takes = 10s;
  registrations.script("server:" + std::string(kRefreshedServerB),
                       {Reply::json(200, R"({"server":{"catalog_digest":")" + std::string(64, 'E') +
                                             R"(","capability_generation":3}})")});

  refresh(*supervisor, 11s);

  EXPECT_EQ(seen_at_probe, (std::set<std::string>{kRefreshedServerB}));  // the removed one was gone first
  const auto mcp = supervisor->mcp_providers.copy();
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp.begin()->first, kRefreshedServerA);
  const auto keys = registrations.keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "mcp:" + std::string(kRefreshedServerB)), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "mcp:" + std::string(kRefreshedServerA)), 1);
  EXPECT_THAT(categories(), ElementsAre("runtime_error/error", "runtime_error/error"));

  // A generation of 0 is refused as well.
  registrations.script("server:" + std::string(kRefreshedServerA),
                       {Reply::json(200, R"({"server":{"catalog_digest":")" + std::string(64, 'e') +
                                             R"(","capability_generation":0}})")});
  refresh(*supervisor, 11s);
  EXPECT_EQ(supervisor->mcp_providers.copy().count(kRefreshedServerA), 0u);
}

class ProviderRefreshWithoutProbe : public ProviderRefresh {
 protected:
  ProviderRefreshWithoutProbe() { with_probe = false; }
};

TEST_F(ProviderRefreshWithoutProbe, NoMcpServerRegistersWithoutAnMcpRuntime) {
  configure({}, {}, {kRefreshedServerA});
  permissions->screen = false;
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->mcp_providers.lock()->emplace(
      kRefreshedServerA, McpProviderRegistration{"old", std::string(64, 'd'), json::Value::array(), 9});
  refresh(*supervisor);
  EXPECT_THAT(registrations.keys(), IsEmpty());
  EXPECT_TRUE(supervisor->mcp_providers.copy().empty());
  // browser_runtime_unavailable, mcp_provider_refresh_failed
  EXPECT_THAT(categories(), ElementsAre("runtime_error/error", "runtime_error/error"));
}

TEST_F(ProviderRefresh, ARefreshPastItsDeadlineStopsWhereItStands) {
  // Three workers whose registrations fail 7 s each, and a server that is never reached.
  configure({HarnessKind::Codex, HarnessKind::Grok, HarnessKind::Custom}, {"/work/a"}, {kRefreshedServerA});
  for (const char* worker : {"worker-codex", "worker-grok", "worker-custom"}) {
    registrations.script(std::string("worker:") + worker,
                         {Reply::json(503, ""), Reply::json(503, ""), Reply::json(503, "")});
  }
  auto supervisor = make();
  ASSERT_TRUE(supervisor);

  supervisor->schedule_local_provider_refresh(token());
  steps.advance(19s);
  EXPECT_THAT(logged_with_kinds(), ElementsAre("runtime_error/codex", "runtime_error/grok"));
  steps.advance(1s);  // the deadline
  EXPECT_THAT(logged_with_kinds(),
              ElementsAre("runtime_error/codex", "runtime_error/grok", "runtime_error/-"));
  steps.advance(60s);
  EXPECT_EQ(service.requests().size(), 9u);
  for (const auto& request : service.requests()) EXPECT_LE(request.at, SteadyTime(20s));
  EXPECT_EQ(log->recent().size(), 3u);
  EXPECT_TRUE(supervisor->local_providers.copy().empty());
  EXPECT_FALSE(supervisor->provider_refresh_busy.is_set());

  // The next heartbeat's refresh runs; a slow MCP probe is stopped at its deadline and its
  // server is neither registered nor reported.
  probe_takes = 30s;
  supervisor->schedule_local_provider_refresh(token());
  steps.advance(60s);
  EXPECT_EQ(supervisor->local_providers.copy().size(), 3u);
  EXPECT_TRUE(supervisor->file_provider.copy().has_value());
  EXPECT_EQ(probed.size(), 1u);
  const auto keys = registrations.keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "server:" + std::string(kRefreshedServerA)), 0);
  EXPECT_TRUE(supervisor->mcp_providers.copy().empty());
  // browser_runtime_unavailable, then the second deadline.
  EXPECT_EQ(log->recent().size(), 5u);
  EXPECT_FALSE(supervisor->provider_refresh_busy.is_set());
}

}  // namespace
}  // namespace quarn::supervisor::testing
