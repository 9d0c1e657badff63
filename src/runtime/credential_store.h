// The credential store: the device token and one worker token per harness kind, kept in the
// desktop's secret store. The store caches what it read, refuses to read while items of the
// older layout may still wait to be migrated, and migrates or discards them on request. The
// secret store itself sits behind `CredentialBackend`, four operations wide, so the store's
// logic runs the same over the Secret Service and over a test double.
//
// Every operation may block on the secret store (the migration operations may even wait for
// the user to unlock it): call them from a blocking-pool thread, never from the UI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/secret.h"

namespace quarn {

// The single failure of the credential store. It carries no detail on purpose: callers turn
// it into their own texts, and nothing about a token can leak through it.
struct CredentialError {
  friend bool operator==(CredentialError, CredentialError) = default;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// What the store needs of a secret store. `legacy` selects the older item layout;
// `interactive` allows the secret store to ask the user (to unlock); without it, an access
// that would need the user fails instead. Implementations must be safe to call from several
// threads at once.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // The item's bytes, or nothing when there is no item. Bytes that are not UTF-8 text fail.
  virtual CredentialResult<std::optional<SecretBytes>> read(std::string_view account, bool legacy,
                                                            bool interactive) = 0;
  // Whether a legacy item exists; never asks the user.
  virtual CredentialResult<bool> legacy_exists(std::string_view account) = 0;
  // Creates or replaces the item; always the current layout, never asks the user.
  virtual CredentialResult<void> write(std::string_view account,
                                       std::span<const std::uint8_t> value) = 0;
  // Removes the item; a missing item counts as removed.
  virtual CredentialResult<void> delete_item(std::string_view account, bool legacy,
                                             bool interactive) = 0;

  // Token text is UTF-8 (NUL included, as any other code point); shared by the store's input
  // check and the backends' output check so that the two agree byte for byte.
  static bool is_token_text(std::span<const std::uint8_t> bytes);
};

// Kinds are harness kinds' wire names ("codex", "claude_code", "opencode", "grok",
// "antigravity", "custom"), byte-exact; any other text fails with CredentialError.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual CredentialResult<void> store_device_token(const SecretBytes& token) = 0;
  virtual CredentialResult<std::optional<SecretBytes>> get_device_token() = 0;
  virtual CredentialResult<bool> has_device_token() = 0;
  virtual CredentialResult<void> delete_device_token() = 0;
  virtual CredentialResult<void> store_worker_token(std::string_view kind,
                                                    const SecretBytes& token) = 0;
  virtual CredentialResult<std::optional<SecretBytes>> get_worker_token(std::string_view kind) = 0;
  virtual CredentialResult<void> delete_worker_token(std::string_view kind) = 0;
  // Forgets remembered failures, so that the next read asks the secret store again; cached
  // tokens and cached absences stay. Call it before retrying after the user acted.
  virtual void reset_access_cache() = 0;
  virtual CredentialResult<bool> needs_legacy_migration() = 0;
  // Moves legacy items to the current layout; may ask the user to unlock.
  virtual CredentialResult<void> migrate_legacy_credentials() = 0;
  // Finishes the migration without asking anyone when no legacy item is left: true when the
  // migration is finished or was not needed, false when legacy items remain.
  virtual CredentialResult<bool> complete_migration_silently() = 0;
  // Deletes every legacy item (may ask the user to unlock); current items are not touched.
  virtual CredentialResult<void> discard_legacy_credentials() = 0;
};

// The store over a backend: caches, storage-version marker, migration.
class KeychainCredentialStore final : public CredentialStore {
 public:
  explicit KeychainCredentialStore(std::unique_ptr<CredentialBackend> backend);

  CredentialResult<void> store_device_token(const SecretBytes& token) override;
  CredentialResult<std::optional<SecretBytes>> get_device_token() override;
  CredentialResult<bool> has_device_token() override;
  CredentialResult<void> delete_device_token() override;
  CredentialResult<void> store_worker_token(std::string_view kind,
                                            const SecretBytes& token) override;
  CredentialResult<std::optional<SecretBytes>> get_worker_token(std::string_view kind) override;
  CredentialResult<void> delete_worker_token(std::string_view kind) override;
  void reset_access_cache() override;
  CredentialResult<bool> needs_legacy_migration() override;
  CredentialResult<void> migrate_legacy_credentials() override;
  CredentialResult<bool> complete_migration_silently() override;
  CredentialResult<void> discard_legacy_credentials() override;

 private:
  enum class CacheState { Value, Missing, Unavailable };
  struct CachedCredential {
    CacheState state = CacheState::Missing;
    SecretBytes value;  // only in state Value
  };

  CredentialResult<std::optional<SecretBytes>> read(std::string_view account);
  CredentialResult<void> write(std::string_view account, std::span<const std::uint8_t> value);
  CredentialResult<void> delete_account(std::string_view account);
  CredentialResult<void> migrate_account(std::string_view account);
  CredentialResult<void> write_storage_version();
  CredentialResult<std::optional<SecretBytes>> cached_device();

  static CredentialResult<std::optional<SecretBytes>> answer(const CachedCredential& entry);
  static CachedCredential remember(const CredentialResult<std::optional<SecretBytes>>& outcome);

  // Declaration order is the lock order: the operation lock, then one cache lock.
  std::unique_ptr<CredentialBackend> backend_;
  std::mutex operation_mutex_;  // serialises every secret-store operation of the store
  std::mutex device_mutex_;
  std::optional<CachedCredential> device_cache_;  // empty: not read yet
  std::mutex worker_mutex_;
  std::unordered_map<std::string, CachedCredential> worker_cache_;  // by kind; absent: not read
};

}  // namespace quarn
