#include "runtime/credential_store.h"

#include <algorithm>
#include <array>
#include <utility>
#include "common/unicode.h"

namespace quarn {

namespace {

constexpr std::string_view kDeviceAccount = "desktop-device-token";
constexpr std::string_view kWorkerAccountPrefix = "desktop-worker-token:";
constexpr std::string_view kStorageVersionAccount = "credential-storage-version";
constexpr std::string_view kStorageVersion = "1";

// Migration order: the device token, then the worker kinds in their declared order.
constexpr std::array<std::string_view, 6> kWorkerKinds = {"codex", "claude_code", "opencode",
                                                          "grok",  "antigravity", "custom"};

std::optional<std::string> worker_account(std::string_view kind) {
  if (std::find(kWorkerKinds.begin(), kWorkerKinds.end(), kind) == kWorkerKinds.end()) {
    return std::nullopt;
  }
  return std::string(kWorkerAccountPrefix) + std::string(kind);
}

std::array<std::string, 7> migrated_accounts() {
  std::array<std::string, 7> accounts;
  accounts[0] = std::string(kDeviceAccount);
  for (std::size_t i = 0; i < kWorkerKinds.size(); ++i) {
    accounts[i + 1] = *worker_account(kWorkerKinds[i]);
  }
  return accounts;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same_bytes(const SecretBytes& a, std::span<const std::uint8_t> b) {
  return a == SecretBytes(b.data(), b.size());  // constant-time compare; the copy wipes itself
}

const auto kFailure = std::unexpected(CredentialError{});

}  // namespace

bool CredentialBackend::is_token_text(std::span<const std::uint8_t> bytes) {
  return unicode::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

KeychainCredentialStore::KeychainCredentialStore(std::unique_ptr<CredentialBackend> backend)
    : backend_(std::move(backend)) {}

// ---- internal operations (callers hold the operation lock) ----

CredentialResult<std::optional<SecretBytes>> KeychainCredentialStore::read(
    std::string_view account) {
  // While legacy items may exist, a current-layout answer could be stale or missing: refuse.
  auto needed = needs_legacy_migration();
  if (!needed || *needed) return kFailure;
  return backend_->read(account, false, false);
}

CredentialResult<void> KeychainCredentialStore::write(std::string_view account,
                                                      std::span<const std::uint8_t> value) {
  if (!backend_->write(account, value)) return kFailure;
  auto stored = backend_->read(account, false, false);
  if (!stored || !*stored || !same_bytes(**stored, value)) return kFailure;
  return {};
}

CredentialResult<void> KeychainCredentialStore::delete_account(std::string_view account) {
  auto needed = needs_legacy_migration();
  if (!needed || *needed) return kFailure;
  if (!backend_->delete_item(account, false, false)) return kFailure;
  auto remaining = backend_->read(account, false, false);
  if (!remaining || *remaining) return kFailure;
  return {};
}

CredentialResult<void> KeychainCredentialStore::migrate_account(std::string_view account) {
  auto current = backend_->read(account, false, false);
  if (!current) return kFailure;
  auto exists = backend_->legacy_exists(account);
  if (!exists) return kFailure;
  if (!*exists) return {};

  auto legacy = backend_->read(account, true, true);
  if (!legacy || !*legacy) return kFailure;
  if (!*current) {
    if (!write(account, (*legacy)->bytes())) return kFailure;
  } else if (!(**current == **legacy)) {
    return kFailure;  // two different values: keep both until the user discards the old one
  }

  if (!backend_->delete_item(account, true, true)) return kFailure;
  auto still = backend_->legacy_exists(account);
  if (!still || *still) return kFailure;
  return {};
}

CredentialResult<void> KeychainCredentialStore::write_storage_version() {
  if (!write(kStorageVersionAccount, bytes_of(kStorageVersion))) return kFailure;
  reset_access_cache();
  return {};
}

CredentialResult<std::optional<SecretBytes>> KeychainCredentialStore::answer(
    const CachedCredential& entry) {
  switch (entry.state) {
    case CacheState::Value:
      return std::optional<SecretBytes>(entry.value.clone());
    case CacheState::Missing:
      return std::optional<SecretBytes>();
    case CacheState::Unavailable:
      break;
  }
  return kFailure;
}

KeychainCredentialStore::CachedCredential KeychainCredentialStore::remember(
    const CredentialResult<std::optional<SecretBytes>>& outcome) {
  if (!outcome) return {CacheState::Unavailable, {}};
  if (!*outcome) return {CacheState::Missing, {}};
  return {CacheState::Value, (*outcome)->clone()};
}

CredentialResult<std::optional<SecretBytes>> KeychainCredentialStore::cached_device() {
  std::lock_guard operation(operation_mutex_);
  // The cache lock stays held across the read so that concurrent callers wait for its
  // outcome instead of asking the secret store again.
  std::lock_guard cache(device_mutex_);
  if (device_cache_) return answer(*device_cache_);
  auto outcome = read(kDeviceAccount);
  device_cache_ = remember(outcome);
  return outcome;
}

// ---- the device token ----

CredentialResult<void> KeychainCredentialStore::store_device_token(const SecretBytes& token) {
  if (!CredentialBackend::is_token_text(token.bytes())) return kFailure;
  std::lock_guard operation(operation_mutex_);
  if (!write(kDeviceAccount, token.bytes())) return kFailure;
  std::lock_guard cache(device_mutex_);
  device_cache_ = CachedCredential{CacheState::Value, token.clone()};
  return {};
}

CredentialResult<std::optional<SecretBytes>> KeychainCredentialStore::get_device_token() {
  return cached_device();
}

CredentialResult<bool> KeychainCredentialStore::has_device_token() {
  auto token = cached_device();
  if (!token) return kFailure;
  return token->has_value();
}

CredentialResult<void> KeychainCredentialStore::delete_device_token() {
  std::lock_guard operation(operation_mutex_);
  if (!delete_account(kDeviceAccount)) return kFailure;
  std::lock_guard cache(device_mutex_);
  device_cache_ = CachedCredential{CacheState::Missing, {}};
  return {};
}

// ---- worker tokens ----

CredentialResult<void> KeychainCredentialStore::store_worker_token(std::string_view kind,
                                                                   const SecretBytes& token) {
  auto account = worker_account(kind);
  if (!account || !CredentialBackend::is_token_text(token.bytes())) return kFailure;
  std::lock_guard operation(operation_mutex_);
  if (!write(*account, token.bytes())) return kFailure;
  std::lock_guard cache(worker_mutex_);
  worker_cache_.insert_or_assign(std::string(kind),
                                 CachedCredential{CacheState::Value, token.clone()});
  return {};
}

CredentialResult<std::optional<SecretBytes>> KeychainCredentialStore::get_worker_token(
    std::string_view kind) {
  auto account = worker_account(kind);
  if (!account) return kFailure;
  std::lock_guard operation(operation_mutex_);
  std::lock_guard cache(worker_mutex_);
  if (auto it = worker_cache_.find(std::string(kind)); it != worker_cache_.end()) {
    return answer(it->second);
  }
  auto outcome = read(*account);
  worker_cache_.insert_or_assign(std::string(kind), remember(outcome));
  return outcome;
}

CredentialResult<void> KeychainCredentialStore::delete_worker_token(std::string_view kind) {
  auto account = worker_account(kind);
  if (!account) return kFailure;
  std::lock_guard operation(operation_mutex_);
  if (!delete_account(*account)) return kFailure;
  std::lock_guard cache(worker_mutex_);
  worker_cache_.insert_or_assign(std::string(kind), CachedCredential{CacheState::Missing, {}});
  return {};
}

void KeychainCredentialStore::reset_access_cache() {
  {
    std::lock_guard cache(device_mutex_);
    if (device_cache_ && device_cache_->state == CacheState::Unavailable) device_cache_.reset();
  }
  std::lock_guard cache(worker_mutex_);
  std::erase_if(worker_cache_,
                [](const auto& entry) { return entry.second.state == CacheState::Unavailable; });
}

// ---- the storage-version marker and migration ----

CredentialResult<bool> KeychainCredentialStore::needs_legacy_migration() {
  auto marker = backend_->read(kStorageVersionAccount, false, false);
  if (!marker) return kFailure;
  if (!*marker) return true;
  if ((*marker)->view() == kStorageVersion) return false;
  return kFailure;  // a layout this build does not know: touch nothing
}

CredentialResult<void> KeychainCredentialStore::migrate_legacy_credentials() {
  std::lock_guard operation(operation_mutex_);
  auto needed = needs_legacy_migration();
  if (!needed) return kFailure;
  if (!*needed) return {};
  for (const auto& account : migrated_accounts()) {
    if (!migrate_account(account)) return kFailure;
  }
  return write_storage_version();
}

CredentialResult<bool> KeychainCredentialStore::complete_migration_silently() {
  std::lock_guard operation(operation_mutex_);
  auto needed = needs_legacy_migration();
  if (!needed) return kFailure;
  if (!*needed) return true;
  for (const auto& account : migrated_accounts()) {
    auto exists = backend_->legacy_exists(account);
    if (!exists) return kFailure;
    if (*exists) return false;
  }
  if (!write_storage_version()) return kFailure;
  return true;
}

CredentialResult<void> KeychainCredentialStore::discard_legacy_credentials() {
  std::lock_guard operation(operation_mutex_);
  auto needed = needs_legacy_migration();
  if (!needed) return kFailure;
  if (!*needed) return {};
  for (const auto& account : migrated_accounts()) {
    if (!backend_->delete_item(account, true, true)) return kFailure;
    auto exists = backend_->legacy_exists(account);
    if (!exists || *exists) return kFailure;
  }
  return write_storage_version();
}

}  // namespace quarn
