// The two desktop permissions that computer attempts need, read without ever prompting the user.
//
// The platform layer that can answer them is handed in by the application; until then
// `unconfirmed_system_permissions` reports both as not granted, so nothing is claimed on a
// permission that was never checked.
#pragma once

#include <memory>

namespace quarn::supervisor {

class SystemPermissions {
 public:
  virtual ~SystemPermissions() = default;
  virtual bool screen_recording() = 0;  // screen capture is allowed
  virtual bool accessibility() = 0;     // synthetic input and window control are allowed
};

std::shared_ptr<SystemPermissions> unconfirmed_system_permissions();

}  // namespace quarn::supervisor
