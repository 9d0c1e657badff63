#include "supervisor/system_permissions.h"

namespace quarn::supervisor {
namespace {

class UnconfirmedSystemPermissions final : public SystemPermissions {
 public:
  bool screen_recording() override { return false; }
  bool accessibility() override { return false; }
};

}  // namespace

std::shared_ptr<SystemPermissions> unconfirmed_system_permissions() {
  static const auto instance = std::make_shared<UnconfirmedSystemPermissions>();
  return instance;
}

}  // namespace quarn::supervisor
