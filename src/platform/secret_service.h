// The credential store's backend on the freedesktop Secret Service (the desktop's keyring),
// reached through libsecret on the session bus.
//
// Items are stored with the attributes `service` and `account`; the schema name tells the two
// layouts apart: "one.quarn.desktop.Credential" for current items and
// "one.quarn.desktop.LegacyCredential" for items of the older layout that still wait to be
// migrated. New items go to the default collection.
//
// Silent access (everything but the migration's steps on legacy items) never asks the user: an
// item in a locked collection, or a change the service would only make after a prompt, fails
// with CredentialError. Interactive access may let the service ask the user to unlock. With no
// Secret Service reachable every operation fails; tokens never fall back to a file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/credential_store.h"

namespace quarn {

inline constexpr std::string_view kCredentialService = "one.quarn.desktop";

class SecretServiceBackend final : public CredentialBackend {
 public:
  // `service` is the value of the items' `service` attribute; new items are labelled `label`,
  // or "<service> <account>" without one.
  explicit SecretServiceBackend(std::string service = std::string(kCredentialService),
                                std::optional<std::string> label = std::nullopt);

  CredentialResult<std::optional<SecretBytes>> read(std::string_view account, bool legacy,
                                                    bool interactive) override;
  CredentialResult<bool> legacy_exists(std::string_view account) override;
  CredentialResult<void> write(std::string_view account,
                               std::span<const std::uint8_t> value) override;
  CredentialResult<void> delete_item(std::string_view account, bool legacy,
                                     bool interactive) override;

 private:
  std::string service_;
  std::optional<std::string> label_;
};

// The application's credential store: created once at start-up and shared.
std::shared_ptr<CredentialStore> open_secret_service_credential_store(
    std::string service = std::string(kCredentialService));

}  // namespace quarn
