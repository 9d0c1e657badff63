#include <gmock/gmock.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "background_fixture.h"
#include "open_counter.h"
#include "service/fake_registrations.h"

namespace quarn::supervisor::testing {
namespace supervisor_heartbeat_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kHeartbeatPath = "/api/desktop/devices/heartbeat";
constexpr const char* kProjectsPath = "/api/desktop/projects";
constexpr const char* kDeviceAccount = "desktop-device-token";

std::string readback_path(const std::string& id) { return "/api/desktop/devices/" + id; }

std::string heartbeat_reply(const std::string& id) {
  return R"({"device":{"id":")" + id + R"(","name":"ignored"},"extra":true})";
}

// Names the computer as scripted, one answer per lookup.
class ScriptedNames final : public trust::DeviceNameSource {
 public:
  std::mutex mutex;
  std::vector<std::vector<std::string>> answers;
  std::vector<std::string> candidates() override {
    std::lock_guard lock(mutex);
    if (answers.empty()) return {};
    auto next = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return next;
  }
};

class Heartbeat : public BackgroundTest {
 protected:
  // What the follow-up work and the approval pass were asked to do, in order.
  std::mutex mutex;
  std::vector<std::string> journal;
  std::optional<std::pair<bool, std::uint64_t>> alignment;  // answered once, then not due
  std::vector<AlignmentRequest> alignment_requests;
  std::shared_ptr<ScriptedNames> names = std::make_shared<ScriptedNames>();
  // The service's answer to a project sync; by default it keeps what it is sent and echoes it.
  quarn::testing::Handler projects = [](const RecordedRequest& request) {
    return Reply::json(200, request.body);
  };

  Heartbeat() {
    service.on("POST", kHeartbeatPath, Reply::json(200, heartbeat_reply(kDeviceId)));
    service.handle("POST", kProjectsPath,
                   [this](const RecordedRequest& request) { return projects(request); });
    work.refresh_providers = [this](BridgeSupervisor&, const SecretBytes&, std::stop_token) {
      note("refresh");
    };
    work.local_claim_pass = [this](BridgeSupervisor&, const std::shared_ptr<ApplicationHandle>&,
                                   const SecretBytes&, std::stop_token) { note("claims"); };
    work.launch_configured_kinds =
        [this](BridgeSupervisor&, const std::shared_ptr<ApplicationHandle>&) { note("launch"); };
    work.alignment_due = [this](BridgeSupervisor&) {
      std::lock_guard lock(mutex);
      return std::exchange(alignment, std::nullopt).value_or(std::make_pair(false, 0));
    };
    work.alignment_requests = [this](BridgeSupervisor&, const std::shared_ptr<ApplicationHandle>&) {
      std::lock_guard lock(mutex);
      journal.push_back("align");
      return alignment_requests;
    };
    work.approval_pass = [this](BridgeSupervisor&, const std::shared_ptr<ApplicationHandle>&,
                                const std::shared_ptr<trust::PresenceKeyStore>&, std::string device,
                                SecretBytes device_token, std::stop_token) {
      EXPECT_EQ(device_token.view(), kDeviceToken);
      note("approval " + device);
    };
    executors.terminate_all_background = [this] { note("terminate terminals"); };
  }

  void adjust(SupervisorServices& services) override {
    BackgroundTest::adjust(services);
    services.device_names = names;
  }

  void note(std::string what) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(what));
  }
  std::vector<std::string> take_journal() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out = std::move(journal);
    std::sort(out.begin(), out.end());  // the scheduled tasks run concurrently
    journal.clear();
    return out;
  }

  void pair(const std::optional<std::string>& id = std::string(kDeviceId), bool with_token = true,
            std::vector<std::string> roots = {}) {
    runtime::RuntimeConfiguration configuration;
    configuration.device_id = id;
    configuration.local_project_roots = std::move(roots);
    configuration.local_project_revision = configuration.local_project_roots.empty() ? 0 : 1;
    save(configuration);
    if (with_token) {
      ASSERT_TRUE(credentials->store_device_token(token()).has_value());
    }
  }

  std::shared_ptr<BridgeSupervisor> start() {
    auto supervisor = make();
    if (supervisor) {
      supervisor->start_device_heartbeat(nullptr, nullptr, "0.3.4", "desktop/1");
      steps.settle();
    }
    return supervisor;
  }
};

