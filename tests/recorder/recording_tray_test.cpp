#include "recorder/recording_tray.h"

#include <gtest/gtest.h>

#include <deque>

#include "fake_menu.h"
#include "poll_until.h"
#include "recorder/recorder_locale.h"
#include "recorder_language.h"
#include "recording_command_fixture.h"
#include "stepped_time.h"

namespace quarn::recording_tray {
namespace {

using quarn::testing::FakeMenu;
using quarn::testing::FakeMenuEntry;
using quarn::testing::FakeTray;
using quarn::testing::MenuOps;
using recording::RecordingStatusState;
using namespace std::chrono_literals;

RecordingStatus status_of(RecordingStatusState state, std::uint64_t elapsed_ms) {
  RecordingStatus status;
  status.state = state;
  status.recording_id = recorder::testing::kRecording;
  status.remaining_ms = recording::kMaxRecordingDurationMs - elapsed_ms;
  return status;
}

TEST(RecordingTray, Presentations) {
  REQUIRE_ENGLISH();
  struct Case {
    const char* name;
    std::optional<RecordingStatus> status;
    bool has_identity;
    std::string text;
    std::optional<std::string> title;
    IconMode icon;
    std::string pause_label;
    bool pause, stop, retry, start;
  };
  RecordingStatus at_limit = status_of(RecordingStatusState::Stopped, 0);
  at_limit.remaining_ms = 0;
  const Case cases[] = {
      {"signed out", std::nullopt, false, "Recorder: Sign in to view recordings", std::nullopt,
       IconMode::Ordinary, "Pause Recording", false, false, false, true},
      {"idle", status_of(RecordingStatusState::Idle, 0), true, "Recorder: Ready", std::nullopt,
       IconMode::Ordinary, "Pause Recording", false, false, false, true},
      {"recording 65 s", status_of(RecordingStatusState::Recording, 65'000), true,
       "Recording \u00b7 01:05", "01:05", IconMode::Recording, "Pause Recording", true, true, false,
       false},
      {"recording 3601 s", status_of(RecordingStatusState::Recording, 3'601'000), true,
       "Recording \u00b7 1:00:01", "1:00:01", IconMode::Recording, "Pause Recording", true, true,
       false, false},
      {"paused, held here", status_of(RecordingStatusState::Paused, 59'999), true,
       "Paused \u00b7 00:59", "00:59", IconMode::Paused, "Resume Recording", true, true, false,
       false},
      {"paused, held elsewhere", status_of(RecordingStatusState::Paused, 1'000), false,
       "Paused \u00b7 00:01", "00:01", IconMode::Paused, "Resume Recording", false, false, false,
       false},
      {"stopped", status_of(RecordingStatusState::Stopped, 600'000), true,
       "Saved locally \u00b7 10:00", std::nullopt, IconMode::Ordinary, "Pause Recording", false,
       false, false, true},
      {"stopped at the limit", at_limit, true, "Saved locally \u00b7 5-hour limit reached",
       std::nullopt, IconMode::Ordinary, "Pause Recording", false, false, false, true},
      {"uploading", status_of(RecordingStatusState::Uploading, 1), true, "Uploading\u2026",
       std::nullopt, IconMode::Ordinary, "Pause Recording", false, false, false, true},
      {"uploaded", status_of(RecordingStatusState::Uploaded, 1), true, "Cloud copy saved",
       std::nullopt, IconMode::Ordinary, "Pause Recording", false, false, false, true},
      {"error", status_of(RecordingStatusState::Error, 1), true, "Recording needs attention",
       std::nullopt, IconMode::Ordinary, "Pause Recording", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayPresentation shown = present(c.status, c.has_identity);
    EXPECT_EQ(shown.status, c.text);
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.icon, c.icon);
    EXPECT_EQ(shown.pause_label, c.pause_label);
    EXPECT_EQ(shown.pause_enabled, c.pause);
    EXPECT_EQ(shown.stop_enabled, c.stop);
    EXPECT_EQ(shown.retry_enabled, c.retry);
    EXPECT_EQ(shown.start_enabled, c.start);
    EXPECT_EQ(shown.pending, "Pending recordings: \u2014");
    EXPECT_EQ(shown.retry_label, "Open Quarn to Review or Retry");
  }
  EXPECT_EQ(elapsed_text(recording::kMaxRecordingDurationMs + 5), "00:00");
  EXPECT_EQ(elapsed_text(recording::kMaxRecordingDurationMs - 3'599'999), "59:59");
  EXPECT_EQ(elapsed_text(0), "5:00:00");
  const TrayPresentation unavailable = status_unavailable(true);
  EXPECT_EQ(unavailable.status, "Recording status unavailable");
  EXPECT_TRUE(unavailable.stop_enabled);
  EXPECT_FALSE(unavailable.start_enabled);
  EXPECT_TRUE(status_unavailable(false).start_enabled);
  EXPECT_FALSE(status_unavailable(false).stop_enabled);
}

bool opaque(const RgbaImage& image, std::uint32_t x, std::uint32_t y,
            std::array<std::uint8_t, 4> colour) {
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return std::equal(colour.begin(), colour.end(), image.rgba.begin() + at);
}

// The dot's pixels are exactly those within `r` of (cx, cy); the others keep the source's.
void expect_dot(const RgbaImage& source, IconMode mode, int r, int cx, int cy) {
  const std::array<std::uint8_t, 4> colour = mode == IconMode::Recording
                                                 ? std::array<std::uint8_t, 4>{220, 38, 48, 255}
                                                 : std::array<std::uint8_t, 4>{230, 155, 25, 255};
  const RgbaImage dotted = icon_for_mode(source, mode);
  ASSERT_EQ(dotted.rgba.size(), source.rgba.size());
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < source.width; ++x) {
      const int dx = int(x) - cx, dy = int(y) - cy;
      const bool inside = dx * dx + dy * dy <= r * r;
      const std::size_t at = (std::size_t{y} * source.width + x) * 4;
      if (inside) {
        EXPECT_TRUE(opaque(dotted, x, y, colour)) << x << "," << y;
      } else {
        EXPECT_TRUE(std::equal(dotted.rgba.begin() + at, dotted.rgba.begin() + at + 4,
                               source.rgba.begin() + at))
            << x << "," << y;
      }
    }
  }
}

RgbaImage plain(std::uint32_t width, std::uint32_t height) {
  return RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 7)};
}

TEST(RecordingTray, Icons) {
  expect_dot(plain(16, 16), IconMode::Recording, 3, 12, 12);
  expect_dot(plain(40, 40), IconMode::Paused, 8, 31, 31);
  expect_dot(plain(4, 30), IconMode::Recording, 2, 1, 27);  // the radius is at least 2

  RgbaImage short_data = plain(16, 16);
  short_data.rgba.pop_back();
  EXPECT_EQ(icon_for_mode(short_data, IconMode::Recording), short_data);
  EXPECT_EQ(icon_for_mode(RgbaImage{}, IconMode::Paused), RgbaImage{});
  EXPECT_EQ(icon_for_mode(plain(8, 8), IconMode::Ordinary), plain(8, 8));

  const RgbaImage fallback = fallback_ordinary_icon();
  ASSERT_EQ(fallback.width, 18u);
  ASSERT_EQ(fallback.height, 18u);
  ASSERT_EQ(fallback.rgba.size(), 18u * 18u * 4u);
  for (std::uint32_t y = 0; y < 18; ++y) {
    for (std::uint32_t x = 0; x < 18; ++x) {
      const int dx = int(x) - 9, dy = int(y) - 9;
      const std::array<std::uint8_t, 4> want = dx * dx + dy * dy <= 36
                                                   ? std::array<std::uint8_t, 4>{45, 48, 55, 255}
                                                   : std::array<std::uint8_t, 4>{0, 0, 0, 0};
      EXPECT_TRUE(opaque(fallback, x, y, want)) << x << "," << y;
    }
  }
}

// The six lines in a fake menu and a fake tray, all counting into one list of operations.
struct FakeTrayUi {
  std::shared_ptr<MenuOps> ops = std::make_shared<MenuOps>();
  FakeMenu menu{ops};
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(ops);
  std::shared_ptr<RecordingTrayUi> ui;

