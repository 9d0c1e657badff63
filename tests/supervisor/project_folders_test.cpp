// The shared project folders: the rule that adds or removes one, the alignment of the workers
// with them, the user's update, the heartbeat's realignment and relaunch with the real worker
// configuration and fake sidecar, and the Antigravity hook relay, in stepped virtual time.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>

#include "background_fixture.h"
#include "service/fake_registrations.h"
#include "sidecar_fixture.h"

namespace quarn::supervisor::testing {
namespace {

using quarn::testing::FakeRegistrations;
using quarn::testing::MemoryCredentialBackend;
using ::testing::ElementsAre;

constexpr const char* kHeartbeatPath = "/api/desktop/devices/heartbeat";
constexpr const char* kProjectsPath = "/api/desktop/projects";
constexpr const char* kWorkersPath = "/api/desktop/workers";
constexpr const char* kProbePath = "/api/harness/worker/probe";
constexpr const char* kOldCodex = "4c3b2a19-0817-4f6e-9d5c-4b3a29180706";

std::string canonical(const std::string& path) { return std::filesystem::canonical(path); }

// ---- The add and remove rule ----

TEST(ProjectConfiguration, AddsRemovesSortsAndBumpsTheRevisionOnlyOnChange) {
  quarn::testing::ScratchDir scratch;
  const std::string a = canonical(scratch.dir("p/a"));
  const std::string ab = canonical(scratch.dir("p/a/b"));
  const std::string a_b = canonical(scratch.dir("p/a-b"));
  const std::string c = canonical(scratch.dir("p/c"));
  const std::string control = canonical(scratch.dir("p/x\x01y"));

  runtime::RuntimeConfiguration base;
  base.local_project_roots = {a, c};
  base.local_project_revision = 7;
  runtime::RuntimeConfiguration unsorted = base;
  unsorted.local_project_roots = {c, a};

  struct Row {
    const char* name;
    runtime::RuntimeConfiguration from;
    std::string folder;
    bool add;
    std::expected<std::vector<std::string>, std::string> roots;
    std::uint64_t revision;
  };
  const std::vector<Row> rows = {
      {"the same folder again", base, a, true, std::vector{a, c}, 7},
      {"again with a trailing slash", base, a + "/", true, std::vector{a, c}, 7},
      {"removing an unknown folder", base, a_b, false, std::vector{a, c}, 7},
      {"removing one", base, c + "/", false, std::vector{a}, 8},
      {"stored out of order", unsorted, a, true, std::vector{a, c}, 8},
      {"components sort before the hyphen", base, a_b, true, std::vector{a, a_b, c}, 8},
      {"nested before the hyphen", base, ab, true, std::vector{a, ab, c}, 8},
      {"the file-system root", base, "/", true, std::unexpected("Choose a project folder"), 0},
      {"a control character", base, control, true, std::unexpected("Choose a project folder"), 0},
      {"a missing folder", base, scratch / "p/gone", true,
       std::unexpected("allowed root is not an existing directory"), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto next = project_configuration(row.from, row.folder, row.add);
    if (!row.roots) {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error(), row.roots.error());
      continue;
    }
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->local_project_roots, *row.roots);
    EXPECT_EQ(next->local_project_revision, row.revision);
  }

  // 32 folders: a 33rd is refused, one of the 32 again changes nothing.
  runtime::RuntimeConfiguration full;
  for (int i = 0; i < 32; ++i) {
    full.local_project_roots.push_back(canonical(scratch.dir("many/" + std::to_string(100 + i))));
  }
  full.local_project_revision = 3;
  EXPECT_EQ(project_configuration(full, a, true),
            std::unexpected(std::string("Too many project folders")));
  EXPECT_EQ(project_configuration(full, full.local_project_roots[5], true), full);