TEST_F(Heartbeat, FirstAtOnceThenThirtySecondsAfterEachIterationEnds) {
  pair();
  names->answers = {{"", "Build\tBox"}, {"Studio"}};
  // The first iteration aligns the runtimes, which takes 5 s of its time.
  alignment = std::make_pair(true, 0);
  alignment_requests = {{HarnessKind::Codex, [this]() -> std::expected<void, std::string> {
                           steps.sleep_for(5s);
                           return {};
                         }}};
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  steps.advance(70s);

  auto beats = service.requests("POST", kHeartbeatPath);
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0].at, SteadyTime{});
  EXPECT_EQ(beats[1].at - beats[0].at, 35s);
  EXPECT_EQ(beats[2].at - beats[1].at, 30s);
  for (const auto& beat : beats) {
    EXPECT_EQ(beat.header("authorization"), std::string("Bearer ") + kDeviceToken);
  }
  // The name is looked up in every iteration.
  EXPECT_EQ(beats[0].body,
            R"({"app_version":"0.3.4","protocol_version":"desktop/1","device_name":"Build Box"})");
  EXPECT_EQ(beats[1].body,
            R"({"app_version":"0.3.4","protocol_version":"desktop/1","device_name":"Studio"})");

  const std::vector<std::string> each = {"approval " + std::string(kDeviceId), "claims", "refresh"};
  auto journal = take_journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "align"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "refresh"), 3);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "claims"), 3);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), each[0]), 3);
  EXPECT_EQ(supervisor->aligned_revision.load(), 0u);
  EXPECT_TRUE(supervisor->development_poll_running.is_set());
  // Revision 0 was confirmed once; the roots are not sent again while it stands.
  EXPECT_EQ(count("POST", kProjectsPath), 1u);
  EXPECT_EQ(supervisor->synchronized_revision.load(), 0u);
  EXPECT_THAT(categories(), IsEmpty());
}

TEST_F(Heartbeat, AnUnpairedComputerSendsNothingAndLogsNothing) {
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  steps.advance(95s);
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_THAT(categories(), IsEmpty());
  EXPECT_THAT(take_journal(), IsEmpty());
}

TEST_F(Heartbeat, ACredentialProblemIsLoggedOncePerOccurrence) {
  pair(std::string(kDeviceId), /*with_token=*/false);
  backend->fail(quarn::testing::MemoryCredentialBackend::Op::Read, kDeviceAccount);
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  steps.advance(60s);  // three iterations
  EXPECT_THAT(categories(), ElementsAre("device_credential_unavailable/error"));

  backend->clear_failures();
  credentials->reset_access_cache();
  steps.advance(60s);  // the store answers again: no token although a device id exists
  EXPECT_THAT(categories(), ElementsAre("device_credential_unavailable/error",
                                        "device_credential_missing/error"));
  EXPECT_THAT(service.requests(), IsEmpty());

  ASSERT_TRUE(credentials->store_device_token(token()).has_value());
  steps.advance(30s);
  EXPECT_EQ(count("POST", kHeartbeatPath), 1u);
  ASSERT_TRUE(credentials->delete_device_token().has_value());
  steps.advance(90s);
  // The recovery is quiet; the same problem coming back is logged again, once.
  EXPECT_THAT(categories(),
              ElementsAre("device_credential_unavailable/error", "device_credential_missing/error",
                          "device_credential_missing/error"));
  EXPECT_EQ(count("POST", kHeartbeatPath), 1u);
}

struct Rejection {
  const char* name;
  int status;
  std::string readback;
  bool revoked;
  friend void PrintTo(const Rejection& rejection, std::ostream* out) { *out << rejection.name; }
};

std::string readback_of(const std::string& id, const std::string& confirmation) {
  return R"({"device":{"id":")" + id + "\"}" + confirmation + "}";
}

class Revocation : public Heartbeat, public ::testing::WithParamInterface<Rejection> {};

