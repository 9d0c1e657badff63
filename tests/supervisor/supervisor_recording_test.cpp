#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../runtime/durable_file_support.h"
#include "service/fake_recording_service.h"
#include "scratch_dir.h"
#include "supervisor_fixture.h"

namespace quarn::supervisor::testing {
namespace supervisor_recording_test {

using quarn::testing::read_text;

using quarn::testing::FakeRecordingService;
using quarn::testing::Reply;
using recording::RecordingPrincipal;
using recording::VerifiedRecordingAccountBinding;
using recording::VerifiedRecordingBinding;

constexpr char kOwner[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOtherOwner[] = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
constexpr char kWorkspace[] = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
constexpr char kTenant[] = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr char kDevice[] = "886313e1-3b8a-4372-9b90-0c9aee199e5d";
constexpr char kLease[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kCookie[] = "session=abc";
constexpr char kToken[] = "qdt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

std::string production() { return std::string(service_origin(Channel::Production)); }

VerifiedRecordingBinding workspace_binding(std::string owner = kOwner,
                                           std::optional<std::string> device = std::nullopt) {
  return VerifiedRecordingBinding{std::move(owner),
                                  production(),
                                  kWorkspace,
                                  recording::RecordingTenantKind::Organization,
                                  kTenant,
                                  std::move(device),
                                  "2024-05-01T10:00:00Z"};
}

VerifiedRecordingAccountBinding account_binding(std::string owner = kOwner) {
  return VerifiedRecordingAccountBinding{std::move(owner), production(), "2024-05-01T10:00:00Z"};
}

class RecordingAuthorizationTest : public SupervisorTest {
 protected:
  std::shared_ptr<DurableFileSystem> binding_fs;
  std::optional<HttpClient::Options> http;

  void adjust(SupervisorServices& services) override {
    services.binding_file_system = binding_fs;
    if (http) services.http = *http;
  }

  std::string bind_workspace(BridgeSupervisor& s,
                             VerifiedRecordingBinding binding = workspace_binding()) {
    auto bootstrap = s.begin_recording_bootstrap(production()).value();
    auto commit = s.commit_recording_bootstrap(bootstrap, std::move(binding));
    EXPECT_TRUE(commit.has_value()) << commit.error();
    return commit ? commit->binding_id : std::string();
  }
  std::string bind_account(BridgeSupervisor& s, std::string owner = kOwner, bool capture = true) {
    auto bootstrap = s.begin_recording_bootstrap(production()).value();
    auto id =
        s.commit_recording_account_bootstrap(bootstrap, account_binding(std::move(owner)), capture);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }
  std::string binding_file() const {
    return config_dir() + "/recording-binding/verified-binding.json";
  }
};

TEST_F(RecordingAuthorizationTest, BootstrapsGoStale) {
  auto s = make();
  // Of two overlapping binds only the later commits.
  auto first = s->begin_recording_bootstrap(production()).value();
  auto second = s->begin_recording_bootstrap(production()).value();
  EXPECT_EQ(s->commit_recording_bootstrap(first, workspace_binding()).error(),
            "recording_binding_stale");
  EXPECT_TRUE(s->commit_recording_bootstrap(second, workspace_binding()).has_value());

  // A revocation between begin and commit.
  auto revoked = s->begin_recording_bootstrap(production()).value();
  ASSERT_TRUE(s->revoke_recording_web_bindings());
  EXPECT_EQ(s->commit_recording_account_bootstrap(revoked, account_binding(), true).error(),
            "recording_binding_stale");

  // Another origin neither begins nor moves the counter.
  const std::uint64_t counter = s->recording.lock()->bootstrap_counter;
  EXPECT_EQ(s->begin_recording_bootstrap(service_origin(Channel::Staging)).error(),
            "Recording authorization is unavailable");
  EXPECT_EQ(s->recording.lock()->bootstrap_counter, counter);

  // A device-bound binding is stale after the device changed under it; one without a device
  // commits all the same.
  s->configuration.lock()->device_id = kDevice;
  ASSERT_TRUE(credentials->store_device_token(SecretBytes::from(kToken)));
  struct Case {
    const char* name;
    std::function<void()> between;
    bool device_bound;
    bool commits;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true, true},
      {"re-paired", [&] { s->generation.fetch_add(1); }, true, false},
      {"device token deleted", [&] { ASSERT_TRUE(credentials->delete_device_token()); }, true,
       false},
      {"re-paired, no device in the binding", [&] { s->generation.fetch_add(1); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(credentials->store_device_token(SecretBytes::from(kToken)));
    auto bootstrap = s->begin_recording_bootstrap(production()).value();
    EXPECT_EQ(bootstrap.device_id, kDevice);
    c.between();
    auto commit = s->commit_recording_bootstrap(
        bootstrap, workspace_binding(kOwner, c.device_bound ? std::optional<std::string>(kDevice)
                                                            : std::nullopt));
    EXPECT_EQ(commit.has_value(), c.commits);
    if (!c.commits) {
      EXPECT_EQ(commit.error(), "recording_binding_stale");
    }
  }
}

TEST_F(RecordingAuthorizationTest, CommitsOfOneKindKeepOrDropTheOther) {
  auto s = make();
  const std::string old_workspace = bind_workspace(*s);
  const std::string same_user_account = bind_account(*s);
  // The account commit kept the same user's workspace binding under its id.
  EXPECT_TRUE(s->authorize_recording_local(old_workspace).has_value());

  const std::string new_workspace = bind_workspace(*s);
  EXPECT_EQ(s->authorize_recording_local(old_workspace).error(), "Recording binding is not ready");
  EXPECT_TRUE(s->authorize_recording_local(new_workspace).has_value());
  EXPECT_EQ(s->authorize_recording_account_for(same_user_account, false),
            (RecordingPrincipal{kOwner, production()}));

  // Another user's commit drops the other kind.
  bind_workspace(*s, workspace_binding(kOtherOwner));
  EXPECT_EQ(s->authorize_recording_account_for(same_user_account, false).error(),
            "Recording binding is not ready");
  const std::string other_account = bind_account(*s, kOtherOwner);
  bind_account(*s, kOwner);
  EXPECT_EQ(s->authorize_recording_account_for(other_account, false).error(),
            "Recording binding is not ready");
}

TEST_F(RecordingAuthorizationTest, TheSavedBindingAndARestart) {
  auto s = make();
  s->configuration.lock()->device_id = kDevice;
  ASSERT_TRUE(credentials->store_device_token(SecretBytes::from(kToken)));
  bind_workspace(*s, workspace_binding(kOwner, kDevice));
  s.reset();
  EXPECT_EQ(read_text(binding_file()),
            std::string(R"({"owner_user_id":")") + kOwner + R"(","backend_origin":")" +
                production() + R"(","workspace_id":")" + kWorkspace +
                R"(","tenant_kind":"organization","tenant_id":")" + kTenant + R"(","device_id":")" +
                kDevice + R"(","verified_at":"2024-05-01T10:00:00Z"})");
  auto rebuilt = make();
  EXPECT_EQ(rebuilt->recording.lock()->verified, workspace_binding(kOwner, kDevice));
  EXPECT_FALSE(rebuilt->recording.lock()->web_binding.has_value());
}

TEST_F(RecordingAuthorizationTest, StoreFaults) {
  using namespace quarn::durable_test;
  bool failing = false;
  binding_fs = std::make_shared<ScriptedFileSystem>(
      DurableFileSystem::system(), [&](const Call& call, const std::vector<Call>&) {
        // The step that puts the new content in place.
        return failing && call.op == Op::Rename && call.target == "verified-binding.json"
                   ? Action::Fail
                   : Action::Proceed;
      });
  auto s = make();
  const std::string kept = bind_workspace(*s);
  const std::string before = read_text(binding_file());
  const std::uint64_t fence = s->recording_tray_fence.load();

  // An ordinary write failure changes nothing.
  failing = true;
  auto bootstrap = s->begin_recording_bootstrap(production()).value();
  EXPECT_EQ(s->commit_recording_bootstrap(bootstrap, workspace_binding(kOtherOwner)).error(),
            "Recording authorization is unavailable");
  EXPECT_EQ(read_text(binding_file()), before);
  EXPECT_TRUE(s->authorize_recording_local(kept).has_value());
  EXPECT_EQ(s->recording_tray_fence.load(), fence);

  // A quarantined file whose reconciling write fails drops every binding.
  const std::string account = bind_account(*s);
  std::ofstream(config_dir() + "/recording-binding/.verified-binding.fence")
      << "active 3f2504e0-4f89-41d3-9a0c-0305e82c3301\n";
  bootstrap = s->begin_recording_bootstrap(production()).value();
  const std::uint64_t fence_before = s->recording_tray_fence.load();
  EXPECT_EQ(s->commit_recording_bootstrap(bootstrap, workspace_binding()).error(),
            "recording_binding_quarantined");
  EXPECT_EQ(s->recording_tray_fence.load(), fence_before + 1);
  EXPECT_FALSE(s->recording.lock()->verified.has_value());
  EXPECT_EQ(s->authorize_recording_local(kept).error(), "Recording binding is not ready");
  EXPECT_EQ(s->authorize_recording_account_for(account, false).error(),
            "Recording binding is not ready");

  // The next valid commit reconciles the quarantine.
  failing = false;
  const std::string fresh = bind_workspace(*s);
  EXPECT_TRUE(s->authorize_recording_local(fresh).has_value());
  EXPECT_EQ(read_text(binding_file()), before);
}

class AccountStartTest : public RecordingAuthorizationTest {
 protected:
  FakeRecordingService fake;
  AccountStartTest() { http = fake.client_options(); }
};

TEST_F(AccountStartTest, TheServiceDecidesTheCaptureFlag) {
  const std::string path = "/api/recording/account-binding";
  auto body = [](const std::string& owner, const std::string& capture, const std::string& extra) {
    return R"({"authorized":true,"userId":")" + owner + R"(")" +
           (capture.empty() ? "" : R"(,"canCapture":)" + capture) + extra + "}";
  };
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: no request is expected (empty cookie)
    // Per stored flag (false, true): the flag afterwards and the error, "" for success.
    bool flag_after[2];
    const char* error[2];
  };
  const char* refused = "Recording capture is not authorized";
  const char* invalid = "Recording authorization is invalid";
  auto dropped_with = [](int status) {
    Reply reply = Reply::dropped();
    reply.status = status;
    return reply;
  };
  const Case cases[] = {
      {"empty cookie", std::nullopt, {false, true}, {refused, ""}},
      {"401", Reply::json(401, "{}"), {false, false}, {refused, refused}},
      {"403", Reply::json(403, "{}"), {false, false}, {refused, refused}},
      {"404", Reply::json(404, "{}"), {false, false}, {refused, refused}},
      {"302", Reply::redirect("https://elsewhere.test/"), {false, false}, {refused, refused}},
      {"503", Reply::json(503, "{}"), {false, true}, {refused, ""}},
      // A status whose body is cut off: a 2xx that cannot be read is invalid, the others
      // count as their status does.
      {"200 cut off", Reply::dropped(), {false, false}, {invalid, invalid}},
      {"503 cut off", dropped_with(503), {false, true}, {refused, ""}},
      {"403 cut off", dropped_with(403), {false, false}, {refused, refused}},
      {"extra key",
       Reply::json(200, body(kOwner, "true", R"(,"x":1)")),
       {false, false},
       {invalid, invalid}},
      {"no canCapture", Reply::json(200, body(kOwner, "", "")), {false, false}, {invalid, invalid}},
      {"canCapture null", Reply::json(200, body(kOwner, "null", "")), {false, true}, {refused, ""}},
      {"canCapture true", Reply::json(200, body(kOwner, "true", "")), {true, true}, {"", ""}},
      {"another user",
       Reply::json(200, body(kOtherOwner, "true", "")),
       {false, false},
       {refused, refused}},
  };
  auto s = make();
  for (const Case& c : cases) {
    for (int stored = 0; stored < 2; ++stored) {
      SCOPED_TRACE(std::string(c.name) + (stored ? ", stored true" : ", stored false"));
      const std::string id = bind_account(*s, kOwner, stored == 1);
      fake.service().clear_requests();
      if (c.reply) fake.service().queue("POST", path, *c.reply);
      auto result = s->authorize_recording_account_start(id, c.reply ? kCookie : "");
      if (*c.error[stored] == '\0') {
        EXPECT_TRUE(result.has_value()) << result.error();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error[stored]);
      }
      EXPECT_EQ(s->recording.lock()->account_binding->capture_authorized, c.flag_after[stored]);
      const auto sent = fake.service().requests();
      ASSERT_EQ(sent.size(), c.reply ? 1u : 0u);
      if (c.reply) {
        EXPECT_EQ(sent[0].header("cookie"), kCookie);
        EXPECT_EQ(sent[0].body, "{}");
      }
    }
  }
}

TEST_F(AccountStartTest, ALateReplyLeavesTheNewBindingAlone) {
  auto s = make();
  const std::string old_id = bind_account(*s, kOwner, true);
  std::string new_id;
  fake.service().handle("POST", "/api/recording/account-binding", [&](const auto&) {
    new_id = bind_account(*s, kOwner, true);  // re-committed while the reply is on its way
    return Reply::json(
        200, R"({"authorized":true,"userId":")" + std::string(kOwner) + R"(","canCapture":false})");
  });
  EXPECT_EQ(s->authorize_recording_account_start(old_id, kCookie).error(),
            "Recording binding is not ready");
  EXPECT_TRUE(s->authorize_recording_account_for(new_id, true).has_value());
}

TEST_F(RecordingAuthorizationTest, Leases) {
  auto s = make();
  const std::string workspace = bind_workspace(*s);
  const std::string account = bind_account(*s);
  for (const char* id :
       {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", "{7c9e6679-7425-40de-944b-e07fc1f90ae7}",
        "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7", "7c9e6679742540de944be07fc1f90ae7"}) {
    EXPECT_EQ(s->retain_active_recording_lease("not-a-binding", id).error(),
              "Recording identity is invalid")
        << id;
    EXPECT_EQ(s->retain_active_account_recording_lease("not-a-binding", id).error(),
              "Recording identity is invalid")
        << id;
  }
  EXPECT_EQ(s->retain_active_recording_lease("stale", kLease).error(),
            "Recording binding is not ready");
  EXPECT_FALSE(s->active_recording_lease_id().has_value());

  // An account lease, then a workspace retain over it: no fence advance, yet the account
  // snapshot goes and its fence stops matching.
  ASSERT_TRUE(s->retain_active_account_recording_lease(account, kLease));
  auto account_snapshot = s->recording_tray_account_snapshot().value();
  EXPECT_EQ(account_snapshot.fence.lease_id, kLease);
  EXPECT_TRUE(s->recording_tray_fence_matches(account_snapshot.fence));
  const std::uint64_t fence = s->recording_tray_fence.load();
  const std::string other_lease = "a8098c1a-f86e-41da-b1b3-c1c6a4b4b4b4";
  ASSERT_TRUE(s->retain_active_recording_lease(workspace, other_lease));
  EXPECT_EQ(s->recording_tray_fence.load(), fence);
  EXPECT_FALSE(s->recording_tray_account_snapshot().has_value());
  EXPECT_FALSE(s->recording_tray_fence_matches(account_snapshot.fence));

  // Clearing: another lease id keeps it; a binding differing only in device or time clears it.
  EXPECT_EQ(s->clear_active_recording_lease(workspace_binding(), kLease), false);
  EXPECT_EQ(s->active_recording_lease_id(), other_lease);
  auto differing = workspace_binding(kOwner, kDevice);
  differing.verified_at = "2025-01-01T00:00:00Z";
  EXPECT_EQ(s->clear_active_recording_lease(differing, other_lease), true);
  EXPECT_FALSE(s->active_recording_lease_id().has_value());

  // Revocation during a workspace recording keeps its stop identity and snapshot.
  ASSERT_TRUE(s->retain_active_recording_lease(workspace, kLease));
  ASSERT_TRUE(s->revoke_recording_web_bindings());
  EXPECT_EQ(s->active_recording_stop_identity(), workspace_binding());
  auto snapshot = s->recording_tray_snapshot().value();
  EXPECT_EQ(snapshot.binding, workspace_binding());
  EXPECT_EQ(snapshot.fence.generation, s->recording.lock()->generation);
  EXPECT_EQ(s->authorize_recording_local(workspace).error(), "Recording binding is not ready");
  EXPECT_EQ(s->clear_active_recording_lease(workspace_binding(), kLease), true);

  // With no lease, a device-bound web binding leaves no snapshot once the device is cleared.
  s->configuration.lock()->device_id = kDevice;
  ASSERT_TRUE(credentials->store_device_token(SecretBytes::from(kToken)));
  bind_workspace(*s, workspace_binding(kOwner, kDevice));
  EXPECT_TRUE(s->recording_tray_snapshot().has_value());
  {
    std::lock_guard device(s->device_lock);
    ASSERT_TRUE(s->clear_local_device_locked());
  }
  EXPECT_FALSE(s->recording_tray_snapshot().has_value());
}

TEST_F(RecordingAuthorizationTest, TheFenceAndItsInvalidator) {
  auto s = make();
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(s->register_recording_tray_invalidator([&](std::uint64_t value) {
    std::lock_guard lock(mutex);
    seen.push_back(value);
  }));
  EXPECT_FALSE(s->register_recording_tray_invalidator([](std::uint64_t) {}));

  const std::string account = bind_account(*s);
  std::string workspace;
  struct Case {
    const char* name;
    std::function<void()> operation;
    bool advances;
  };
  const Case cases[] = {
      {"bootstrap begin", [&] { (void)s->begin_recording_bootstrap(production()); }, false},
      {"workspace commit", [&] { workspace = bind_workspace(*s); }, true},
      {"account commit", [&] { (void)bind_account(*s); }, true},
      {"capture flag",
       [&] {
         const auto id = s->recording.lock()->account_binding->binding_id;
         ASSERT_TRUE(s->set_recording_account_capture(id, {kOwner, production()}, false));
         ASSERT_TRUE(s->set_recording_account_capture(id, {kOwner, production()}, true));
       },
       false},
      {"account lease",
       [&] {
         const std::string id = s->recording.lock()->account_binding->binding_id;
         ASSERT_TRUE(s->retain_active_account_recording_lease(id, kLease));
       },
       true},
      {"account clear",
       [&] {
         ASSERT_EQ(s->clear_active_account_recording_lease({kOwner, production()}, kLease), true);
       },
       true},
      {"account clear of nothing",
       [&] {
         ASSERT_EQ(s->clear_active_account_recording_lease({kOwner, production()}, kLease), false);
       },
       false},
      {"workspace lease", [&] { ASSERT_TRUE(s->retain_active_recording_lease(workspace, kLease)); },
       false},
      {"workspace clear",
       [&] { ASSERT_EQ(s->clear_active_recording_lease(workspace_binding(), kLease), true); },
       false},
      {"failed authorization", [&] { (void)s->authorize_recording_local("nope"); }, false},
      {"revocation", [&] { ASSERT_TRUE(s->revoke_recording_web_bindings()); }, true},
      {"device clearing",
       [&] {
         std::lock_guard device(s->device_lock);
         (void)s->clear_local_device_locked();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot_fence =
        RecordingTrayFence{s->active_recording_lease_id(), s->recording_tray_fence.load(),
                           s->recording.lock()->generation, s->generation.load()};
    ASSERT_TRUE(s->recording_tray_fence_matches(snapshot_fence));
    const std::uint64_t before = s->recording_tray_fence.load();
    c.operation();
    EXPECT_EQ(s->recording_tray_fence.load(), c.advances ? before + 1 : before);
    // A workspace lease changes what the fence names without advancing it.
    const bool workspace_lease = std::string_view(c.name).starts_with("workspace ") &&
                                 !std::string_view(c.name).ends_with("commit");
    if (!workspace_lease) {
      EXPECT_EQ(s->recording_tray_fence_matches(snapshot_fence), !c.advances);
    }
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
  EXPECT_EQ(seen.back(), s->recording_tray_fence.load());
  (void)account;
}

TEST_F(RecordingAuthorizationTest, ConcurrentOperationsDeliverEveryFenceOnce) {
  auto s = make();
  std::mutex mutex;
  std::multiset<std::uint64_t> seen;
  ASSERT_TRUE(s->register_recording_tray_invalidator([&](std::uint64_t value) {
    std::lock_guard lock(mutex);
    seen.insert(value);
  }));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        switch ((t + i) % 5) {
          case 0: {
            auto bootstrap = s->begin_recording_bootstrap(production());
            if (bootstrap)
              (void)s->commit_recording_account_bootstrap(*bootstrap, account_binding(), true);
            break;
          }
          case 1: {
            auto bootstrap = s->begin_recording_bootstrap(production());
            if (bootstrap) (void)s->commit_recording_bootstrap(*bootstrap, workspace_binding());
            break;
          }
          case 2:
            (void)s->revoke_recording_web_bindings();
            break;
          case 3: {
            auto id = s->recording_account_capture_handle();
            if (id) (void)s->retain_active_account_recording_lease(*id, kLease);
            (void)s->clear_active_account_recording_lease({kOwner, production()}, kLease);
            break;
          }
          default:
            if (auto snapshot = s->recording_tray_snapshot())
              (void)s->recording_tray_fence_matches(snapshot->fence);
            (void)s->recording_tray_account_snapshot();
        }
      }
    });
  }
  threads.clear();
  std::lock_guard lock(mutex);
  const std::uint64_t last = s->recording_tray_fence.load();
  EXPECT_EQ(seen.size(), last);
  for (std::uint64_t value = 1; value <= last; ++value) EXPECT_EQ(seen.count(value), 1u) << value;
}

}  // namespace supervisor_recording_test
}  // namespace quarn::supervisor::testing
