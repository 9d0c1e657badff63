#include "supervisor_fixture.h"

namespace quarn::supervisor::testing {
namespace {

using Slots = SupervisorTest;

// A child that only records what was done to it.
class RecordingChild final : public SidecarChild {
 public:
  explicit RecordingChild(int* kills) : kills_(kills) {}
  bool write_stdin(std::string_view) override { return true; }
  void kill() override { ++*kills_; }

 private:
  int* kills_;
};

std::uint64_t add_slot(BridgeSupervisor& supervisor, HarnessKind kind,
                       std::unique_ptr<SidecarChild> child = nullptr) {
  const std::uint64_t generation = supervisor.next_slot_generation();
  supervisor.workers.lock()->insert_or_assign(
      kind, WorkerSlot{.configuration = worker_of(kind),
                       .process_nonce = "nonce",
                       .child = std::move(child),
                       .process_group = 4242,
                       .state = slot_state::kOnline,
                       .started_at = supervisor.clock().steady_now(),
                       .generation = generation,
                       .restart_attempt = 3});
  return generation;
}

TEST_F(Slots, StateChangesOnlyForTheCurrentGeneration) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  for (std::uint64_t g : {0u, 1u, 2u})
    EXPECT_FALSE(supervisor->is_current_generation(HarnessKind::Codex, g));

  const auto generation = add_slot(*supervisor, HarnessKind::Codex);
  EXPECT_TRUE(supervisor->is_current_generation(HarnessKind::Codex, generation));
  EXPECT_FALSE(supervisor->is_current_generation(HarnessKind::Codex, generation + 1));
  EXPECT_FALSE(supervisor->is_current_generation(HarnessKind::Grok, generation));

  const SteadyTime probe = time.steady_now();
  supervisor->set_state(HarnessKind::Codex, generation + 1, slot_state::kStarting, probe);
  supervisor->set_state(HarnessKind::Grok, generation, slot_state::kStarting, probe);
  {
    auto slots = supervisor->workers.lock();
    EXPECT_EQ(slots->at(HarnessKind::Codex).state, slot_state::kOnline);
    EXPECT_FALSE(slots->at(HarnessKind::Codex).last_probe.has_value());
    EXPECT_FALSE(slots->contains(HarnessKind::Grok));
  }
  supervisor->set_state(HarnessKind::Codex, generation, slot_state::kRestarting);
  EXPECT_EQ(supervisor->workers.lock()->at(HarnessKind::Codex).state, "restarting");
  EXPECT_FALSE(supervisor->workers.lock()->at(HarnessKind::Codex).last_probe.has_value());
  supervisor->set_state(HarnessKind::Codex, generation, slot_state::kOnline, probe);
  EXPECT_EQ(supervisor->workers.lock()->at(HarnessKind::Codex).last_probe, probe);
}

TEST_F(Slots, SetupRequiredReplacesTheSlotOnceAndAlwaysDrawsAGeneration) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  int kills = 0;
  const auto generation =
      add_slot(*supervisor, HarnessKind::Codex, std::make_unique<RecordingChild>(&kills));
  time.advance(std::chrono::seconds(5));

  auto changed = worker_of(HarnessKind::Codex, "changed");
  supervisor->record_setup_required(changed, generation, "executable_changed");
  {
    auto slots = supervisor->workers.lock();
    const WorkerSlot& slot = slots->at(HarnessKind::Codex);
    EXPECT_EQ(slot.state, "setup_required");
    EXPECT_EQ(slot.generation, generation + 1);
    EXPECT_EQ(slot.configuration, changed);
    EXPECT_FALSE(slot.process_nonce || slot.child || slot.termination || slot.process_group ||
                 slot.last_probe);
    EXPECT_EQ(slot.restart_attempt, 0u);
    EXPECT_EQ(slot.started_at, time.steady_now());
  }
  EXPECT_EQ(kills, 0);  // the replaced child is released, not signalled
  ASSERT_EQ(log->recent().size(), 1u);
  EXPECT_EQ(log->recent()[0].category, "executable_changed");
  EXPECT_EQ(log->recent()[0].level, "error");
  EXPECT_EQ(log->recent()[0].harness_kind, HarnessKind::Codex);

  // The same generation again: nothing changes, but a generation is consumed.
  supervisor->record_setup_required(changed, generation, "executable_changed");
  EXPECT_EQ(supervisor->workers.lock()->at(HarnessKind::Codex).generation, generation + 1);
  EXPECT_EQ(supervisor->next_slot_generation(), generation + 3);
  EXPECT_EQ(log->recent().size(), 1u);
}