TEST_P(Revocation, ARejectedTokenClearsTheDeviceOnlyWhenItsRevocationIsConfirmed) {
  const Rejection& rejection = GetParam();
  service.on("POST", kHeartbeatPath, Reply::json(401, "{}"));
  service.on(
      "GET", readback_path(kDeviceId),
      rejection.status == 0 ? Reply::dropped() : Reply::json(rejection.status, rejection.readback));
  pair();
  auto supervisor = start();
  ASSERT_TRUE(supervisor);

  auto readbacks = service.requests("GET", readback_path(kDeviceId));
  ASSERT_EQ(readbacks.size(), 1u);
  EXPECT_EQ(readbacks[0].header("authorization"), std::string("Bearer ") + kDeviceToken);
  if (rejection.revoked) {
    // Terminal sessions end before the device is cleared; nothing else runs.
    EXPECT_THAT(take_journal(), ElementsAre("terminate terminals"));
    EXPECT_THAT(categories(), ElementsAre("device_revoked/error"));
    EXPECT_FALSE(supervisor->device_id().has_value());
    EXPECT_FALSE(credentials->has_device_token().value_or(true));
  } else {
    EXPECT_THAT(take_journal(), IsEmpty());  // and no approval pass after a 401
    // "device_credential_rejected_unverified" is not on the log's allow-list.
    EXPECT_THAT(categories(), ElementsAre("runtime_error/error"));
    EXPECT_EQ(supervisor->device_id(), kDeviceId);
    EXPECT_TRUE(credentials->has_device_token().value_or(false));
    steps.advance(30s);  // the next heartbeat asks again
    EXPECT_EQ(count("GET", readback_path(kDeviceId)), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readbacks, Revocation,
    ::testing::Values(
        Rejection{"confirmed", 200, readback_of(kDeviceId, R"(,"revocationConfirmed":true)"), true},
        Rejection{"another_device", 200,
                  readback_of(kOtherDeviceId, R"(,"revocationConfirmed":true)"), false},
        Rejection{"not_confirmed", 200, readback_of(kDeviceId, R"(,"revocationConfirmed":false)"),
                  false},
        Rejection{"confirmation_missing", 200, readback_of(kDeviceId, ""), false},
        Rejection{"confirmation_null", 200,
                  readback_of(kDeviceId, R"(,"revocationConfirmed":null)"), false},
        Rejection{"confirmation_text", 200,
                  readback_of(kDeviceId, R"(,"revocationConfirmed":"true")"), false},
        Rejection{"server_error", 500, readback_of(kDeviceId, R"(,"revocationConfirmed":true)"),
                  false},
        Rejection{"dropped", 0, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Heartbeat, ARejectionCutOffAfterItsStatusIsStillARejection) {
  Reply rejected = Reply::dropped();
  rejected.status = 401;
  service.on("POST", kHeartbeatPath, rejected);
  service.on("GET", readback_path(kDeviceId),
             Reply::json(200, readback_of(kDeviceId, R"(,"revocationConfirmed":true)")));
  pair();
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(count("GET", readback_path(kDeviceId)), 1u);
  EXPECT_THAT(take_journal(), ElementsAre("terminate terminals"));  // no approval pass
  EXPECT_FALSE(supervisor->device_id().has_value());
}

TEST_F(Heartbeat, ARejectedTokenWithoutADeviceIdIsNotReadBack) {
  pair(std::nullopt);
  service.on("POST", kHeartbeatPath, Reply::json(401, "{}"));
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(count("POST", kHeartbeatPath), 1u);
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_THAT(categories(), ElementsAre("runtime_error/error"));
  EXPECT_THAT(take_journal(), IsEmpty());
}

TEST_F(Heartbeat, AFailedHeartbeatStillRunsTheApprovalPassButNothingElse) {
  pair(std::string(kDeviceId), true, {"/work/a"});
  service.queue("POST", kHeartbeatPath, Reply::json(500, heartbeat_reply(kDeviceId)));
  service.queue("POST", kHeartbeatPath, Reply::dropped());
  service.queue("POST", kHeartbeatPath, Reply::json(200, R"({"device":{}})"));
  service.queue("POST", kHeartbeatPath, Reply::json(200, heartbeat_reply("not-a-uuid")));
  service.queue("POST", kHeartbeatPath, Reply::json(200, heartbeat_reply(kOtherDeviceId)));
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  steps.advance(90s);

  EXPECT_EQ(count("POST", kHeartbeatPath), 4u);
  // No name could be read: the fallback.
  EXPECT_THAT(service.requests("POST", kHeartbeatPath)[0].body,
              ::testing::HasSubstr(R"("device_name":"Linux computer")"));
  EXPECT_EQ(count("POST", kProjectsPath), 0u);  // no sync and no scheduling either
  const std::string approval = "approval " + std::string(kDeviceId);
  EXPECT_THAT(take_journal(), ElementsAre(approval, approval, approval, approval));
  EXPECT_THAT(categories(),
              ElementsAre("device_heartbeat_failed/error", "device_heartbeat_failed/error",
                          "device_heartbeat_failed/error", "device_heartbeat_failed/error"));
  EXPECT_FALSE(supervisor->development_poll_running.is_set());

  // A reply naming another device: the local device is cleared and nothing else runs.
  steps.advance(30s);
  EXPECT_FALSE(supervisor->device_id().has_value());
  EXPECT_THAT(take_journal(), IsEmpty());
  const auto logged = categories();
  EXPECT_THAT(std::vector<std::string>(logged.end() - 2, logged.end()),
              ElementsAre("device_identity_mismatch/error", "device_heartbeat_failed/error"));
}

struct Readback {
  const char* name;
  int status;
  std::string body;  // the echo of what was sent when empty
  bool committed;
  friend void PrintTo(const Readback& readback, std::ostream* out) { *out << readback.name; }
};

class ProjectSync : public Heartbeat, public ::testing::WithParamInterface<Readback> {};

TEST_P(ProjectSync, RecordsTheRevisionOnlyWhenTheServiceHoldsExactlyWhatWasSent) {
  const Readback& readback = GetParam();
  if (!readback.body.empty()) {
    service.on("POST", kProjectsPath, Reply::json(readback.status, readback.body));
  }
  pair(std::string(kDeviceId), true, {"/work/a", "/work/b/c", "/work/b-c"});
  alignment = std::make_pair(true, 1);
  auto supervisor = start();
  ASSERT_TRUE(supervisor);

  auto syncs = service.requests("POST", kProjectsPath);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].header("authorization"), std::string("Bearer ") + kDeviceToken);
  EXPECT_EQ(syncs[0].body, R"({"roots":["/work/a","/work/b/c","/work/b-c"],"revision":1})");
  auto journal = take_journal();
  // The periodic work is scheduled either way; the alignment only after a confirmed sync.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "refresh"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "claims"), 1);
  EXPECT_TRUE(supervisor->development_poll_running.is_set());
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "align"), readback.committed ? 1 : 0);
  if (readback.committed) {
    EXPECT_EQ(supervisor->synchronized_revision.load(), 1u);
    EXPECT_THAT(categories(), IsEmpty());
    steps.advance(30s);  // nothing to send while the revision stands
    EXPECT_EQ(count("POST", kProjectsPath), 1u);
  } else {
    EXPECT_EQ(supervisor->synchronized_revision.load(), kNoRevision);
    // "local_projects_sync_pending" is not on the log's allow-list.
    EXPECT_THAT(categories(), ElementsAre("runtime_error/error"));
    steps.advance(30s);  // and the next heartbeat tries again
    EXPECT_EQ(count("POST", kProjectsPath), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readbacks, ProjectSync,
    ::testing::Values(
        Readback{"echo", 200, "", true},
        Readback{"reordered", 200,
                 R"({"roots":["/work/b-c","/work/a/","/work/b/c"],"revision":1,"extra":[]})", true},
        Readback{"one_fewer", 200, R"({"roots":["/work/a","/work/b/c"],"revision":1})", false},
        Readback{"other_folder", 200,
                 R"({"roots":["/work/a","/work/b/c","/work/bc"],"revision":1})", false},
        Readback{"other_revision", 200,
                 R"({"roots":["/work/a","/work/b/c","/work/b-c"],"revision":2})", false},
        Readback{"revision_text", 200,
                 R"({"roots":["/work/a","/work/b/c","/work/b-c"],"revision":"1"})", false},
        Readback{"rejected", 409, "{}", false}, Readback{"unreadable", 200, "[]", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Heartbeat, AGenerationChangeDuringTheSyncBlocksItsCommit) {
  std::shared_ptr<BridgeSupervisor> supervisor;
  projects = [&](const RecordedRequest& request) {
    supervisor->generation.fetch_add(1);  // unpaired and paired again meanwhile
    return Reply::json(200, request.body);
  };
  pair(std::string(kDeviceId), true, {"/work/a"});
  alignment = std::make_pair(true, 1);
  supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->start_device_heartbeat(nullptr, nullptr, "0.3.4", "desktop/1");
  steps.settle();
  EXPECT_EQ(count("POST", kProjectsPath), 1u);
  EXPECT_EQ(supervisor->synchronized_revision.load(), kNoRevision);
  EXPECT_THAT(categories(), ElementsAre("runtime_error/error"));
  auto journal = take_journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "align"), 0);
}

TEST_F(Heartbeat, AFolderChangeDuringTheSyncBlocksItsCommit) {
  std::shared_ptr<BridgeSupervisor> supervisor;
  projects = [&](const RecordedRequest& request) {
    auto current = supervisor->configuration.lock();
    current->local_project_roots.push_back("/work/z");
    current->local_project_revision = 2;
    return Reply::json(200, request.body);
  };
  pair(std::string(kDeviceId), true, {"/work/a"});
  supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->start_device_heartbeat(nullptr, nullptr, "0.3.4", "desktop/1");
  steps.settle();
  EXPECT_EQ(supervisor->synchronized_revision.load(), kNoRevision);
  EXPECT_THAT(categories(), ElementsAre("runtime_error/error"));
}

TEST_F(Heartbeat, ANewlyRecordedDeviceRelaunchesTheSidecarsUnlessAnotherOperationRuns) {
  pair(std::nullopt);  // a token whose id was never recorded
  alignment = std::make_pair(true, 0);
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(supervisor->device_id(), kDeviceId);
  auto journal = take_journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "launch"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "align"), 0);  // a relaunch replaces it
  EXPECT_FALSE(supervisor->runtime_operation_busy.is_set());
  EXPECT_THAT(categories(), ElementsAre("device_identity_upgraded/info"));

  // Recorded again on another computer's heartbeat: the relaunch waits for nobody.
  supervisor->configuration.lock()->device_id.reset();
  FlagLease operation = supervisor->runtime_operation_busy.try_take();
  ASSERT_TRUE(operation);
  steps.advance(30s);
  journal = take_journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "launch"), 0);
  // "runtime_launch_deferred" is not on the log's allow-list.
  EXPECT_EQ(categories().back(), "runtime_error/info");
}