  // The last revisions the service can count.
  runtime::RuntimeConfiguration late = base;
  late.local_project_revision = 9'007'199'254'740'990ULL;
  auto last = project_configuration(late, a_b, true);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->local_project_revision, 9'007'199'254'740'991ULL);
  EXPECT_EQ(project_configuration(*last, c, false),
            std::unexpected(std::string("Project configuration revision exhausted")));
  EXPECT_EQ(project_configuration(*last, c, true), *last) << "no change needs no revision";
}

// ---- Alignment requests ----

class Alignment : public SidecarTest {};

TEST_F(Alignment, IsDueOnlyForAConfirmedRevisionAndSkipsWorkersThatNoLongerStand) {
  const std::string a = scratch.dir("project");  // the workers' root
  const std::string b = scratch.dir("second");
  auto opencode = configured(HarnessKind::Opencode);
  opencode.adapter_protocol.clear();
  opencode.capabilities.stream_events = true;
  auto claude = configured(HarnessKind::ClaudeCode);
  auto codex = configured(HarnessKind::Codex);
  codex.codex_home = scratch / "home/no-codex-home";
  auto grok = configured(HarnessKind::Grok);
  grok.allowed_roots = {b, a};  // in step: the same set
  pair({opencode, claude, codex, grok});
  ASSERT_TRUE(supervisor);
  {
    auto current = supervisor->configuration.lock();
    current->local_project_roots = {b, a};
    current->local_project_revision = 4;
  }

  // Not due until the service confirmed revision 4, and once only.
  EXPECT_EQ(supervisor->alignment_due(), std::make_pair(false, std::uint64_t{4}));
  supervisor->synchronized_revision.store(4);
  EXPECT_EQ(supervisor->alignment_due(), std::make_pair(true, std::uint64_t{4}));
  supervisor->aligned_revision.store(4);
  EXPECT_EQ(supervisor->alignment_due(), std::make_pair(false, std::uint64_t{4}));

  ::chmod(claude.executable_path.c_str(), 0644);  // no longer an approved executable
  auto requests = supervisor->runtime_alignment_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (HarnessConfigurationRequest{
                             .executable_path = opencode.executable_path,
                             .adapter_protocol = "acp",
                             .allowed_roots = {a, b},
                             .confirmed_executable_sha256 = opencode.executable_sha256,
                             .capabilities = opencode.capabilities,
                             .kind = HarnessKind::Opencode,
                         }));
  // The changed executable is logged; the refused Codex home is skipped silently.
  EXPECT_THAT(categories(), ElementsAre("executable_changed/error"));

  // Without any project folder nothing is configured.
  supervisor->configuration.lock()->local_project_roots.clear();
  EXPECT_TRUE(supervisor->runtime_alignment_requests().empty());
}

// ---- A supervisor with the real follow-up work, the fake service and the fake sidecar ----

class ProjectFolders : public BackgroundTest {
 protected:
  FakeRegistrations registrations{service, kDeviceToken};
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  std::shared_ptr<BridgeSupervisor> supervisor;
  std::string project;
  std::string second;
  std::mutex mutex;
  std::vector<std::string> journal;
  std::atomic<bool> projects_fail{false};