TEST_F(Slots, SetupRequiredWaitsWhilePausedOrPrivate) {
  scratch.file("config/private-input/active", "");
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  auto generation = add_slot(*supervisor, HarnessKind::Grok);
  supervisor->record_setup_required(worker_of(HarnessKind::Grok), generation, "executable_changed");
  EXPECT_EQ(supervisor->workers.lock()->at(HarnessKind::Grok).state, slot_state::kOnline);

  ASSERT_TRUE(supervisor->private_input.finish().has_value());
  supervisor->paused.set();
  supervisor->record_setup_required(worker_of(HarnessKind::Grok), generation, "executable_changed");
  EXPECT_EQ(supervisor->workers.lock()->at(HarnessKind::Grok).state, slot_state::kOnline);
  EXPECT_TRUE(log->recent().empty());
}

TEST_F(Slots, DiscardWorkerStateAlwaysDeletesTheToken) {
  runtime::RuntimeConfiguration configuration;
  configuration.folders_unified = true;
  configuration.workers.emplace(HarnessKind::Codex, worker_of(HarnessKind::Codex));
  save(configuration);
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  for (HarnessKind kind : {HarnessKind::Codex, HarnessKind::Custom}) {
    ASSERT_TRUE(
        credentials->store_worker_token(runtime::to_string(kind), SecretBytes::from("token"))
            .has_value());
  }

  EXPECT_TRUE(supervisor->discard_worker_state(HarnessKind::Codex).has_value());
  EXPECT_TRUE(supervisor->configuration.lock()->workers.empty());
  EXPECT_TRUE(store().load()->workers.empty());
  EXPECT_FALSE(credentials->get_worker_token("codex")->has_value());

  // Not configured: runtime.json is left alone, the token still goes.
  const auto modified = std::filesystem::last_write_time(config_dir() + "/runtime.json");
  EXPECT_TRUE(supervisor->discard_worker_state(HarnessKind::Custom).has_value());
  EXPECT_FALSE(credentials->get_worker_token("custom")->has_value());
  EXPECT_EQ(std::filesystem::last_write_time(config_dir() + "/runtime.json"), modified);
}

TEST_F(Slots, VerifiedCodexHome) {
  const std::string directory = scratch.dir("codex");
  scratch.file("file", "");
  scratch.link("link", directory);
  using Answer = std::expected<std::optional<std::string>, CodexHomeRefused>;
  const Answer none = std::optional<std::string>();
  const Answer refused = std::unexpected(CodexHomeRefused{});
  struct Case {
    HarnessKind kind;
    std::optional<std::string> stored;
    Answer answer;
  };
  for (const Case& c : {
           Case{HarnessKind::Codex, std::nullopt, none},
           Case{HarnessKind::Grok, directory, none},
           Case{HarnessKind::Codex, directory, std::optional<std::string>(directory)},
           Case{HarnessKind::Codex, directory + "/", std::optional<std::string>(directory)},
           Case{HarnessKind::Codex, directory + "//.", std::optional<std::string>(directory)},
           Case{HarnessKind::Codex, scratch / "link", refused},
           Case{HarnessKind::Codex, "codex", refused},  // relative
           Case{HarnessKind::Codex, directory + "/../codex", refused},
           Case{HarnessKind::Codex, scratch / "file", refused},
           Case{HarnessKind::Codex, scratch / "missing", refused},
       }) {
    auto worker = worker_of(c.kind);
    worker.codex_home = c.stored;
    EXPECT_EQ(verified_codex_home(worker), c.answer) << c.stored.value_or("(none)");
  }
}

TEST_F(Slots, FlagLeasesReleaseOnDrop) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  {
    FlagLease lease = supervisor->runtime_operation_busy.try_take();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(supervisor->runtime_operation_busy.try_take());
    FlagLease moved = std::move(lease);
    EXPECT_FALSE(lease);
    EXPECT_TRUE(supervisor->runtime_operation_busy.is_set());
  }
  EXPECT_FALSE(supervisor->runtime_operation_busy.is_set());

  // The claim flags are indexed by executor kind and independent of each other.
  auto file = supervisor->development_claims_busy[static_cast<int>(DevelopmentExecutorKind::File)]
                  .try_take();
  EXPECT_TRUE(file);
  EXPECT_TRUE(supervisor->file_claims_busy().is_set());
  EXPECT_TRUE(supervisor->terminal_claims_busy().try_take());
  file.release();
  EXPECT_FALSE(supervisor->file_claims_busy().is_set());
}

TEST_F(Slots, TrayInvalidatorIsSetOnce) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(supervisor->advance_recording_tray_fence(), 1u);  // nothing registered: no call
  std::vector<std::uint64_t> first;
  std::vector<std::uint64_t> second;
  EXPECT_TRUE(supervisor->register_recording_tray_invalidator(
      [&](std::uint64_t fence) { first.push_back(fence); }));
  EXPECT_FALSE(supervisor->register_recording_tray_invalidator(
      [&](std::uint64_t fence) { second.push_back(fence); }));
  supervisor->advance_recording_tray_fence();
  supervisor->advance_recording_tray_fence();
  EXPECT_EQ(first, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(supervisor->recording_tray_fence.load(), 3u);
}

}  // namespace
}  // namespace quarn::supervisor::testing