  FakeTrayUi() {
    RecordingTrayItems items;
    const char* ids[] = {kStatusItemId,      kPendingItemId, kStartItemId,
                         kPauseResumeItemId, kStopItemId,    kRetryItemId};
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = *menu.append_item(ids[i], "", false);
    ui = std::make_shared<RecordingTrayUi>(tray, items, plain(16, 16));
    ops->log.clear();
  }
  const FakeMenuEntry& item(const char* id) const { return *menu.find(id); }
};

TEST(RecordingTray, ApplyingSetsEverythingInOrderAndHidesTheIconOnFailure) {
  FakeTrayUi tray;
  TrayPresentation shown = present(status_of(RecordingStatusState::Paused, 65'000), true);
  ASSERT_TRUE(tray.ui->apply(shown));
  const std::vector<std::string> expected = {"set_text recording_pending " + shown.pending,
                                             "set_text recording_status " + shown.status,
                                             "set_enabled recording_start off",
                                             "set_text recording_pause_resume " + shown.pause_label,
                                             "set_enabled recording_pause_resume on",
                                             "set_enabled recording_stop on",
                                             "set_text recording_retry " + shown.retry_label,
                                             "set_enabled recording_retry off",
                                             "set_title 01:05",
                                             "set_tooltip " + shown.status,
                                             "set_icon",
                                             "set_visible on"};
  EXPECT_EQ(tray.ops->log, expected);
  EXPECT_EQ(tray.ui->shown_icon(), IconMode::Paused);
  EXPECT_EQ(tray.tray->icon, icon_for_mode(plain(16, 16), IconMode::Paused));

  // The same mode again: the icon is not set anew.
  tray.ops->log.clear();
  ASSERT_TRUE(tray.ui->apply(shown));
  EXPECT_EQ(tray.tray->icons_set, 1u);
  EXPECT_EQ(tray.ops->log.size(), expected.size() - 1);

  tray.ops->log.clear();
  tray.ops->fail_at = 3;
  auto failed = tray.ui->apply(present(std::nullopt, false));
  EXPECT_EQ(failed, std::unexpected(std::string("menu failure")));
  EXPECT_EQ(tray.ops->log.size(), 4u) << "stops at the failure, then hides";
  EXPECT_EQ(tray.ops->log.back(), "set_visible off");
  EXPECT_FALSE(tray.tray->visible);
  EXPECT_EQ(tray.ui->shown_icon(), IconMode::Paused);
}

// The tray over the real supervisor and recording runtime. The runtime's clock can run a hook
// while the runtime reads a status, to change bindings between the tray's two snapshots.
class TrayOverRuntime : public recorder::testing::RecordingCommandTest {
 protected:
  class HookedClock final : public Clock {
   public:
    explicit HookedClock(const Clock& inner) : inner_(inner) {}
    SystemTime now() const override { return inner_.now(); }
    SteadyTime steady_now() const override {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        hook = std::exchange(hook_, nullptr);
      }
      if (hook) hook();
      return inner_.steady_now();
    }
    void once(std::function<void()> hook) {
      std::lock_guard lock(mutex_);
      hook_ = std::move(hook);
    }

   private:
    const Clock& inner_;
    mutable std::mutex mutex_;
    mutable std::function<void()> hook_;
  };

  HookedClock clock{time};
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;  // queued for the "interface thread": this test
  std::vector<std::string> reports;
  FakeTrayUi tray;

  void SetUp() override {
    RecordingCommandTest::SetUp();
    runtime.reset();
    runtime = recording::RecordingRuntime::create(
                  data.path().string(), recording::RecordingRuntime::Parts{gate, factory, &clock})
                  .value();
  }

  RecordingTrayServices services(Clock& loop_clock, Sleeper& sleeper,
                                 std::shared_ptr<TaskRunner> runner) {
    RecordingTrayServices s;
    s.supervisor = supervisor;
    s.runtime = runtime;
    s.tasks = std::move(runner);
    s.clock = &loop_clock;
    s.sleeper = &sleeper;
    s.post = [this](std::function<void()> job) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      return {};
    };
    s.report = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      reports.push_back(line);
    };
    return s;
  }
  // Waits (real time, 10 s at most) until `done` holds under the lock.
  bool eventually(const std::function<bool()>& done) {
    return ::quarn::testing::poll_until(
        [&] {
          std::lock_guard lock(mutex);
          return done();
        },
        10s, 2ms);
  }
  bool queued(std::size_t count) {
    return eventually([&] { return jobs.size() >= count; });
  }
  void run_job(std::size_t index = 0) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex);
      job = std::move(jobs.at(index));
      jobs.erase(jobs.begin() + std::ptrdiff_t(index));
    }
    job();
  }

  std::string start_workspace_recording() {
    const std::string binding_id = bind_workspace();
    EXPECT_EQ(state_of(start_legacy(binding_id)), "recording");
    factory->wait_for_audio();
    return binding_id;
  }
};