  ProjectFolders() {
    project = canonical(scratch.dir("project"));
    second = canonical(scratch.dir("second"));
    (void)scratch.dir("bridge");
    bridge = scratch.link("bridge/quarn-bridge", FAKE_BRIDGE_PATH);
    (void)scratch.file("bridge/scenario", "");
    service.on("POST", kHeartbeatPath,
               Reply::json(200, std::string(R"({"device":{"id":")") + kDeviceId + R"("}})"));
    // The service keeps and echoes what it is sent, unless told to fail.
    service.handle("POST", kProjectsPath, [this](const RecordedRequest& request) {
      return projects_fail ? Reply::json(500, "{}") : Reply::json(200, request.body);
    });
    service.on("POST", kProbePath, Reply::json(200, "{}"));
    work.refresh_providers = [this](BridgeSupervisor&, const SecretBytes&, std::stop_token) {
      note("refresh");
    };
    work.local_claim_pass = [this](BridgeSupervisor&, const std::shared_ptr<ApplicationHandle>&,
                                   const SecretBytes&, std::stop_token) { note("claims"); };
    executors.stop_terminal_sessions = [this](std::string_view root) {
      note("stop " + std::string(root) + " after " + std::to_string(count("POST", kProjectsPath)) +
           " syncs");
    };
  }

  void TearDown() override {
    if (supervisor) {
      supervisor->paused.set();
      (void)supervisor->pause_inner(nullptr);
    }
    std::ifstream in(scratch / "bridge/pids");
    for (pid_t pid; in >> pid;) {
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
    steps.shutdown();
  }

  void note(std::string what) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(what));
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex);
    return journal;
  }

  runtime::WorkerConfiguration worker(HarnessKind kind, std::vector<std::string> roots) const {
    const std::string path =
        scratch.file("home/bin/" + std::string(runtime::to_string(kind)), "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    runtime::WorkerConfiguration w = worker_of(kind, kOldCodex);
    w.executable_path = path;
    w.executable_sha256 = *runtime::executable_sha256(path);
    w.allowed_roots = std::move(roots);
    return w;
  }

  // A paired computer with these workers (and their tokens) and these project folders.
  void pair(std::vector<runtime::WorkerConfiguration> workers, std::vector<std::string> roots,
            std::optional<std::string> id = std::string(kDeviceId)) {
    runtime::RuntimeConfiguration configuration;
    configuration.device_id = std::move(id);
    configuration.folders_unified = true;
    configuration.local_project_roots = std::move(roots);
    configuration.local_project_revision = 1;
    for (const auto& w : workers) {
      configuration.workers[w.kind] = w;
      ASSERT_TRUE(
          credentials->store_worker_token(runtime::to_string(w.kind), SecretBytes::from("qwt_old"))
              .has_value());
    }
    save(configuration);
    ASSERT_TRUE(credentials->store_device_token(token()).has_value());
    supervisor = make();
    ASSERT_TRUE(supervisor);
  }

  std::string state(HarnessKind kind) {
    auto slots = supervisor->workers.lock();
    auto slot = slots->find(kind);
    return slot == slots->end() ? "none" : std::string(slot->second.state);
  }
  std::string runtime_json() const {
    std::ifstream in(config_dir() + "/runtime.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// ---- The heartbeat with its real alignment and relaunch ----

class Realignment : public ProjectFolders {
 protected:
  // A codex worker on the first folder while both are shared; the heartbeat starts.
  void start() {
    pair({worker(HarnessKind::Codex, {project})}, {project, second});
    supervisor->start_device_heartbeat(app, nullptr, "0.3.4", "desktop/1");
    steps.settle();
  }
};

TEST_F(Realignment, AConfirmedRevisionRegistersTheWorkerAgainWithTheSharedFolders) {
  start();
  auto posts = service.requests("POST", kWorkersPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(R"("repositories":[")" + project + R"(",")" + second + R"("])"),
            std::string::npos)
      << posts[0].body;
  EXPECT_NE(posts[0].body.find(std::string(R"("replaces_worker_id":")") + kOldCodex),
            std::string::npos);
  auto stored = supervisor->worker_configuration(HarnessKind::Codex);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->allowed_roots, (std::vector<std::string>{project, second}));
  EXPECT_EQ(stored->worker_id, registrations.workers().back().id);
  EXPECT_EQ(supervisor->aligned_revision.load(), 1u);
  EXPECT_TRUE(supervisor->local_projects_status().runtimes_aligned);
  EXPECT_EQ(state(HarnessKind::Codex), "starting");

  steps.advance(30s);
  EXPECT_EQ(service.requests("POST", kHeartbeatPath).size(), 2u);
  EXPECT_EQ(service.requests("POST", kWorkersPath).size(), 1u);
}

TEST_F(Realignment, AFailedRealignmentIsNotRepeatedForTheSameRevision) {
  registrations.script("workers", {Reply::json(400, "{}")});
  start();
  EXPECT_EQ(service.requests("POST", kWorkersPath).size(), 1u);
  EXPECT_EQ(supervisor->worker_configuration(HarnessKind::Codex)->worker_id, kOldCodex);
  // "local_projects_runtimes_pending", with the worker's kind.
  auto entries = log->recent();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().category, "local_projects_runtimes_pending");
  EXPECT_EQ(entries.back().harness_kind, HarnessKind::Codex);

  steps.advance(60s);
  EXPECT_EQ(service.requests("POST", kHeartbeatPath).size(), 3u);
  EXPECT_EQ(service.requests("POST", kWorkersPath).size(), 1u);
}

TEST_F(ProjectFolders, ANewlyRecordedDeviceRelaunchesTheConfiguredSidecars) {
  pair({worker(HarnessKind::Codex, {project})}, {project}, std::nullopt);
  supervisor->start_device_heartbeat(app, nullptr, "0.3.4", "desktop/1");
  steps.settle();
  EXPECT_EQ(supervisor->device_id(), kDeviceId);
  EXPECT_EQ(state(HarnessKind::Codex), "starting");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(scratch / "bridge/pids"); }));
  EXPECT_TRUE(service.requests("POST", kWorkersPath).empty()) << "a relaunch, not an alignment";
  EXPECT_THAT(notes(), ::testing::UnorderedElementsAre("refresh", "claims"));
}

