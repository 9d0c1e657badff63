#include "platform/code_signature.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "harness_tree.h"

namespace quarn::platform {
namespace {

TEST(UnsignedExecutables, ExecutablesAreTrustedByContentAlone) {
  runtime::testing::HarnessTree tree;
  const std::string path = tree.file("tool", "content");
  UnsignedExecutables tool;
  EXPECT_EQ(trust::codesign_team_id(tool, path), std::nullopt);
  EXPECT_EQ(trust::cached_team_id(tool, path), std::nullopt);
  auto verified = trust::verify_executable_with(tool, path);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->sha256, sha256_hex(std::string("content")));
  EXPECT_EQ(verified->team_id, std::nullopt);
  // A changed executable is accepted by content unless the configuration names a team, which
  // nothing here can match.
  trust::ConfiguredIdentity configured{path, std::string(64, '0'), std::nullopt, std::nullopt};
  auto state = trust::executable_file_state(tool, path, configured.executable_sha256);
  EXPECT_EQ(trust::decide_executable_identity(tool, configured, state, {}).kind,
            trust::ExecutableIdentityDecision::Kind::Updated);
  configured.team_id = "ABCDE12345";
  EXPECT_EQ(trust::decide_executable_identity(tool, configured, state, {}).kind,
            trust::ExecutableIdentityDecision::Kind::Rejected);
}

}  // namespace
}  // namespace quarn::platform
