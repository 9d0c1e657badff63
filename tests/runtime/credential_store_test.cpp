#include "runtime/credential_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "memory_credential_backend.h"

namespace quarn {
namespace {

using testing::MemoryCredentialBackend;
using Op = MemoryCredentialBackend::Op;

constexpr std::string_view kMarker = "credential-storage-version";
constexpr std::string_view kDevice = "desktop-device-token";
constexpr std::string_view kCodex = "desktop-worker-token:codex";

// Test tokens are made up, so describing a result as text keeps the assertions readable.
std::string describe(const CredentialResult<std::optional<SecretBytes>>& result) {
  if (!result) return "<error>";
  if (!*result) return "<none>";
  return std::string((*result)->view());
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  CredentialStoreTest() { reopen(); }

  // A new store (empty caches) over a new backend.
  void reopen() {
    auto owned = std::make_unique<MemoryCredentialBackend>();
    backend = owned.get();
    store = std::make_unique<KeychainCredentialStore>(std::move(owned));
  }
  void mark_current() { backend->put(kMarker, false, "1"); }
  std::size_t calls_for(Op op, std::string_view account) const {
    std::size_t n = 0;
    for (const auto& call : backend->calls()) n += call.op == op && call.account == account;
    return n;
  }
  bool any_interactive() const {
    for (const auto& call : backend->calls()) {
      if (call.interactive) return true;
    }
    return false;
  }

  MemoryCredentialBackend* backend = nullptr;
  std::unique_ptr<KeychainCredentialStore> store;
};

TEST_F(CredentialStoreTest, FreshStoreRefusesReadsUntilMigrationCompletesSilently) {
  backend->put(kDevice, false, "dev-token");

  EXPECT_EQ(describe(store->get_device_token()), "<error>");
  // Only the marker was asked; the device item itself was not touched.
  ASSERT_EQ(backend->call_count(), 1u);
  EXPECT_EQ(backend->calls()[0].account, kMarker);

  backend->clear_calls();
  EXPECT_EQ(describe(store->get_device_token()), "<error>");
  EXPECT_FALSE(store->has_device_token().has_value());
  EXPECT_EQ(backend->call_count(), 0u) << "a remembered failure must not ask again";

  EXPECT_FALSE(store->delete_device_token().has_value());
  EXPECT_EQ(calls_for(Op::Delete, kDevice), 0u);
  EXPECT_TRUE(backend->exists(kDevice, false));

  backend->clear_calls();
  ASSERT_EQ(store->complete_migration_silently(), true);
  EXPECT_TRUE(backend->holds(kMarker, false, "1"));
  EXPECT_EQ(calls_for(Op::LegacyExists, kDevice), 1u);
  EXPECT_EQ(calls_for(Op::LegacyExists, "desktop-worker-token:custom"), 1u);
  EXPECT_FALSE(any_interactive());

  // The completion forgot the failure, so the token is read now.
  EXPECT_EQ(describe(store->get_device_token()), "dev-token");
  EXPECT_EQ(store->has_device_token(), true);
  EXPECT_EQ(store->complete_migration_silently(), true);
}

TEST_F(CredentialStoreTest, AnswersFromTheCacheAfterTheFirstRead) {
  mark_current();
  backend->put(kDevice, false, "dev-token");

  EXPECT_EQ(describe(store->get_worker_token("codex")), "<none>");
  EXPECT_EQ(describe(store->get_device_token()), "dev-token");
  backend->clear_calls();

  EXPECT_EQ(describe(store->get_worker_token("codex")), "<none>");
  EXPECT_EQ(describe(store->get_device_token()), "dev-token");
  EXPECT_EQ(store->has_device_token(), true);
  EXPECT_EQ(backend->call_count(), 0u);
}

TEST_F(CredentialStoreTest, ResetForgetsOnlyFailures) {
  mark_current();
  backend->put(kDevice, false, "dev-token");
  backend->fail(Op::Read, kCodex);

  EXPECT_EQ(describe(store->get_device_token()), "dev-token");
  EXPECT_EQ(describe(store->get_worker_token("grok")), "<none>");
  EXPECT_EQ(describe(store->get_worker_token("codex")), "<error>");

  backend->clear_failures();
  backend->put(kCodex, false, "codex-token");
  backend->put(kDevice, false, "changed-elsewhere");
  backend->put("desktop-worker-token:grok", false, "grok-token");
  backend->clear_calls();
  EXPECT_EQ(describe(store->get_worker_token("codex")), "<error>");
  EXPECT_EQ(backend->call_count(), 0u);

  store->reset_access_cache();
  EXPECT_EQ(describe(store->get_device_token()), "dev-token");
  EXPECT_EQ(describe(store->get_worker_token("grok")), "<none>");
  EXPECT_EQ(backend->call_count(), 0u) << "cached values and absences survive a reset";
  EXPECT_EQ(describe(store->get_worker_token("codex")), "codex-token");
  EXPECT_EQ(calls_for(Op::Read, kCodex), 1u);
}

TEST_F(CredentialStoreTest, StoredTokensAreVerifiedAndServedFromCacheWhileMigrationIsPending) {
  ASSERT_TRUE(store->store_device_token(SecretBytes::from("dev-token")).has_value());
  ASSERT_TRUE(store->store_worker_token("antigravity", SecretBytes::from("ag-token")));
  // Each store wrote and then read its item back, silently, in the current layout.
  const auto calls = backend->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, Op::Write);
  EXPECT_EQ(calls[1].op, Op::Read);
  EXPECT_EQ(calls[1].account, kDevice);
  EXPECT_EQ(calls[3].account, "desktop-worker-token:antigravity");
  EXPECT_FALSE(any_interactive());

