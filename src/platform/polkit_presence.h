// User presence through polkit: before every signature with the presence key, the
// application's own action is checked for this process with user interaction allowed, so the
// desktop's authentication agent asks the user to authenticate. The action's defaults are
// "auth_self", never kept, so every signature asks again (config/polkit/, installed by
// scripts/setup). No agent, a refusal, a cancel or no polkit at all: nothing is signed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "trust/presence.h"

namespace quarn::platform {

inline constexpr std::string_view kPresenceAction = "one.quarn.desktop.local-presence";

class PolkitPresenceGate final : public trust::PresenceGate {
 public:
  explicit PolkitPresenceGate(std::string action = std::string(kPresenceAction));
  // Blocks until polkit answers (the user may take as long as they like).
  bool confirm_presence() override;

 private:
  const std::string action_;
};

// The application's presence key store: the key in the Secret Service (an item labelled
// "one.quarn.desktop.local-presence.v2", never a file), presence through polkit.
std::shared_ptr<trust::PresenceKeyStore> open_presence_key_store();

}  // namespace quarn::platform