TEST_F(TrayOverRuntime, APollShowsTheRecordingHeldHere) {
  REQUIRE_ENGLISH();
  EXPECT_EQ(poll_native(*supervisor, *runtime).presentation, present(std::nullopt, false));
  EXPECT_FALSE(poll_native(*supervisor, *runtime).fence);

  start_workspace_recording();
  time.advance(65s);
  const TrayPoll poll = poll_native(*supervisor, *runtime);
  ASSERT_TRUE(poll.fence);
  EXPECT_EQ(poll.presentation.status, "Recording \u00b7 01:05");
  EXPECT_TRUE(poll.presentation.stop_enabled);
  EXPECT_EQ(publish_if_current(*supervisor, poll), poll.presentation);

  // A change between the poll and its publication: the owner-neutral view instead.
  ASSERT_TRUE(supervisor->revoke_recording_web_bindings());
  const TrayPresentation neutral = publish_if_current(*supervisor, poll);
  EXPECT_EQ(neutral.status, "Recording continues locally");
  EXPECT_TRUE(neutral.stop_enabled);
  EXPECT_FALSE(neutral.start_enabled);
  EXPECT_FALSE(neutral.title);

  // The tray's stop ends it and clears the lease; then there is nothing left to stop.
  auto stopped = dispatch_native_menu_event(*supervisor, *runtime, kStopItemId);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, MenuEvent::Handled);
  EXPECT_FALSE(supervisor->active_recording_lease_id());
  EXPECT_EQ(stop_native(*supervisor, *runtime), ActionResult(std::nullopt));
  EXPECT_EQ(owner_neutral(*supervisor), present(std::nullopt, false));
}

