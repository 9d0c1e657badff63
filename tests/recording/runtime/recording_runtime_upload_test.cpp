#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "fake_recording_service.h"
#include "recording/capture/recording_fault_points.h"
#include "recording/runtime/recording_runtime.h"
#include "recording_store_fixture.h"
#include "scripted_recording_http.h"
#include "virtual_time.h"

namespace quarn::recording::testing {
namespace {

using namespace std::chrono_literals;
using ::quarn::testing::FakeRecordingService;
using ::quarn::testing::RecordedRequest;
using ::quarn::testing::ScriptedRecordingHttp;
using ::quarn::testing::VirtualTime;
using recording_upload::RecordingHttpAdapter;
using Op = ScriptedRecordingHttp::Op;

constexpr char kStartedAt[] = "2024-05-01T10:00:00Z";

// Nothing is captured here: the recordings come straight from the store.
class NoGate final : public RecordingPermissionGate {
 public:
  CapturePermissions request() override { return {}; }
};
class NoCapture final : public CaptureFactory {
 public:
  std::expected<std::unique_ptr<PreparedCapture>, RecordingError> prepare() override {
    return std::unexpected(RecordingErrorKind::CaptureUnavailable);
  }
};

class RuntimeUploadTest : public ::testing::Test {
 protected:
  RuntimeUploadTest() {
    RecordingRuntime::Parts parts;
    parts.permission_gate = std::make_shared<NoGate>();
    parts.capture_factory = std::make_shared<NoCapture>();
    parts.clock = &time;
    parts.sleeper = &time;
    runtime = RecordingRuntime::create(dir.path().string(), std::move(parts)).value();
  }

  fs::path recording_dir(const std::string& id = kRecording) const {
    return dir.path() / "recordings" / kOwner / id;
  }
  std::string manifest_bytes() const { return read_text(recording_dir() / "manifest.json"); }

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
      hashes[at] = sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                               bytes.size()));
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
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : fake.service().requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  TempDir dir;
  VirtualTime time;
  std::shared_ptr<RecordingRuntime> runtime;
  VerifiedRecordingBinding binding = test_binding();
  FakeRecordingService fake;
};

const std::vector<std::string> kOneUpload = {
    "POST /api/recording/local-binding", "GET /api/recording/status",
    "POST /api/recording/sign",          "PUT /upload/mic",
    "PUT /upload/system",                "POST /api/recording/local-binding",
    "GET /api/recording/status",         "POST /api/recording/sign",
    "POST /api/recording/finalize"};

TEST_F(RuntimeUploadTest, UploadsFinalizesAndDeletesTheRecording) {
  const auto hashes = stopped();
  fake.track_recording(kRecording, kWorkspace, kOwner);
  std::optional<std::string> intent;
  ScopedFaultPointHook hook([&](std::string_view point) {
    if (point == "cleanup:intent-written") intent = read_text(recording_dir() / "cleanup.json");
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
  EXPECT_FALSE(fs::exists(recording_dir()));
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
  int wait_status = 0;
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);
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
  EXPECT_FALSE(fs::exists(recording_dir()));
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
  const auto sleeps = time.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 250ms);
  EXPECT_LT(sleeps[0], 375ms);
  EXPECT_FALSE(fs::exists(recording_dir()));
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
  std::expected<RecordingStatus, RecordingError> first = std::unexpected(RecordingErrorKind::NotActive);
  std::thread uploading([&] { first = runtime->upload(binding, kRecording, http); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return sending; });
  }
  // While it runs the page sees it uploading, and a second upload is refused.
  auto seen = runtime->status(binding).value();
  EXPECT_EQ(seen.state, RecordingStatusState::Uploading);
  EXPECT_EQ(seen.upload_phase, "uploading");
  auto second = runtime->upload(binding, kRecording, http);
  ASSERT_FALSE(second);
  EXPECT_EQ(message(second.error()), "recording operation is already active");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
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
  EXPECT_TRUE(fs::exists(recording_dir() / "mic.ogg"));
}

}  // namespace
}  // namespace quarn::recording::testing
