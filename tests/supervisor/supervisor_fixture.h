// A supervisor built over a scratch configuration directory, virtual time, an in-memory
// credential store and scripted doubles of the harness integration and the permissions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory_credential_backend.h"
#include "runtime/configuration_store.h"
#include "runtime/redacted_log.h"
#include "scratch_dir.h"
#include "supervisor/supervisor.h"
#include "virtual_time.h"

namespace quarn::supervisor::testing {

using quarn::testing::ScratchDir;
using quarn::testing::VirtualTime;
using runtime::HarnessKind;

// Records every call and answers what the test scripted.
class FakeHarness final : public HarnessIntegration {
 public:
  class Change final : public PendingHookChange {
   public:
    explicit Change(FakeHarness& owner) : owner_(owner) {}
    ~Change() override {
      if (!committed_) ++owner_.rollbacks;
    }
    std::expected<void, HookConfigError> commit() override {
      owner_.calls.push_back("commit");
      committed_ = owner_.commit_result.has_value();
      return owner_.commit_result;
    }

   private:
    FakeHarness& owner_;
    bool committed_ = false;
  };

  std::expected<bool, ClaudeSettingsError> claude_result = false;
  bool claude_removal = true;
  std::function<void()> during_claude_removal;  // runs inside the removal, e.g. to break the disk
  // nullopt: nothing to do; a value: a prepared change.
  std::expected<bool, HookConfigError> antigravity_result = true;
  std::expected<void, HookConfigError> commit_result;
  // false: nothing to remove; true: a prepared removal.
  std::expected<bool, HookConfigError> antigravity_removal = false;
  std::expected<std::optional<RuntimeGlobalLocalStatus>, std::string> runtime_global =
      std::optional<RuntimeGlobalLocalStatus>();
  std::vector<std::string> calls;
  int rollbacks = 0;                                    // prepared changes dropped without a commit
  std::vector<std::optional<std::string>> codex_homes;  // as passed to prepare_runtime_global
  // What read_probes answers (set from any thread through set_probes), and its calls.
  std::mutex probe_mutex;
  std::vector<AntigravityProbe> probes;
  std::vector<std::string> probe_reads;

  std::expected<bool, ClaudeSettingsError> ensure_claude_hooks(const std::string& home,
                                                               const std::string& bridge,
                                                               Channel) override {
    calls.push_back("ensure_claude " + home + " " + bridge);
    return claude_result;
  }
  bool remove_claude_hooks(const std::string& home, Channel) override {
    calls.push_back("remove_claude " + home);
    if (during_claude_removal) during_claude_removal();
    return claude_removal;
  }
  std::expected<std::unique_ptr<PendingHookChange>, HookConfigError> ensure_antigravity_hooks(
      const std::string& home, const std::string& bridge, Channel) override {
    calls.push_back("ensure_antigravity " + home + " " + bridge);
    if (!antigravity_result) return std::unexpected(antigravity_result.error());
    if (!*antigravity_result) return nullptr;
    return std::make_unique<Change>(*this);
  }
  std::expected<std::unique_ptr<PendingHookChange>, HookConfigError> remove_antigravity_hooks(
      const std::string& home, Channel) override {
    calls.push_back("remove_antigravity " + home);
    if (!antigravity_removal) return std::unexpected(antigravity_removal.error());
    if (!*antigravity_removal) return nullptr;
    return std::make_unique<Change>(*this);
  }
  std::vector<AntigravityProbe> read_probes(const std::string& home, Channel,
                                            const std::vector<std::string>& roots) override {
    std::lock_guard lock(probe_mutex);
    probe_reads.push_back(home + " " + std::to_string(roots.size()));
    return probes;
  }
  void set_probes(std::vector<AntigravityProbe> next) {
    std::lock_guard lock(probe_mutex);
    probes = std::move(next);
  }
  std::expected<std::optional<RuntimeGlobalLocalStatus>, std::string> prepare_runtime_global(
      const std::string&, HarnessKind kind, const std::optional<std::string>& codex_home) override {
    calls.push_back("prepare_runtime_global " + std::string(runtime::to_string(kind)));
    codex_homes.push_back(codex_home);
    return runtime_global;
  }
};

class FakePermissions final : public SystemPermissions {
 public:
  bool screen = false;
  bool input = false;
  bool screen_recording() override { return screen; }
  bool accessibility() override { return input; }
};

inline runtime::WorkerConfiguration worker_of(HarnessKind kind, std::string id = "worker-1") {
  runtime::WorkerConfiguration worker;
  worker.worker_id = std::move(id);
  worker.kind = kind;
  worker.executable_path = "/usr/local/bin/tool";
  return worker;
}

class SupervisorTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  VirtualTime time;
  std::shared_ptr<FakeHarness> harness = std::make_shared<FakeHarness>();
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<CredentialStore> credentials = std::make_shared<KeychainCredentialStore>(
      std::make_unique<quarn::testing::MemoryCredentialBackend>());
  std::shared_ptr<runtime::RedactedLog> log;
  std::optional<std::string> home;
  std::optional<std::string> bridge = std::string("/opt/quarn/quarn-bridge");
  BrowserSearchLocations browsers;  // finds nothing unless a test adds candidates

  SupervisorTest() {
    log = std::make_shared<runtime::RedactedLog>(scratch / "logs/runtime.log", time);
    home = scratch.dir("home");
    // A store with nothing of the older layout left, as after the first start.
    EXPECT_EQ(credentials->complete_migration_silently(), CredentialResult<bool>(true));
  }

  // Lets a fixture hand in its own time, tasks, executors or service origin.
  virtual void adjust(SupervisorServices&) {}

  std::string config_dir() const { return scratch / "config"; }
  runtime::ConfigurationStore store() const {
    return runtime::ConfigurationStore::in_directory(config_dir());
  }
  void save(const runtime::RuntimeConfiguration& configuration) const {
    ASSERT_TRUE(store().save(configuration).has_value());
  }

  std::expected<std::shared_ptr<BridgeSupervisor>, std::string> build() {
    SupervisorServices services{
        .clock = &time,
        .channel = Channel::Production,
        .harness = harness,
        .permissions = permissions,
        .browser_locations = browsers,
    };
    adjust(services);
    return BridgeSupervisor::new_with_home(store(), log, credentials, home, bridge,
                                           std::move(services));
  }
  std::shared_ptr<BridgeSupervisor> make() {
    auto built = build();
    if (!built) ADD_FAILURE() << built.error();
    return built ? *built : nullptr;
  }

  std::vector<std::string> categories() const {
    std::vector<std::string> out;
    for (const auto& entry : log->recent()) out.push_back(entry.category + "/" + entry.level);
    return out;
  }
};

}  // namespace quarn::supervisor::testing
