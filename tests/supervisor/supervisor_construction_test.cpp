#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/channel.h"
#include "common/ids.h"
#include "scratch_dir.h"
#include "supervisor_fixture.h"

namespace quarn::supervisor::testing {
namespace {

using quarn::testing::read_text;

namespace fs = std::filesystem;

recording::VerifiedRecordingBinding binding() {
  return {
      .owner_user_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2",
      .backend_origin = std::string(service_origin(Channel::Production)),
      .workspace_id = "{7D444840-9DC0-11D1-B245-5FFDCE74FAD3}",
      .tenant_kind = recording::RecordingTenantKind::Organization,
      .tenant_id = "7d4448409dc011d1b2455ffdce74fad4",
      .verified_at = "2026-01-02T03:04:05Z",
  };
}

using Construction = SupervisorTest;

TEST_F(Construction, FreshDirectoryGivesInitialStateAndCreatesNothing) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  EXPECT_FALSE(fs::exists(config_dir()));  // not even runtime.json: the merge mark stays in memory
  EXPECT_TRUE(supervisor->configuration.lock()->folders_unified);
  EXPECT_TRUE(is_canonical_uuid(supervisor->worker_instance_id));
  EXPECT_NE(supervisor->worker_instance_id, make()->worker_instance_id);
  EXPECT_EQ(supervisor->generation.load(), 1u);
  EXPECT_EQ(supervisor->next_slot_generation(), 1u);
  EXPECT_EQ(supervisor->next_slot_generation(), 2u);
  EXPECT_EQ(supervisor->synchronized_revision.load(), kNoRevision);
  EXPECT_EQ(supervisor->aligned_revision.load(), kNoRevision);
  EXPECT_FALSE(supervisor->private_input_active());
  EXPECT_FALSE(supervisor->is_paused());
  EXPECT_EQ(supervisor->browser_profiles, config_dir() + "/browser-profiles");
  EXPECT_EQ(supervisor->private_input.marker_path(), config_dir() + "/private-input/active");
  EXPECT_FALSE(supervisor->recording.lock()->verified.has_value());
  EXPECT_EQ(supervisor->service_client->options().timeout, std::chrono::milliseconds(15000));
  EXPECT_TRUE(log->recent().empty());
}

TEST_F(Construction, ActiveMarkerStartsInPrivateInput) {
  scratch.file("config/private-input/active", "");
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  EXPECT_TRUE(supervisor->private_input_active());
}

TEST_F(Construction, BindingFileIsReadUpToOneMebibyte) {
  auto compact = json::write_compact(recording::to_json(binding()));
  ASSERT_TRUE(compact.has_value());
  const std::string path = config_dir() + "/recording-binding/verified-binding.json";

  std::string exact = *compact;
  exact.resize(1'048'576, ' ');  // trailing blanks are allowed after the JSON value
  scratch.file("config/recording-binding/verified-binding.json", exact);
  auto supervisor = make();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(supervisor->recording.lock()->verified, binding());

  scratch.file("config/recording-binding/verified-binding.json", exact + " ");
  supervisor = make();
  ASSERT_TRUE(supervisor);
  EXPECT_FALSE(supervisor->recording.lock()->verified.has_value());
  EXPECT_EQ(read_text(path).size(), 1'048'577u);  // left in place
}

TEST_F(Construction, InvalidOrMalformedBindingIsIgnored) {
  auto staging = binding();
  staging.backend_origin = std::string(service_origin(Channel::Staging));
  for (const std::string& content : {*json::write_compact(recording::to_json(staging)),
                                     std::string("{\"owner_user_id\":"), std::string("[]")}) {
    scratch.file("config/recording-binding/verified-binding.json", content);
    auto supervisor = make();
    ASSERT_TRUE(supervisor);
    EXPECT_FALSE(supervisor->recording.lock()->verified.has_value()) << content;
    EXPECT_EQ(read_text(config_dir() + "/recording-binding/verified-binding.json"), content);
  }
}

TEST_F(Construction, UnreadableConfigurationFailsWithItsText) {
  scratch.file("config/runtime.json", "{\"workers\":");
  auto built = build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "runtime configuration is unavailable");
}

TEST_F(Construction, ConfigurationPathWithoutDirectoryFails) {
  auto built = BridgeSupervisor::new_with_home(runtime::ConfigurationStore("runtime.json"), log,
                                               credentials, home, bridge);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "runtime configuration is unavailable");
}

// The one-time merge of the workers' folders: saved when roots changed or workers exist.
TEST_F(Construction, FolderMergeIsSavedOnlyWithWorkers) {
  const std::string project = scratch.dir("projects/a");
  struct Case {
    const char* name;
    std::vector<std::string> worker_roots;  // empty list: no worker at all
    bool with_worker;
    bool saved;
    bool logged;
  };
  for (const Case& c : {
           Case{"roots merged", {project}, true, true, true},
           Case{"worker without roots", {}, true, true, false},
           Case{"no worker", {}, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    runtime::RuntimeConfiguration initial;
    if (c.with_worker) {
      auto worker = worker_of(HarnessKind::Codex);
      worker.allowed_roots = c.worker_roots;
      initial.workers.emplace(HarnessKind::Codex, worker);
    }
    save(initial);
    const std::string before = read_text(config_dir() + "/runtime.json");
    const std::size_t logged_before = log->recent().size();

    auto supervisor = make();
    ASSERT_TRUE(supervisor);
    auto stored = store().load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->folders_unified, c.saved);
    EXPECT_EQ(read_text(config_dir() + "/runtime.json") != before, c.saved);
    EXPECT_EQ(
        *supervisor->configuration.lock(), c.saved ? *stored : [&] {
          auto in_memory = initial;
          in_memory.folders_unified = true;
          return in_memory;
        }());
    if (c.logged) {
      EXPECT_EQ(stored->local_project_roots, std::vector<std::string>{project});
      EXPECT_EQ(stored->local_project_revision, 1u);
      ASSERT_EQ(log->recent().size(), logged_before + 1);
      EXPECT_EQ(log->recent().back().category, "local_projects_unified");
      EXPECT_FALSE(log->recent().back().harness_kind.has_value());
    } else {
      EXPECT_EQ(log->recent().size(), logged_before);
    }
  }
}

TEST_F(Construction, AlreadyUnifiedConfigurationIsNotRewritten) {
  runtime::RuntimeConfiguration initial;
  initial.folders_unified = true;
  initial.workers.emplace(HarnessKind::Grok, worker_of(HarnessKind::Grok));
  save(initial);
  const auto modified = fs::last_write_time(config_dir() + "/runtime.json");
  const std::string before = read_text(config_dir() + "/runtime.json");
  ASSERT_TRUE(make());
  EXPECT_EQ(read_text(config_dir() + "/runtime.json"), before);
  EXPECT_EQ(fs::last_write_time(config_dir() + "/runtime.json"), modified);
}

}  // namespace
}  // namespace quarn::supervisor::testing
