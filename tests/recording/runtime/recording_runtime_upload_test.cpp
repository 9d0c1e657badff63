#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "child_wait.h"
#include "common/crypto.h"
#include "service/fake_recording_service.h"
#include "recording/capture/recording_fault_points.h"
#include "runtime_fixture.h"
#include "service/scripted_recording_http.h"

namespace quarn::recording::testing {
namespace {

using namespace std::chrono_literals;
using ::quarn::testing::FakeRecordingService;
using ::quarn::testing::RecordedRequest;
using ::quarn::testing::ScriptedRecordingHttp;
using recording_upload::RecordingHttpAdapter;
using Op = ScriptedRecordingHttp::Op;

// Uploads run their waits on the fixture's virtual clock.
class RuntimeUploadTest : public RecordingRuntimeTest {
 protected:
  fs::path dir_of(const std::string& id = kRecording) const { return recording_dir(kOwner, id); }
  std::string manifest_bytes() const { return read_text(dir_of() / "manifest.json"); }

  // A stopped recording whose tracks hold a few kilobytes each; their SHA-256, mic first.
  std::array<std::string, 2> stopped(const std::string& id = kRecording) {
    const auto& store = *runtime->store();
    EXPECT_TRUE(store.create(binding, id, std::nullopt, "Weekly sync", kStartedAt));
    auto tracks = store.operation_directory(binding, id).value();
    TrackCheckpoints checkpoints;
    std::array<std::string, 2> hashes;
    for (TrackKind kind : kTrackKinds) {
      const std::size_t at = kind == TrackKind::Mic ? 0 : 1;
      const auto bytes = pages(at == 0 ? 6'000 : 5'000, static_cast<std::uint8_t>(at + 7));
      hashes[at] =
          sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      checkpoints[at] =
          checkpoint(kind, 32'000, tracks.append_track_and_sync(kind, 0, bytes).value());
    }
    EXPECT_TRUE(store.freeze_recording(binding, id, checkpoints, std::nullopt));
    return hashes;
  }

  RecordingHttpAdapter adapter() const {
    RecordingHttpAdapter::Options options;
    options.client = fake.client_options();
    options.limits.connect = 10s;
    options.limits.stall = 10s;
    return RecordingHttpAdapter::create("session=abc", options).value();
  }

  // The method and path of every request the fake service received, in order.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : fake.service().requests())
      out.push_back(r.method + " " + r.path);
    return out;
  }

  FakeRecordingService fake;
};

const std::vector<std::string> kOneUpload = {"POST /api/recording/local-binding",
                                             "GET /api/recording/status",
                                             "POST /api/recording/sign",
                                             "PUT /upload/mic",
                                             "PUT /upload/system",
                                             "POST /api/recording/local-binding",
                                             "GET /api/recording/status",
                                             "POST /api/recording/sign",
                                             "POST /api/recording/finalize"};

TEST_F(RuntimeUploadTest, UploadsFinalizesAndDeletesTheRecording) {
  const auto hashes = stopped();
  fake.track_recording(kRecording, kWorkspace, kOwner);
  std::optional<std::string> intent;
  ScopedFaultPointHook hook([&](std::string_view point) {
    if (point == "cleanup:intent-written") intent = read_text(dir_of() / "cleanup.json");
  });

  auto status = runtime->upload(binding, kRecording, adapter());
  ASSERT_TRUE(status) << message(status.error());
  EXPECT_EQ(to_json_text(*status),
            std::string(R"({"state":"uploaded","recordingId":")") + kRecording +
                R"(","remainingMs":0,"error":null,"uploadPhase":"complete","pendingCount":0})");
  EXPECT_EQ(journal(), kOneUpload);
  EXPECT_EQ(fake.track("mic")->sha256, hashes[0]);
  EXPECT_EQ(fake.track("system")->sha256, hashes[1]);
  EXPECT_EQ(fake.state(), "finalized");
  // The second sign request expected no target: both tracks were present.
  EXPECT_EQ(fake.service().requests("PUT", "/upload/mic").size(), 1u);
  ASSERT_TRUE(intent.has_value());
  EXPECT_NE(intent->find(R"("uploaded")"), std::string::npos) << *intent;
  EXPECT_FALSE(fs::exists(dir_of()));
  // The page keeps seeing the finished upload.
  EXPECT_EQ(runtime->status(binding).value(), *status);
  EXPECT_TRUE(runtime->operation_locks().acquire(kRecording, RecordingOperationKind::Upload));
  EXPECT_TRUE(runtime->upload_locks().acquire(kRecording,
                                              recording_upload::RecordingOperationKind::Upload));
}

TEST_F(RuntimeUploadTest, AnUploadKilledDuringItsSecondTrackResumesWithOnlyThatTrack) {
  const auto hashes = stopped();
  fake.track_recording(kRecording, kWorkspace, kOwner);
  std::atomic<pid_t> child{0};
  fake.on_put([&](const std::string& kind) {
    if (kind != "system") return true;
    for (int i = 0; i < 1000 && child.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ::kill(child.load(), SIGKILL);
    return false;  // the bytes never reached storage
  });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)runtime->upload(binding, kRecording, adapter());
    ::_exit(0);
  }
  child = pid;
  const auto wait_status = ::quarn::testing::wait_child(pid);
  ASSERT_TRUE(wait_status) << "the uploading child hung";
  ASSERT_TRUE(WIFSIGNALED(*wait_status) && WTERMSIG(*wait_status) == SIGKILL);
  fake.on_put(nullptr);
  EXPECT_TRUE(fake.track("mic")->present);
  EXPECT_FALSE(fake.track("system")->present);
  fake.service().clear_requests();

