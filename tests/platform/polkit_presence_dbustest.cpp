// The presence gate against a real polkitd. Runs only inside tests/platform/polkit_session.sh,
// which provides a private polkitd with the application's action and a test-only action that
// is always allowed; never against the machine's own polkit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/polkit_presence.h"

namespace quarn::platform {
namespace {

#define REQUIRE_PRIVATE_POLKIT()                   \
  if (std::getenv("QUARN_POLKIT_TEST") == nullptr) \
  GTEST_SKIP() << "needs the private polkitd of tests/platform/polkit_session.sh"

TEST(PolkitPresence, ProductActionWithoutAnAgentIsRefused) {
  REQUIRE_PRIVATE_POLKIT();
  // "auth_self" with nobody to ask: no presence, no signature.
  EXPECT_FALSE(PolkitPresenceGate().confirm_presence());
}

TEST(PolkitPresence, AnAllowedActionIsGranted) {
  REQUIRE_PRIVATE_POLKIT();
  EXPECT_TRUE(PolkitPresenceGate("one.quarn.desktop.test-allowed").confirm_presence());
  EXPECT_FALSE(PolkitPresenceGate("one.quarn.desktop.no-such-action").confirm_presence());
}

}  // namespace
}  // namespace quarn::platform
