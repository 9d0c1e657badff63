#include "platform/polkit_presence.h"

#include <polkit/polkit.h>
#include <unistd.h>

#include "platform/secret_service.h"

namespace quarn::platform {

PolkitPresenceGate::PolkitPresenceGate(std::string action) : action_(std::move(action)) {}

bool PolkitPresenceGate::confirm_presence() {
  GError* error = nullptr;
  PolkitAuthority* authority = polkit_authority_get_sync(nullptr, &error);
  if (!authority) {
    g_clear_error(&error);
    return false;
  }
  PolkitSubject* subject = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
  PolkitAuthorizationResult* result = polkit_authority_check_authorization_sync(
      authority, subject, action_.c_str(), nullptr,
      POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION, nullptr, &error);
  const bool authorized = result && polkit_authorization_result_get_is_authorized(result);
  if (result) g_object_unref(result);
  g_clear_error(&error);
  g_object_unref(subject);
  g_object_unref(authority);
  return authorized;
}

std::shared_ptr<trust::PresenceKeyStore> open_presence_key_store() {
  return std::make_shared<trust::PresenceKeyStore>(
      std::make_shared<SecretServiceBackend>(std::string(kCredentialService),
                                             std::string(trust::kPresenceKeyLabel)),
      std::make_shared<PolkitPresenceGate>());
}

}  // namespace quarn::platform