// The supervisor's own provider refresh and browser claim after each heartbeat: the isolated
// browser's fingerprint is taken once for as long as the file stays as it is.
class HeartbeatWithBrowser : public Heartbeat {
 protected:
  quarn::testing::FakeRegistrations registrations{service, kDeviceToken};
  std::atomic<int> browser_claims = 0;

  HeartbeatWithBrowser() {
    work.refresh_providers = nullptr;
    work.local_claim_pass = nullptr;
    service.on("POST", kClaimPath, Reply::json(200, R"({"outcome":"none"})"));
  }
  void adjust(SupervisorServices& services) override {
    Heartbeat::adjust(services);
    services.local_executors.browser = [this](const BrowserClaim&) {
      ++browser_claims;
      return ClaimOutcome::nothing_claimed();
    };
  }
};

TEST_F(HeartbeatWithBrowser, TwoHeartbeatsWithAnUnchangedBrowserReadItOnce) {
  const std::string browser = scratch.file("browsers/chrome", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(browser.c_str(), 0755), 0);
  browsers.fixed = {browser};
  quarn::testing::wait_past_last_change(browser);
  quarn::testing::OpenCounter reads(scratch / "browsers");
  pair();

  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  steps.advance(35s);
  steps.settle();

  EXPECT_EQ(count("POST", kHeartbeatPath), 2u);
  // Both refreshes registered the browser and the claim passes checked it before claiming.
  const auto keys = registrations.keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "browser/2"), 2);
  ASSERT_TRUE(supervisor->browser_provider.copy());
  EXPECT_GE(count("POST", kClaimPath), 1u);
  EXPECT_EQ(reads.opens("chrome"), 1u);

  // A new version of the browser is read again at the next heartbeat (by the refresh, and
  // maybe by the claim pass beside it).
  std::ofstream(browser, std::ios::binary | std::ios::app) << "# updated\n";
  steps.advance(30s);
  steps.settle();
  EXPECT_GE(reads.opens("chrome"), 2u);
}