TEST_F(TrayOverRuntime, PauseAndResumeFromTheTray) {
  const std::string binding_id = bind_account();
  ASSERT_EQ(state_of(start_account(binding_id, recorder::testing::kRecording, page({}))),
            "recording");
  factory->wait_for_audio();
  auto paused = pause_resume_native(*supervisor, *runtime);
  ASSERT_TRUE(paused && *paused) << (paused ? "nothing" : paused.error());
  EXPECT_EQ((*paused)->state, RecordingStatusState::Paused);
  EXPECT_EQ(poll_native(*supervisor, *runtime).presentation.icon, IconMode::Paused);
  auto resumed = dispatch_native_menu_event(*supervisor, *runtime, kPauseResumeItemId);
  EXPECT_EQ(resumed, MenuEvent::Handled);
  EXPECT_EQ(poll_native(*supervisor, *runtime).presentation.icon, IconMode::Recording);
  for (const char* other : {kStartItemId, kRetryItemId, "recording_stop ", ""}) {
    EXPECT_EQ(dispatch_native_menu_event(*supervisor, *runtime, other), MenuEvent::NotHandled)
        << other;
  }
}

TEST_F(TrayOverRuntime, AnotherAccountBetweenTheTwoSnapshotsIsNotShown) {
  REQUIRE_ENGLISH();
  const std::string first = bind_account();
  ASSERT_EQ(state_of(start_account(first, recorder::testing::kRecording, page({}))), "recording");
  factory->wait_for_audio();
  const auto first_owner = supervisor->active_account_recording_stop_identity().value();
  // While the tray reads the status, the lease passes to another account.
  clock.once([&] {
    const std::string lease = supervisor->active_recording_lease_id().value();
    ASSERT_TRUE(supervisor->clear_active_account_recording_lease(first_owner, lease));
    fake.service().queue(
        "POST", recorder::testing::kAccountBinding,
        recorder::testing::Reply::json(
            200, recorder::testing::account_reply("true", recording::testing::kOtherOwner)));
    auto window = page();
    auto other = recorder::recording_bind_account(window, context());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(supervisor->retain_active_account_recording_lease(
        (*other)["bindingId"].get<std::string>(), recorder::testing::kSecondRecording));
  });
  const TrayPoll poll = poll_native(*supervisor, *runtime);
  ASSERT_NE(supervisor->active_account_recording_stop_identity(), first_owner);
  EXPECT_EQ(poll.presentation.status, "Recording continues locally");
  EXPECT_TRUE(poll.presentation.stop_enabled);
  EXPECT_FALSE(poll.presentation.title);
  ASSERT_TRUE(poll.fence);
  EXPECT_TRUE(supervisor->recording_tray_fence_matches(*poll.fence));
}