  auto status = runtime->upload(binding, kRecording, adapter());
  ASSERT_TRUE(status) << message(status.error());
  EXPECT_EQ(status->state, RecordingStatusState::Uploaded);
  const auto signs = fake.service().requests("POST", "/api/recording/sign");
  ASSERT_FALSE(signs.empty());
  EXPECT_TRUE(fake.service().requests("PUT", "/upload/mic").empty());
  EXPECT_EQ(fake.service().requests("PUT", "/upload/system").size(), 1u);
  EXPECT_EQ(fake.track("system")->sha256, hashes[1]);
  EXPECT_EQ(fake.state(), "finalized");
  EXPECT_FALSE(fs::exists(dir_of()));
}

TEST_F(RuntimeUploadTest, AFinalizeWhoseReplyWasLostIsRecordedFromTheNextStatus) {
  stopped();
  fake.track_recording(kRecording, kWorkspace, kOwner);
  fake.drop_next_finalize_reply();
  auto status = runtime->upload(binding, kRecording, adapter());
  ASSERT_TRUE(status) << message(status.error());
  EXPECT_EQ(status->state, RecordingStatusState::Uploaded);
  auto expected = kOneUpload;
  expected.push_back("POST /api/recording/local-binding");
  expected.push_back("GET /api/recording/status");
  EXPECT_EQ(journal(), expected);
  const auto sleeps = clock.sleeps();
  // The finalize was the second attempt's: its back-off.
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 500ms);
  EXPECT_LT(sleeps[0], 750ms);
  EXPECT_FALSE(fs::exists(dir_of()));
}

TEST_F(RuntimeUploadTest, ARecordingStillCapturingIsNotTouched) {
  ASSERT_TRUE(runtime->store()->create(binding, kRecording, std::nullopt, "Live", kStartedAt));
  const std::string before = manifest_bytes();
  ScriptedRecordingHttp http{kRecording, kWorkspace, kOwner};
  auto refused = runtime->upload(binding, kRecording, http);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "recording network operation failed: recording is still active");
  EXPECT_EQ(manifest_bytes(), before);
  EXPECT_TRUE(http.calls().empty());
}

TEST_F(RuntimeUploadTest, ASecondUploadOfTheSameRecordingIsRefusedAtOnce) {
  stopped();
  ScriptedRecordingHttp http{kRecording, kWorkspace, kOwner};
  std::mutex mutex;
  std::condition_variable changed;
  bool sending = false, release = false;
  http.before = [&](Op op) {
    if (op != Op::Put) return;
    std::unique_lock lock(mutex);
    sending = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  std::expected<RecordingStatus, RecordingError> first =
      std::unexpected(RecordingErrorKind::NotActive);
  auto let_go = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  };
  // A failed assertion lets the held upload go, so the thread ends and is joined.
  std::jthread uploading([&](std::stop_token stop) {
    std::stop_callback end(stop, let_go);
    first = runtime->upload(binding, kRecording, http);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return sending; }));
  }
  // While it runs the page sees it uploading, and a second upload is refused.
  auto seen = runtime->status(binding).value();
  EXPECT_EQ(seen.state, RecordingStatusState::Uploading);
  EXPECT_EQ(seen.upload_phase, "uploading");
  auto second = runtime->upload(binding, kRecording, http);
  ASSERT_FALSE(second);
  EXPECT_EQ(message(second.error()), "recording operation is already active");
  let_go();
  uploading.join();
  ASSERT_TRUE(first) << message(first.error());
  EXPECT_EQ(first->state, RecordingStatusState::Uploaded);
  EXPECT_TRUE(runtime->operation_locks().acquire(kRecording, RecordingOperationKind::Upload));
}