TEST_F(Heartbeat, WhilePausedOnlyThePeriodicWorkIsScheduled) {
  pair(std::nullopt, true, {"/work/a"});
  alignment = std::make_pair(true, 1);
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  supervisor->paused.set();
  supervisor->start_device_heartbeat(nullptr, nullptr, "0.3.4", "desktop/1");
  steps.settle();
  EXPECT_THAT(take_journal(), ElementsAre("claims", "refresh"));  // no launch, no approval
  EXPECT_TRUE(supervisor->development_poll_running.is_set());

  steps.advance(30s);  // the revision is confirmed now, but the alignment waits for a resume
  EXPECT_EQ(supervisor->synchronized_revision.load(), 1u);
  EXPECT_THAT(take_journal(), ElementsAre("claims", "refresh"));
  EXPECT_EQ(supervisor->aligned_revision.load(), kNoRevision);
}

TEST_F(Heartbeat, AFailedAlignmentRequestIsLoggedAndTheOthersStillRun) {
  pair(std::string(kDeviceId), true, {"/work/a"});
  alignment = std::make_pair(true, 1);
  alignment_requests = {
      {HarnessKind::Codex, []() -> std::expected<void, std::string> { return {}; }},
      {HarnessKind::Grok,
       []() -> std::expected<void, std::string> { return std::unexpected("no"); }},
      {HarnessKind::Custom, [this]() -> std::expected<void, std::string> {
         note("custom configured");
         return {};
       }}};
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(supervisor->aligned_revision.load(), 1u);
  EXPECT_EQ(log->recent().size(), 1u);
  EXPECT_EQ(log->recent()[0].harness_kind, HarnessKind::Grok);
  EXPECT_EQ(log->recent()[0].category, "local_projects_runtimes_pending");
  auto journal = take_journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "custom configured"), 1);
  EXPECT_FALSE(supervisor->configuration_busy.is_set());
  EXPECT_FALSE(supervisor->runtime_operation_busy.is_set());

  // Skipped quietly while a harness configuration holds its flag.
  alignment = std::make_pair(true, 2);
  FlagLease configuring = supervisor->configuration_busy.try_take();
  steps.advance(30s);
  EXPECT_EQ(supervisor->aligned_revision.load(), 1u);
  EXPECT_TRUE(supervisor->configuration_busy.is_set());
}

TEST_F(Heartbeat, NothingIsSentWhileAnInterruptedClearKeepsFailing) {
  runtime::RuntimeConfiguration configuration;
  configuration.cleanup_pending = true;
  save(configuration);
  ASSERT_TRUE(credentials->store_device_token(token()).has_value());
  backend->fail(quarn::testing::MemoryCredentialBackend::Op::Delete, kDeviceAccount);
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  steps.advance(60s);
  EXPECT_THAT(service.requests(), IsEmpty());
  // "device_cleanup_failed" is stored under the fallback name, once per attempt.
  EXPECT_THAT(categories(),
              ElementsAre("runtime_error/error", "runtime_error/error", "runtime_error/error"));

  backend->clear_failures();
  credentials->reset_access_cache();
  steps.advance(30s);
  EXPECT_FALSE(supervisor->cleanup_pending());
  EXPECT_EQ(categories().back(), "device_revoked/error");
  EXPECT_THAT(service.requests(), IsEmpty());  // cleared: nothing left to report
}

}  // namespace supervisor_heartbeat_test
}  // namespace quarn::supervisor::testing
