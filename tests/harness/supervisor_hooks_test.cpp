// The supervisor's hook operations through the real installers, in a scratch home.
#include "harness/desktop_integration.h"
#include "hook_home.h"
#include "supervisor_fixture.h"

namespace quarn::harness::testing {
namespace {

using runtime::HarnessKind;
using supervisor::testing::worker_of;

class SupervisorOnRealHooks : public supervisor::testing::SupervisorTest {
 protected:
  mode_t saved_mask = ::umask(022);
  ~SupervisorOnRealHooks() override { ::umask(saved_mask); }

  void adjust(supervisor::SupervisorServices& services) override {
    services.harness = desktop_harness_integration(time);
  }
  std::string file(const std::string& relative) const { return read_text(*home + "/" + relative); }
};

TEST_F(SupervisorOnRealHooks, EnsureAndRemoveLeaveTheGoldenFiles) {
  bridge = std::string(kBridge);
  runtime::RuntimeConfiguration configuration;
  configuration.workers.emplace(HarnessKind::ClaudeCode, worker_of(HarnessKind::ClaudeCode));
  auto antigravity = worker_of(HarnessKind::Antigravity, "worker-2");
  antigravity.adapter_protocol = "antigravity_hooks";
  configuration.workers.emplace(HarnessKind::Antigravity, antigravity);
  save(configuration);
  auto supervisor = make();
  ASSERT_TRUE(supervisor);

  ASSERT_EQ(supervisor->ensure_claude_hooks(), (std::expected<void, std::string>()));
  ASSERT_EQ(supervisor->ensure_configured_hooks(), (std::expected<void, std::string>()));
  EXPECT_EQ(file(".claude/settings.json"), golden("claude-production.json"));
  // Committed at once: the file stays after the record is gone.
  EXPECT_EQ(file(".gemini/config/hooks.json"), golden("antigravity-production.json"));
  EXPECT_EQ(categories().back(),
            std::string(runtime::sanitize_category("claude_hooks_installed")) + "/info");

  EXPECT_TRUE(supervisor->remove_claude_hooks());
  EXPECT_EQ(file(".claude/settings.json"), "{}\n");
  EXPECT_TRUE(supervisor->remove_claude_hooks());  // nothing left to remove

  // A settings file the installer refuses reaches the supervisor as its message.
  scratch.file("home/.claude/settings.json", "[]");
  EXPECT_EQ(
      supervisor->ensure_claude_hooks(),
      (std::expected<void, std::string>(std::unexpect, "Claude Code settings are not valid JSON")));
  EXPECT_FALSE(supervisor->remove_claude_hooks());
}

}  // namespace
}  // namespace quarn::harness::testing