TEST_F(TrayOverRuntime, AStatusThatCannotBeReadKeepsStopUsable) {
  REQUIRE_ENGLISH();
  const std::string binding_id = bind_workspace();
  // The capture belongs to another workspace while this binding holds the lease.
  recording::VerifiedRecordingBinding other =
      supervisor->authorize_recording_local(binding_id).value();
  other.workspace_id = recorder::testing::kSecondRecording;
  ASSERT_TRUE(runtime->start(other, recorder::testing::kRecording, std::nullopt, "Other"));
  factory->wait_for_audio();
  ASSERT_TRUE(supervisor->retain_active_recording_lease(binding_id, recorder::testing::kRecording));
  const TrayPoll poll = poll_native(*supervisor, *runtime);
  EXPECT_EQ(poll.presentation, status_unavailable(true));
  EXPECT_EQ(poll.presentation.status, "Recording status unavailable");
  ASSERT_TRUE(runtime->stop(other));
}

TEST_F(TrayOverRuntime, InstalledPollsAndInvalidationsReachTheInterfaceThread) {
  REQUIRE_ENGLISH();
  quarn::testing::SteppedTime stepped;
  install_recording_tray(tray.ui, services(stepped, stepped, stepped.tasks()));
  stepped.settle();
  ASSERT_TRUE(queued(1)) << "the first poll comes at once";
  run_job();
  EXPECT_EQ(tray.item(kStatusItemId).text, "Recorder: Sign in to view recordings");
  EXPECT_TRUE(tray.tray->visible);

  // A bind commits under the binding-state lock and calls the invalidator there.
  start_workspace_recording();
  ASSERT_TRUE(queued(1));
  stepped.advance(1s);
  ASSERT_TRUE(queued(2));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(jobs.size(), 2u) << "one neutral view, one poll";
  }
  run_job(1);  // the poll
  EXPECT_TRUE(tray.item(kStopItemId).enabled);
  EXPECT_EQ(tray.item(kStatusItemId).text.substr(0, 9), "Recording");

  // A revocation: its neutral view is applied, and the poll taken before it, applied after,
  // does not bring the owner's details back.
  time.advance(1s);
  stepped.advance(1s);
  ASSERT_TRUE(queued(2));
  ASSERT_TRUE(supervisor->revoke_recording_web_bindings());
  ASSERT_TRUE(queued(3));
  run_job(2);  // the revocation's neutral view
  EXPECT_EQ(tray.item(kStatusItemId).text, "Recording continues locally");
  run_job(1);  // the poll from before the revocation
  EXPECT_EQ(tray.item(kStatusItemId).text, "Recording continues locally");
  EXPECT_FALSE(tray.tray->title);

  // The bind's neutral view, queued before the later changes, no longer applies.
  tray.ops->log.clear();
  run_job(0);
  EXPECT_TRUE(tray.ops->log.empty());
  stepped.shutdown();
}