// ---- The user's update ----

TEST_F(ProjectFolders, AddingAFolderSavesSyncsRegistersAndRealigns) {
  pair({worker(HarnessKind::Codex, {project})}, {project});
  auto status = supervisor->update_local_project(app, second, true);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, (LocalProjectsStatus{{project, second}, true, true}));

  auto saved = store().load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->local_project_roots, (std::vector<std::string>{project, second}));
  EXPECT_EQ(saved->local_project_revision, 2u);
  ASSERT_EQ(count("POST", kProjectsPath), 1u);
  // File, then terminal, then the realigned worker (which registers both once more).
  const std::string new_worker = registrations.workers().back().id;
  EXPECT_EQ(registrations.keys(),
            (std::vector<std::string>{"file/5", "terminal/4", "workers",
                                      std::string("revoke:") + kOldCodex, "worker:" + new_worker,
                                      "file/5", "terminal/4"}));
  EXPECT_EQ(supervisor->file_provider.copy(), registrations.id_of("file/5"));
  EXPECT_EQ(supervisor->terminal_provider.copy(), registrations.id_of("terminal/4"));
  EXPECT_EQ(supervisor->worker_configuration(HarnessKind::Codex)->allowed_roots,
            (std::vector<std::string>{project, second}));
  EXPECT_TRUE(notes().empty()) << "an addition stops no session";
  EXPECT_FALSE(supervisor->configuration_busy.is_set());
  EXPECT_FALSE(supervisor->runtime_operation_busy.is_set());
}

TEST_F(ProjectFolders, RemovingAFolderStopsItsSessionsBeforeTheSync) {
  pair({}, {project, second});
  auto status = supervisor->update_local_project(app, second, false);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->roots, std::vector<std::string>{project});
  EXPECT_THAT(notes(), ElementsAre("stop " + second + " after 0 syncs"));
  EXPECT_EQ(count("POST", kProjectsPath), 1u);

  // Without any worker even the last folder may go.
  auto empty = supervisor->update_local_project(app, project, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->roots.empty());
}

TEST_F(ProjectFolders, RefusalsChangeNothing) {
  pair({worker(HarnessKind::Codex, {project})}, {project});
  const std::string before = runtime_json();
  auto refused = [&](const std::string& folder, bool add) {
    auto result = supervisor->update_local_project(app, folder, add);
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : result.error();
  };

  EXPECT_EQ(refused(project, false),
            "A connected tool needs at least one project folder. Add another folder before "
            "removing this one.");
  {
    FlagLease busy = supervisor->configuration_busy.try_take();
    EXPECT_EQ(refused(second, true), "Another local runtime configuration is already in progress");
  }
  {
    FlagLease busy = supervisor->runtime_operation_busy.try_take();
    EXPECT_EQ(refused(second, true), "Another runtime operation is in progress");
    EXPECT_FALSE(supervisor->configuration_busy.is_set()) << "the first flag is given back";
  }
  EXPECT_EQ(refused("/", true), "Choose a project folder");
  ASSERT_TRUE(credentials->delete_device_token());
  EXPECT_EQ(refused(second, true), "Pair this computer before choosing projects");

  EXPECT_EQ(runtime_json(), before);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(supervisor->configuration_busy.is_set());
  EXPECT_FALSE(supervisor->runtime_operation_busy.is_set());
}