TEST_F(RuntimeUploadTest, TheUploadersOwnLockRefusesTooAndIsNotKept) {
  stopped();
  ScriptedRecordingHttp http{kRecording, kWorkspace, kOwner};
  {
    auto held = runtime->upload_locks()
                    .acquire(kRecording, recording_upload::RecordingOperationKind::Discard)
                    .value();
    auto refused = runtime->upload(binding, kRecording, http);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()),
              "recording network operation failed: recording operation is already active");
  }
  EXPECT_TRUE(http.calls().empty());
  // The runtime's lock was given back: the same upload goes through now.
  auto status = runtime->upload(binding, kRecording, http);
  ASSERT_TRUE(status) << message(status.error());
}

TEST_F(RuntimeUploadTest, ARecordingDiscardedAtTheServiceIsMarkedInError) {
  stopped();
  ScriptedRecordingHttp http{kRecording, kWorkspace, kOwner};
  http.set_track(TrackKind::Mic, {6'000, false, {}});
  http.set_track(TrackKind::System, {5'000, false, {}});
  http.set_state("discarded");
  auto refused = runtime->upload(binding, kRecording, http);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "recording network operation failed: recording is discarded");
  const Manifest manifest = runtime->store()->load(binding, kRecording).value().value();
  EXPECT_EQ(manifest.state, RecordingState::Error);
  EXPECT_EQ(manifest.last_error, "recording is discarded");
  EXPECT_EQ(runtime->status(binding)->state, RecordingStatusState::Error);
  EXPECT_TRUE(fs::exists(dir_of() / "mic.ogg"));
}

class AccountUploadTest : public RuntimeUploadTest {
 protected:
  // A stopped account recording with tracks of 6,000 and 5,000 bytes, its upload intent
  // `intent` when given.
  void account_stopped(const std::string& id = kRecording,
                       const std::optional<UploadTarget>& intent = std::nullopt) {
    const auto& store = *runtime->store();
    ASSERT_TRUE(store.create_account_with_title_context(identity, id, kStartedAt, {}));
    auto tracks = store.operation_directory_for_account(identity, id).value();
    TrackCheckpoints checkpoints;
    for (TrackKind kind : kTrackKinds) {
      const std::size_t at = kind == TrackKind::Mic ? 0 : 1;
      checkpoints[at] = checkpoint(
          kind, 32'000,
          tracks.append_track_and_sync(kind, 0, pages(at == 0 ? 6'000 : 5'000, 3)).value());
    }
    ASSERT_TRUE(store.freeze_account(identity, id, checkpoints, std::nullopt));
    if (intent) {
      ASSERT_TRUE(store.prepare_upload_intent(identity, id, *intent));
    }
  }
  // The service holds both tracks of `id` signed at their sizes, in `state`.
  static void holds(ScriptedRecordingHttp& http, const std::string& state, bool present) {
    http.set_track(TrackKind::Mic, {6'000, present, {}});
    http.set_track(TrackKind::System, {5'000, present, {}});
    http.set_state(state);
  }

  AccountRecordingIdentity identity{kOwner, production_origin()};
  const UploadTarget target{kWorkspace, "Weekly sync", kParent};
};

constexpr char kThirdRecording[] = "0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8";
constexpr char kFourthRecording[] = "1c2d3e4f-5061-4b72-8c83-a4b5c6d7e8f9";
constexpr char kFifthRecording[] = "2d3e4f50-6172-4c83-9d94-b5c6d7e8f90a";

TEST_F(AccountUploadTest, UploadsToTheChosenTargetAndDeletesTheRecording) {
  account_stopped();
  fake.track_recording(kRecording, kWorkspace, kOwner);
  std::optional<UploadIntent> intent_seen;
  fake.on_put([&](const std::string&) {
    intent_seen = runtime->store()->load_v2(identity, kRecording).value().upload_intent;
    return true;
  });
  std::optional<std::string> cleanup;
  ScopedFaultPointHook hook([&](std::string_view point) {
    if (point == "cleanup:intent-written") cleanup = read_text(dir_of() / "cleanup.json");
  });

  auto status = runtime->upload_account(principal, kRecording, target, adapter());
  ASSERT_TRUE(status) << message(status.error());
  EXPECT_EQ(to_json_text(*status),
            std::string(R"({"state":"uploaded","recordingId":")") + kRecording +
                R"(","remainingMs":0,"error":null,"uploadPhase":"complete","pendingCount":0})");
  EXPECT_EQ(intent_seen, (UploadIntent{kWorkspace, kParent, "Weekly sync", true}));
  const auto signs = fake.service().requests("POST", "/api/recording/sign");
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_EQ(signs[0].body,
            std::string(R"({"recording_id":")") + kRecording + R"(","workspace_id":")" +
                kWorkspace + R"(","parent_id":")" + kParent +
                R"(","tracks":[{"kind":"mic","bytes":6000},{"kind":"system","bytes":5000}]})");
  EXPECT_EQ(fake.service().requests("POST", "/api/recording/account-binding").at(0).body, "{}");
  EXPECT_EQ(fake.service().requests("POST", "/api/recording/finalize").size(), 1u);
  EXPECT_EQ(fake.state(), "finalized");
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_NE(cleanup->find(R"("uploaded")"), std::string::npos) << *cleanup;
  EXPECT_FALSE(fs::exists(dir_of()));
  // Remembered for this account, and for nobody else.
  EXPECT_EQ(runtime->status_account(principal).value(), *status);
  EXPECT_EQ(runtime->status_account({kOtherOwner, production_origin()})->state,
            RecordingStatusState::Idle);
}

TEST_F(AccountUploadTest, TheTargetIsSettledWithTheStoredIntent) {
  const UploadTarget elsewhere{kOtherWorkspace, "Elsewhere", std::nullopt};
  struct Case {
    const char* name;
    std::optional<UploadTarget> stored;
    std::optional<UploadTarget> requested;
    std::function<void(ScriptedRecordingHttp&)> service;
    std::optional<std::string> error;  // none: uploaded
    std::string signed_workspace;      // when uploaded
  };
  const Case cases[] = {
      {"no target and no intent", std::nullopt, std::nullopt, [](auto&) {},
       "recording network operation failed: recording upload target is invalid", ""},
      {"no target: the stored intent", target, std::nullopt, [](auto&) {}, std::nullopt,
       kWorkspace},
      {"another target, unknown to the service", target, elsewhere, [](auto&) {}, std::nullopt,
       kOtherWorkspace},
      {"another target while the service has it open", target, elsewhere,
       [](auto& http) { holds(http, "open", false); },
       "recording network operation failed: recording upload conflicts with the server", ""},
      {"another target, unknown for another owner", target, elsewhere,
       [](ScriptedRecordingHttp& http) {
         auto status = http.status_now();
         status.workspace_id = kWorkspace;
         status.owner_user_id = kOtherOwner;
         http.queue_status(status);
       },
       "recording network operation failed: recording identity or immutable manifest changed", ""},
  };
  const char* ids[] = {kRecording, kOtherRecording, kThirdRecording, kFourthRecording,
                       kFifthRecording};
  std::size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = ids[next++];
    account_stopped(id, c.stored);
    ScriptedRecordingHttp http{id, kWorkspace, kOwner};
    c.service(http);
    const std::string before = read_text(dir_of(id) / "manifest.json");
    auto result = runtime->upload_account(principal, id, c.requested, http);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(message(result.error()), *c.error);
      EXPECT_EQ(read_text(dir_of(id) / "manifest.json"), before);
      EXPECT_EQ(http.count(ScriptedRecordingHttp::Op::Sign), 0u);
    } else {
      ASSERT_TRUE(result) << message(result.error());
      EXPECT_FALSE(fs::exists(dir_of(id)));
      const auto calls = http.calls();
      const auto sign = std::find_if(calls.begin(), calls.end(),
                                     [](const auto& call) { return call.op == Op::Sign; });
      ASSERT_NE(sign, calls.end());
      EXPECT_NE(sign->detail.find(c.signed_workspace), std::string::npos) << sign->detail;
    }
  }
}

TEST_F(AccountUploadTest, TheSameTargetAgainWritesNothingBeforeTheUpload) {
  account_stopped(kRecording, target);
  const fs::path manifest = dir_of() / "manifest.json";
  struct stat before {};
  ASSERT_EQ(::stat(manifest.c_str(), &before), 0);
  ScriptedRecordingHttp http{kRecording, kWorkspace, kOwner};
  std::optional<std::pair<ino_t, std::int64_t>> at_first_call;
  http.before = [&](Op) {
    if (at_first_call) return;
    struct stat now {};
    ::stat(manifest.c_str(), &now);
    at_first_call = {now.st_ino, now.st_mtim.tv_sec * 1'000'000'000LL + now.st_mtim.tv_nsec};
  };
  auto result = runtime->upload_account(principal, kRecording, target, http);
  ASSERT_TRUE(result) << message(result.error());
  ASSERT_TRUE(at_first_call.has_value());
  EXPECT_EQ(at_first_call->first, before.st_ino);
  EXPECT_EQ(at_first_call->second,
            before.st_mtim.tv_sec * 1'000'000'000LL + before.st_mtim.tv_nsec);
  // The sign body has no parent key when the intent has none.
  const UploadTarget no_parent{kWorkspace, "Standup", std::nullopt};
  account_stopped(kOtherRecording, no_parent);
  ScriptedRecordingHttp other{kOtherRecording, kWorkspace, kOwner};
  ASSERT_TRUE(runtime->upload_account(principal, kOtherRecording, std::nullopt, other));
  for (const auto& call : other.calls()) {
    if (call.op == Op::Sign) {
      EXPECT_EQ(call.detail.find("parent_id"), std::string::npos) << call.detail;
    }
  }
}

TEST_F(AccountUploadTest, AWorkspaceRecordingOfTheAccountUploadsAsOne) {
  stopped();
  ScriptedRecordingHttp http{kRecording, kWorkspace, kOwner};
  const UploadTarget ignored{kOtherWorkspace, "Ignored", kParent};
  auto status = runtime->upload_account(principal, kRecording, ignored, http);
  ASSERT_TRUE(status) << message(status.error());
  EXPECT_EQ(status->state, RecordingStatusState::Uploaded);
  for (const auto& call : http.calls()) {
    if (call.op == Op::Sign) {
      EXPECT_EQ(call.detail.find(kOtherWorkspace), std::string::npos) << call.detail;
      EXPECT_EQ(call.detail.find("parent_id"), std::string::npos) << call.detail;
    }
  }
  EXPECT_EQ(http.count(Op::Authorize), 2u);  // the workspace binding's check
  EXPECT_EQ(http.count(Op::AuthorizeAccount), 0u);
}

TEST_F(AccountUploadTest, AnUnknownRecordingIsRefusedWithoutAnyLock) {
  auto held = runtime->operation_locks().acquire(kRecording, RecordingOperationKind::Capture);
  ASSERT_TRUE(held);
  ScriptedRecordingHttp http{kRecording, kWorkspace, kOwner};
  auto refused = runtime->upload_account(principal, kRecording, target, http);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "recording binding does not own the active recording");
  EXPECT_TRUE(http.calls().empty());
}

// A recording whose finalize reply and "uploaded" marker are both stored needs nothing of the
// service: even offline its files go, unless the cleanup intent cannot be written.
TEST_F(AccountUploadTest, AProvenUploadCompletesOfflineAndRemovesTheFiles) {
  RecordingHttpAdapter::Options options;
  options.client = fake.client_options();
  auto offline = RecordingHttpAdapter::build("", true, options).value();
  struct Case {
    const char* id;
    bool intent_writable;
  };
  for (const Case& c : {Case{kRecording, true}, Case{kOtherRecording, false}}) {
    SCOPED_TRACE(c.intent_writable ? "cleanup intent written" : "cleanup intent refused");
    account_stopped(c.id, target);
    const auto& store = *runtime->store();
    ScriptedRecordingHttp service{c.id, kWorkspace, kOwner};
    const SignedTrackStatuses present{
        SignedTrackStatus{service.path(TrackKind::Mic), TrackKind::Mic, true},
        SignedTrackStatus{service.path(TrackKind::System), TrackKind::System, true}};
    ASSERT_TRUE(store.record_signed_tracks_account(identity, c.id, present));
    ASSERT_TRUE(
        store.record_finalize_response_account(identity, c.id, service.finalize_response()));
    // A directory where the intent goes makes its write fail.
    if (!c.intent_writable) fs::create_directory(dir_of(c.id) / "cleanup.json");

    auto status = runtime->upload_account(principal, c.id, std::nullopt, offline);
    EXPECT_TRUE(fake.service().requests().empty());
    if (c.intent_writable) {
      ASSERT_TRUE(status) << message(status.error());
      EXPECT_EQ(status->state, RecordingStatusState::Uploaded);
      EXPECT_FALSE(fs::exists(dir_of(c.id)));
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(message(status.error()), "recording cleanup is unavailable");
      EXPECT_TRUE(fs::exists(dir_of(c.id) / "mic.ogg"));
      EXPECT_TRUE(store.has_cleanup_proof_account(identity, c.id).value());
    }
  }
}

// In the account's attempt loop a failed re-authorisation or status read is final; failures of
// the signing and storing are retried after the back-off.
TEST_F(AccountUploadTest, TheAttemptLoopRetriesOnlyTheUploadItself) {
  struct Case {
    const char* name;
    std::function<void(ScriptedRecordingHttp&)> script;
    std::string error;
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> waits;  // each within [w, 1.5 w)
  };
  const Case cases[] = {
      {"re-authorisation",
       [](auto& http) {
         http.fail_next(Op::AuthorizeAccount, recording_upload::UploadErrorKind::Network);
       },
       "recording network operation failed: recording network is unavailable",
       1,
       {}},
      {"status read",
       [](auto& http) {
         http.fail_next(Op::Status, recording_upload::UploadErrorKind::RecordingBusy);
       },
       "recording network operation failed: recording transition is busy",
       1,
       {}},
      {"signing and storing",
       [](auto& http) {
         for (int i = 0; i < 3; ++i)
           http.fail_next(Op::Sign, recording_upload::UploadErrorKind::Network);
         for (int i = 0; i < 2; ++i)
           http.fail_next(Op::Put, recording_upload::UploadErrorKind::Network);
       },
       "recording network operation failed: recording retry budget was exhausted",
       5,
       {250ms, 500ms, 1000ms, 2000ms}},
  };
  const char* ids[] = {kRecording, kOtherRecording, kThirdRecording};
  std::size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = ids[next++];
    account_stopped(id, target);
    ScriptedRecordingHttp http{id, kWorkspace, kOwner};
    c.script(http);
    const std::size_t slept = clock.sleeps().size();
    auto result = runtime->upload_account(principal, id, std::nullopt, http);
    ASSERT_FALSE(result);
    EXPECT_EQ(message(result.error()), c.error);
    EXPECT_EQ(http.count(Op::AuthorizeAccount), c.attempts);
    const auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size() - slept, c.waits.size());
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_GE(sleeps[slept + i], c.waits[i]);
      EXPECT_LT(sleeps[slept + i], c.waits[i] * 3 / 2);
    }
    EXPECT_TRUE(fs::exists(dir_of(id)));
  }
}

TEST_F(AccountUploadTest, ARecordingDiscardedAtTheServiceIsLeftAsItWas) {
  account_stopped(kRecording, target);
  RecordingStatus shown;
  shown.recording_id = kOtherRecording;
  ASSERT_TRUE(runtime->remember_owner_status(CaptureOwner::account(principal), shown));
  const std::string before = read_text(dir_of() / "manifest.json");
  ScriptedRecordingHttp http{kRecording, kWorkspace, kOwner};
  holds(http, "discarded", false);
  auto refused = runtime->upload_account(principal, kRecording, std::nullopt, http);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "recording network operation failed: recording is discarded");
  EXPECT_EQ(read_text(dir_of() / "manifest.json"), before);
  EXPECT_EQ(runtime->status_account(principal)->recording_id, kOtherRecording);
}

}  // namespace
}  // namespace quarn::recording::testing