  backend->clear_calls();
  EXPECT_EQ(describe(store->get_device_token()), "dev-token");
  EXPECT_EQ(describe(store->get_worker_token("antigravity")), "ag-token");
  EXPECT_EQ(backend->call_count(), 0u);
  EXPECT_EQ(describe(store->get_worker_token("codex")), "<error>") << "no marker yet";
}

TEST_F(CredentialStoreTest, FailedWriteOrDeleteKeepsTheCachedToken) {
  mark_current();
  ASSERT_TRUE(store->store_device_token(SecretBytes::from("old")));

  backend->ignore(Op::Write);  // the write "succeeds" but the read-back shows the old value
  EXPECT_FALSE(store->store_device_token(SecretBytes::from("new")).has_value());
  backend->ignore(Op::Delete);
  EXPECT_FALSE(store->delete_device_token().has_value());
  backend->fail(Op::Read, kCodex);  // the read-back itself fails
  EXPECT_FALSE(store->store_worker_token("codex", SecretBytes::from("w")).has_value());

  backend->clear_calls();
  EXPECT_EQ(describe(store->get_device_token()), "old");
  EXPECT_EQ(backend->call_count(), 0u);
}

TEST_F(CredentialStoreTest, DeletingAMissingTokenSucceedsAndCachesTheAbsence) {
  mark_current();
  ASSERT_TRUE(store->delete_device_token().has_value());
  ASSERT_TRUE(store->delete_worker_token("custom").has_value());
  backend->clear_calls();
  EXPECT_EQ(store->has_device_token(), false);
  EXPECT_EQ(describe(store->get_worker_token("custom")), "<none>");
  EXPECT_EQ(backend->call_count(), 0u);

  ASSERT_TRUE(store->store_worker_token("custom", SecretBytes::from("c")));
  ASSERT_TRUE(store->delete_worker_token("custom"));
  EXPECT_FALSE(backend->exists("desktop-worker-token:custom", false));
  EXPECT_EQ(describe(store->get_worker_token("custom")), "<none>");
}

TEST_F(CredentialStoreTest, UnknownKindsAndNonTextTokensFailBeforeAnyAccess) {
  mark_current();
  for (std::string_view kind : {"Codex", "", "codex ", "claude-code", "desktop-device-token"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(store->get_worker_token(kind).has_value());
    EXPECT_FALSE(store->store_worker_token(kind, SecretBytes::from("t")).has_value());
    EXPECT_FALSE(store->delete_worker_token(kind).has_value());
  }
  EXPECT_FALSE(store->store_device_token(SecretBytes::from("\xff\xfe")).has_value());
  EXPECT_FALSE(store
                   ->store_worker_token("codex", SecretBytes::from("a\xc0\xaf"
                                                                   "b"))
                   .has_value());
  EXPECT_EQ(backend->call_count(), 0u);
}

TEST_F(CredentialStoreTest, NormalOperationsNeverAskTheUser) {
  mark_current();
  backend->put(kDevice, false, "dev-token");
  backend->set_locked(false, true);

  EXPECT_FALSE(store->get_device_token().has_value());
  EXPECT_FALSE(store->store_worker_token("codex", SecretBytes::from("w")).has_value());
  EXPECT_FALSE(store->delete_device_token().has_value());
  EXPECT_FALSE(any_interactive());

  // Unlocking elsewhere is not noticed until the caller resets the remembered failure.
  backend->set_locked(false, false);
  EXPECT_FALSE(store->get_device_token().has_value());
  store->reset_access_cache();
  EXPECT_EQ(describe(store->get_device_token()), "dev-token");
}

TEST_F(CredentialStoreTest, UnknownStorageVersionBlocksReadsDeletesAndMigration) {
  backend->put(kMarker, false, "2");
  backend->put(kDevice, false, "dev-token");

  EXPECT_FALSE(store->needs_legacy_migration().has_value());
  EXPECT_FALSE(store->get_device_token().has_value());
  EXPECT_FALSE(store->get_worker_token("codex").has_value());
  EXPECT_FALSE(store->delete_worker_token("codex").has_value());
  EXPECT_FALSE(store->migrate_legacy_credentials().has_value());
  EXPECT_FALSE(store->complete_migration_silently().has_value());
  EXPECT_FALSE(store->discard_legacy_credentials().has_value());
  EXPECT_TRUE(backend->holds(kMarker, false, "2"));
  EXPECT_TRUE(backend->holds(kDevice, false, "dev-token"));

  // Writes do not consult the marker.
  EXPECT_TRUE(store->store_worker_token("grok", SecretBytes::from("g")).has_value());
}

struct MigrationCase {
  const char* name;
  const char* current;  // nullptr: no item
  const char* legacy;
  bool succeeds;
  const char* current_after;
};
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class CredentialMigrationTest : public CredentialStoreTest,
                                public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(CredentialMigrationTest, MovesOrKeepsTheLegacyItem) {
  const auto& c = GetParam();
  if (c.current) backend->put(kDevice, false, c.current);
  if (c.legacy) backend->put(kDevice, true, c.legacy);
  backend->put("desktop-worker-token:grok", true, "grok-legacy");

  EXPECT_EQ(store->migrate_legacy_credentials().has_value(), c.succeeds);

  if (c.current_after) {
    EXPECT_TRUE(backend->holds(kDevice, false, c.current_after));
  } else {
    EXPECT_FALSE(backend->exists(kDevice, false));
  }
  if (c.succeeds) {
    EXPECT_FALSE(backend->exists(kDevice, true));
    EXPECT_TRUE(backend->holds("desktop-worker-token:grok", false, "grok-legacy"));
    EXPECT_FALSE(backend->exists("desktop-worker-token:grok", true));
    EXPECT_TRUE(backend->holds(kMarker, false, "1"));
    EXPECT_EQ(describe(store->get_device_token()), c.current_after ? c.current_after : "<none>");
  } else {
    EXPECT_TRUE(backend->holds(kDevice, true, c.legacy)) << "nothing is deleted on a conflict";
    EXPECT_TRUE(backend->exists("desktop-worker-token:grok", true)) << "the run stops at once";
    EXPECT_FALSE(backend->exists(kMarker, false));
  }
  // Only the steps on legacy items may ask the user.
  for (const auto& call : backend->calls()) {
    EXPECT_EQ(call.interactive, call.legacy && (call.op == Op::Read || call.op == Op::Delete));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialMigrationTest,
    ::testing::Values(MigrationCase{"nothing_to_move", nullptr, nullptr, true, nullptr},
                      MigrationCase{"legacy_only_is_copied", nullptr, "L", true, "L"},
                      MigrationCase{"equal_values_drop_the_legacy_item", "A", "A", true, "A"},
                      MigrationCase{"different_values_keep_both", "A", "B", false, "A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CredentialStoreTest, PartialMigrationIsSafeToRepeat) {
  backend->put(kDevice, true, "dev-legacy");
  backend->put(kCodex, true, "codex-legacy");
  backend->fail(Op::Read, kCodex);

  EXPECT_FALSE(store->migrate_legacy_credentials().has_value());
  EXPECT_TRUE(backend->holds(kDevice, false, "dev-legacy")) << "moved accounts stay moved";
  EXPECT_FALSE(backend->exists(kDevice, true));
  EXPECT_TRUE(backend->exists(kCodex, true));
  EXPECT_FALSE(backend->exists(kMarker, false));

  backend->clear_failures();
  backend->clear_calls();
  ASSERT_TRUE(store->migrate_legacy_credentials().has_value());
  EXPECT_EQ(calls_for(Op::Write, kDevice), 0u);
  EXPECT_TRUE(backend->holds(kCodex, false, "codex-legacy"));
  EXPECT_FALSE(backend->exists(kCodex, true));
  EXPECT_TRUE(backend->holds(kMarker, false, "1"));
}

TEST_F(CredentialStoreTest, SilentCompletionStopsAtTheFirstLegacyItemEvenWhenLocked) {
  backend->put("desktop-worker-token:opencode", true, "oc-legacy");
  backend->set_locked(true, true);

  EXPECT_EQ(store->complete_migration_silently(), false);
  EXPECT_EQ(calls_for(Op::LegacyExists, "desktop-worker-token:opencode"), 1u);
  EXPECT_EQ(calls_for(Op::LegacyExists, "desktop-worker-token:grok"), 0u);
  EXPECT_FALSE(backend->exists(kMarker, false));
  EXPECT_FALSE(any_interactive());
  EXPECT_EQ(store->needs_legacy_migration(), true);

  // The explicit migration may unlock the legacy layout.
  ASSERT_TRUE(store->migrate_legacy_credentials().has_value());
  EXPECT_TRUE(backend->holds("desktop-worker-token:opencode", false, "oc-legacy"));
  EXPECT_EQ(store->needs_legacy_migration(), false);
  EXPECT_EQ(describe(store->get_worker_token("opencode")), "oc-legacy");
}

TEST_F(CredentialStoreTest, DiscardDeletesLegacyItemsAndKeepsCurrentOnes) {
  backend->put(kDevice, false, "current");
  backend->put(kDevice, true, "older");
  backend->put(kCodex, true, "codex-older");
  ASSERT_FALSE(store->migrate_legacy_credentials().has_value());

  ASSERT_TRUE(store->discard_legacy_credentials().has_value());
  EXPECT_TRUE(backend->holds(kDevice, false, "current"));
  EXPECT_FALSE(backend->exists(kDevice, true));
  EXPECT_FALSE(backend->exists(kCodex, true));
  EXPECT_FALSE(backend->exists(kCodex, false));
  EXPECT_TRUE(backend->holds(kMarker, false, "1"));
  EXPECT_EQ(describe(store->get_device_token()), "current");

  reopen();
  backend->put(kCodex, true, "codex-older");
  backend->ignore(Op::Delete);  // the legacy item survives its deletion
  EXPECT_FALSE(store->discard_legacy_credentials().has_value());
  EXPECT_FALSE(backend->exists(kMarker, false));
}

TEST_F(CredentialStoreTest, ConcurrentFirstReadsAskTheBackendOnce) {
  mark_current();
  backend->put(kDevice, false, "dev-token");
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& out : seen) {
      threads.emplace_back([&] {
        out = describe(store->get_device_token());
        store->reset_access_cache();
      });
    }
  }
  for (const auto& value : seen) EXPECT_EQ(value, "dev-token");
  EXPECT_EQ(calls_for(Op::Read, kDevice), 1u);
}

TEST(CredentialTokenText, AcceptsUtf8AndRefusesEverythingElse) {
  struct Case {
    std::string_view bytes;
    bool text;
  };
  const Case cases[] = {
      {"", true},
      {"qd_abc-DEF_123", true},
      {std::string_view("a\0b", 3), true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc3\x28", false},          // bad continuation
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(CredentialBackend::is_token_text({data, c.bytes.size()}), c.text)
        << ::testing::PrintToString(std::string(c.bytes));
  }
}

}  // namespace
}  // namespace quarn