TEST_F(ProjectFolders, AFailedSyncKeepsTheFolderAndRegistersNothing) {
  pair({worker(HarnessKind::Codex, {project})}, {project});
  projects_fail = true;
  auto status = supervisor->update_local_project(app, second, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (LocalProjectsStatus{{project, second}, false, false}));
  EXPECT_EQ(store().load()->local_project_revision, 2u);
  EXPECT_TRUE(registrations.keys().empty());
  // "local_projects_sync_pending" is not on the log's allow-list.
  EXPECT_THAT(categories(), ElementsAre("runtime_error/error"));
}

TEST_F(ProjectFolders, ARepairDuringTheProviderRegistrationsKeepsNeitherId) {
  pair({worker(HarnessKind::Codex, {project})}, {project});
  registrations.on_request("file/5", [this] { supervisor->generation.fetch_add(1); });
  auto status = supervisor->update_local_project(app, second, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(registrations.keys(), (std::vector<std::string>{"file/5", "terminal/4"}));
  EXPECT_FALSE(supervisor->file_provider.copy());
  EXPECT_FALSE(supervisor->terminal_provider.copy());
  EXPECT_TRUE(service.requests("POST", kWorkersPath).empty()) << "no realignment either";
}

// ---- The Antigravity hook relay ----

AntigravityProbe probe(std::string session, std::string fingerprint) {
  return AntigravityProbe{session, std::move(fingerprint),
                          json::Value({{"session", std::move(session)}})};
}

class Relay : public ProjectFolders {
 protected:
  void start(std::string_view protocol = "antigravity_hooks") {
    auto antigravity = worker(HarnessKind::Antigravity, {project});
    antigravity.adapter_protocol = std::string(protocol);
    pair({antigravity}, {project});
    supervisor->start_antigravity_hook_relay();
    steps.settle();
  }
  std::vector<RecordedRequest> posts() const { return service.requests("POST", kProbePath); }
};

TEST_F(Relay, AnUnchangedProbeIsPostedOnceWithTheWorkerToken) {
  harness->set_probes({probe("s1", "f1")});
  start();
  steps.advance(20s);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer qwt_old");
  EXPECT_EQ(sent[0].body, R"({"session":"s1"})");
  EXPECT_EQ(sent[0].at, SteadyTime(2s));

  harness->set_probes({probe("s1", "f2")});  // changed content
  steps.advance(2s);
  EXPECT_EQ(posts().size(), 2u);
  supervisor->generation.fetch_add(1);  // a re-pair
  steps.advance(2s);
  EXPECT_EQ(posts().size(), 3u);
  supervisor->paused.set();
  supervisor->generation.fetch_add(1);
  steps.advance(10s);
  EXPECT_EQ(posts().size(), 3u);
  EXPECT_TRUE(log->recent().empty()) << "the relay logs nothing";
}

TEST_F(Relay, ARejectedProbeIsPostedAgainTwoSecondsLater) {
  service.queue("POST", kProbePath, Reply::json(400, "{}"));
  harness->set_probes({probe("s1", "f1")});
  start();
  steps.advance(10s);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at - sent[0].at, 2s);
}

TEST_F(Relay, ASidecarWorkerIsNotRelayed) {
  harness->set_probes({probe("s1", "f1")});
  start("antigravity_sidecar");
  const std::size_t tasks = steps.spawned();
  steps.advance(10s);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(steps.spawned(), tasks) << "a tick with nothing to carry starts no cycle";
}

TEST_F(Relay, TheAcceptedProbeAfterTheFiveHundredTwelfthEmptiesTheRecord) {
  std::vector<AntigravityProbe> many;
  for (int i = 0; i < 513; ++i) many.push_back(probe("s" + std::to_string(i), "f"));
  harness->set_probes(many);
  start();
  steps.advance(2s);
  ASSERT_EQ(posts().size(), 513u);
  // Only "s512" was kept, so the other 512 go again (and the 512th of them empties it once
  // more, which lets "s512" go too).
  steps.advance(2s);
  EXPECT_EQ(posts().size(), 513u + 513u);
}

}  // namespace
}  // namespace quarn::supervisor::testing