TEST_F(TrayOverRuntime, OnlyAViewNotYetShownIsQueued) {
  REQUIRE_ENGLISH();
  quarn::testing::SteppedTime stepped;
  install_recording_tray(tray.ui, services(stepped, stepped, stepped.tasks()));
  stepped.settle();
  // A failing apply hides the icon and says so.
  tray.ops->fail_at = 3;
  ASSERT_TRUE(queued(1));
  run_job();
  EXPECT_FALSE(tray.tray->visible);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports,
              std::vector<std::string>{"Quarn recording tray could not refresh: menu failure\n"});
  }
  // The next tick finds the same view and queues it again, since it is not shown.
  tray.ops->fail_at.reset();
  stepped.advance(1s);
  ASSERT_TRUE(queued(1));
  run_job();
  EXPECT_TRUE(tray.tray->visible);
  EXPECT_TRUE(tray.ui->showing(present(std::nullopt, false)));
  // Now shown, it is not queued again while nothing changes.
  stepped.advance(3s);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(jobs.empty());
  }
  // A recording changes the view every second it runs.
  start_workspace_recording();
  ASSERT_TRUE(queued(1));
  run_job();  // the binding's neutral view
  for (int second = 1; second <= 2; ++second) {
    time.advance(1s);
    stepped.advance(1s);
    ASSERT_TRUE(queued(1));
    run_job();
    EXPECT_EQ(tray.item(kStatusItemId).text, "Recording \u00b7 00:0" + std::to_string(second));
  }
  stepped.advance(1s);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(jobs.empty()) << "the runtime's clock stood still";
  }
  stepped.shutdown();
}

TEST_F(TrayOverRuntime, QueueingFailuresAreReported) {
  quarn::testing::SteppedTime stepped;
  RecordingTrayServices s = services(stepped, stepped, stepped.tasks());
  s.post = [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("loop ended"));
  };
  install_recording_tray(tray.ui, std::move(s));
  stepped.settle();
  supervisor->advance_recording_tray_fence();
  ASSERT_TRUE(eventually([&] { return reports.size() >= 2; }));
  std::lock_guard lock(mutex);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "Quarn recording tray could not queue neutral view: loop ended\n",
                         "Quarn recording tray could not queue refresh: loop ended\n"}));
  stepped.shutdown();
}

TEST_F(TrayOverRuntime, ASecondInstallationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        quarn::testing::SteppedTime stepped;
        install_recording_tray(tray.ui, services(stepped, stepped, stepped.tasks()));
        install_recording_tray(tray.ui, services(stepped, stepped, stepped.tasks()));
      },
      "recording tray invalidator must be registered exactly once");
}

}  // namespace
}  // namespace quarn::recording_tray
