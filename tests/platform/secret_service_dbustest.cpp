// Tests of the Secret Service backend against a real keyring daemon. They only run inside the
// private sessions that secret_service_session.sh prepares (it sets QUARN_SECRET_SERVICE_TEST),
// so that they never write to the keyring of the person running them.
#include <gtest/gtest.h>

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "common/ids.h"
#include "memory_credential_backend.h"
#include "platform/secret_service.h"
#include "presence_gates.h"
#include "trust/presence.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

std::string_view session_mode() {
  const char* mode = std::getenv("QUARN_SECRET_SERVICE_TEST");
  return mode ? mode : "";
}

constexpr const char* kSkipReason =
    "needs the private session of tests/platform/secret_service_session.sh (run by "
    "scripts/test); it is never run against the user's own keyring";

// The item layout is a stored format: spelled out here rather than taken from the code under
// test, so that renaming a schema or an attribute breaks these tests.
const SecretSchema kCurrentLayout = {"one.quarn.desktop.Credential",
                                     SECRET_SCHEMA_NONE,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
const SecretSchema kLegacyLayout = {"one.quarn.desktop.LegacyCredential",
                                    SECRET_SCHEMA_NONE,
                                    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

std::string describe(const CredentialResult<std::optional<SecretBytes>>& result) {
  if (!result) return "<error>";
  if (!*result) return "<none>";
  return std::string((*result)->view());
}

// Watches the session bus for the two calls that put a dialog in front of the user: a request
// to unlock, and a prompt being shown.
class PromptWatch {
 public:
  PromptWatch() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      monitor_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (!monitor_) {
      ADD_FAILURE() << "no bus to watch: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_add_filter(monitor_, &PromptWatch::on_message, this, nullptr);
    const gchar* rules[] = {
        "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
        "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'",
        "type='method_call',interface='org.freedesktop.DBus.Peer',member='Ping'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) ADD_FAILURE() << "cannot monitor the bus: " << (error ? error->message : "");
    g_clear_error(&error);
    if (reply) g_variant_unref(reply);
  }
  ~PromptWatch() {
    if (monitor_) {
      g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
      g_object_unref(monitor_);
    }
  }

  // Unlock requests and prompts seen so far. A ping from this process's shared connection (the
  // one libsecret uses) marks the end: once the monitor sees it, it has seen every earlier call.
  int asked() {
    const int expected = pings_sent_ + 1;
    ++pings_sent_;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
    for (int i = 0; i < 500 && pings_seen_.load() < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(pings_seen_.load(), expected) << "the bus monitor fell behind";
    return asked_.load();
  }

 private:
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    auto* watch = static_cast<PromptWatch*>(self);
    const char* member = g_dbus_message_get_member(message);
    if (member && g_str_equal(member, "Ping")) {
      ++watch->pings_seen_;
    } else {
      ++watch->asked_;
    }
    g_object_unref(message);
    return nullptr;  // observed calls of others: a monitor answers nothing
  }

  GDBusConnection* monitor_ = nullptr;
  std::atomic<int> asked_{0};
  std::atomic<int> pings_seen_{0};
  int pings_sent_ = 0;
};

class SecretServiceKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (session_mode() != "keyring") GTEST_SKIP() << kSkipReason;
  }

  // Another client (an older version of this application, say) puts an item in the keyring.
  void plant(const SecretSchema& layout, std::string_view account, std::string_view bytes) {
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    const std::string account_text(account);
    const gboolean stored = secret_password_store_binary_sync(
        &layout, SECRET_COLLECTION_DEFAULT, "planted by a test", value, nullptr, &error, "service",
        service.c_str(), "account", account_text.c_str(), nullptr);
    secret_value_unref(value);
    ASSERT_TRUE(stored) << (error ? error->message : "");
  }

  std::size_t count(const SecretSchema& layout, std::string_view account) {
    GError* error = nullptr;
    SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_NE(proxy, nullptr);
    if (!proxy) return 0;
    const std::string account_text(account);
    GHashTable* attributes = secret_attributes_build(&layout, "service", service.c_str(), "account",
                                                     account_text.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    EXPECT_TRUE(secret_service_search_for_dbus_paths_sync(proxy, &layout, attributes, nullptr,
                                                          &unlocked, &locked, &error));
    const std::size_t n =
        (unlocked ? g_strv_length(unlocked) : 0) + (locked ? g_strv_length(locked) : 0);
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_hash_table_unref(attributes);
    g_object_unref(proxy);
    return n;
  }

  std::unique_ptr<KeychainCredentialStore> new_store() {
    return std::make_unique<KeychainCredentialStore>(
        std::make_unique<SecretServiceBackend>(service));
  }

  // Each test has its own value of the `service` attribute, so tests never see each other's
  // items in the shared keyring.
  std::string service = "one.quarn.desktop.test-" + uuid_v4();
};

// Regular files under `root` whose bytes contain `needle`; also counts the files looked at.
std::vector<fs::path> files_containing(const fs::path& root, std::string_view needle,
                                       std::size_t& scanned) {
  std::vector<fs::path> hits;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    ++scanned;
    if (content.find(needle) != std::string::npos) hits.push_back(entry.path());
  }
  return hits;
}

TEST_F(SecretServiceKeyring, StoresReadsAndDeletesDeviceAndWorkerTokens) {
  auto store = new_store();
  ASSERT_EQ(store->complete_migration_silently(), true);
  const SecretBytes device = random_token("qdd_");
  const SecretBytes replaced = random_token("qdd_");
  const SecretBytes worker = random_token("qdw_");

  ASSERT_TRUE(store->store_device_token(replaced).has_value());
  ASSERT_TRUE(store->store_device_token(device).has_value());
  ASSERT_TRUE(store->store_worker_token("claude_code", worker).has_value());
  EXPECT_EQ(count(kCurrentLayout, "desktop-device-token"), 1u);

  // A store with empty caches has to find everything in the keyring.
  auto reader = new_store();
  EXPECT_EQ(describe(reader->get_device_token()), device.view());
  EXPECT_EQ(describe(reader->get_worker_token("claude_code")), worker.view());
  EXPECT_EQ(describe(reader->get_worker_token("codex")), "<none>");

  // The keyring keeps its file encrypted: no token is readable in any file of this session's
  // home (which is also the working directory).
  const fs::path home = std::getenv("HOME");
  std::size_t scanned = 0;
  for (const auto* token : {&device, &replaced, &worker}) {
    EXPECT_EQ(files_containing(home, token->view(), scanned), std::vector<fs::path>());
  }
  EXPECT_GT(scanned, 0u) << "the keyring wrote no file at all";

  ASSERT_TRUE(store->delete_device_token().has_value());
  ASSERT_TRUE(store->delete_worker_token("claude_code").has_value());
  auto after = new_store();
  EXPECT_EQ(describe(after->get_device_token()), "<none>");
  EXPECT_EQ(describe(after->get_worker_token("claude_code")), "<none>");
  EXPECT_EQ(count(kCurrentLayout, "desktop-device-token"), 0u);
}

TEST_F(SecretServiceKeyring, BackendKeepsOneItemPerAccountAndTheLayoutsApart) {
  SecretServiceBackend backend(service);
  const auto text = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };

  EXPECT_EQ(describe(backend.read("acct", false, false)), "<none>");
  ASSERT_TRUE(backend.write("acct", text("first")).has_value());
  ASSERT_TRUE(backend.write("acct", text("second")).has_value());
  EXPECT_EQ(describe(backend.read("acct", false, false)), "second");
  EXPECT_EQ(count(kCurrentLayout, "acct"), 1u);
  EXPECT_EQ(backend.legacy_exists("acct"), false);
  EXPECT_EQ(describe(backend.read("acct", true, false)), "<none>");

  plant(kLegacyLayout, "acct", "older");
  EXPECT_EQ(backend.legacy_exists("acct"), true);
  EXPECT_EQ(describe(backend.read("acct", true, false)), "older");
  EXPECT_EQ(describe(backend.read("acct", false, false)), "second");

  ASSERT_TRUE(backend.delete_item("acct", true, false).has_value());
  EXPECT_EQ(backend.legacy_exists("acct"), false);
  EXPECT_EQ(describe(backend.read("acct", false, false)), "second");
  ASSERT_TRUE(backend.delete_item("acct", false, false).has_value());
  ASSERT_TRUE(backend.delete_item("acct", false, false).has_value()) << "already gone";
  EXPECT_EQ(count(kCurrentLayout, "acct"), 0u);

  plant(kCurrentLayout, "binary", "\xff\xfe token");
  EXPECT_EQ(describe(backend.read("binary", false, false)), "<error>");
}

TEST_F(SecretServiceKeyring, MigratesLegacyItemsIntoTheCurrentLayout) {
  const SecretBytes device = random_token("qdd_");
  const SecretBytes worker = random_token("qdw_");
  plant(kLegacyLayout, "desktop-device-token", device.view());
  plant(kLegacyLayout, "desktop-worker-token:grok", worker.view());

  auto store = new_store();
  EXPECT_EQ(store->needs_legacy_migration(), true);
  EXPECT_EQ(describe(store->get_device_token()), "<error>");
  EXPECT_EQ(store->complete_migration_silently(), false);

  ASSERT_TRUE(store->migrate_legacy_credentials().has_value());
  EXPECT_EQ(count(kLegacyLayout, "desktop-device-token"), 0u);
  EXPECT_EQ(count(kLegacyLayout, "desktop-worker-token:grok"), 0u);
  EXPECT_EQ(store->needs_legacy_migration(), false);
  EXPECT_EQ(describe(store->get_device_token()), device.view());

  auto reader = new_store();
  EXPECT_EQ(describe(reader->get_worker_token("grok")), worker.view());
}

std::shared_ptr<SecretServiceBackend> presence_secrets(const std::string& service) {
  return std::make_shared<SecretServiceBackend>(service, std::string(trust::kPresenceKeyLabel));
}

TEST_F(SecretServiceKeyring, PresenceKeyIsMadeOnceKeptInTheKeyringOnlyAndFoundAgain) {
  auto gate = std::make_shared<testing::ScriptedPresenceGate>();
  auto secrets = presence_secrets(service);
  trust::PresenceKeyStore store(secrets, gate);
  auto spki = store.public_key_spki();
  ASSERT_TRUE(spki.has_value());
  EXPECT_EQ(spki->size(), 122u);
  auto der = base64url_decode(*spki);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(hex_lower(std::span(der->data(), 4)), "30593013");
  const unsigned char* p = der->data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(key, nullptr);
  unsigned char* own = nullptr;
  const int own_length = i2d_PUBKEY(key, &own);
  EXPECT_EQ(std::vector<unsigned char>(own, own + own_length), *der) << "OpenSSL's own encoding";
  OPENSSL_free(own);
  EVP_PKEY_free(key);
  EXPECT_TRUE(store.sign_with_user_presence("payload").has_value());

  // A restart finds the same key; there is still one item, under the key's label.
  trust::PresenceKeyStore again(presence_secrets(service), gate);
  EXPECT_EQ(again.public_key_spki(), spki);
  EXPECT_EQ(count(kCurrentLayout, trust::kPresenceKeyAccount), 1u);
  GError* error = nullptr;
  SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(proxy, nullptr);
  GHashTable* attributes =
      secret_attributes_build(&kCurrentLayout, "service", service.c_str(), "account",
                              trust::kPresenceKeyAccount.data(), nullptr);
  GList* items = secret_service_search_sync(proxy, &kCurrentLayout, attributes, SECRET_SEARCH_ALL,
                                            nullptr, &error);
  ASSERT_EQ(g_list_length(items), 1u);
  gchar* label = secret_item_get_label(SECRET_ITEM(items->data));
  EXPECT_STREQ(label, "one.quarn.desktop.local-presence.v2");
  g_free(label);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(proxy);

  // The private key is in no file of the session's home, in either of its forms.
  auto stored = secrets->read(trust::kPresenceKeyAccount, false, false);
  ASSERT_TRUE(stored && *stored);
  auto pkcs8 = base64url_decode((*stored)->view());
  ASSERT_TRUE(pkcs8.has_value());
  const fs::path home = std::getenv("HOME");
  std::size_t scanned = 0;
  EXPECT_EQ(files_containing(home, (*stored)->view(), scanned), std::vector<fs::path>());
  EXPECT_EQ(
      files_containing(
          home,
          std::string_view(reinterpret_cast<const char*>(pkcs8->data()) + pkcs8->size() - 40, 40),
          scanned),
      std::vector<fs::path>());
  EXPECT_GT(scanned, 0u);
}

TEST_F(SecretServiceKeyring, PresenceKeyOfTheOlderLayoutIsUsedAsItIs) {
  auto elsewhere = std::make_shared<testing::MemoryCredentialBackend>();
  trust::PresenceKeyStore maker(elsewhere, std::make_shared<testing::ScriptedPresenceGate>());
  auto spki = maker.public_key_spki();
  ASSERT_TRUE(spki.has_value());
  auto text = elsewhere->read(trust::kPresenceKeyAccount, false, false);
  ASSERT_TRUE(text && *text);
  plant(kLegacyLayout, trust::kPresenceKeyAccount, (*text)->view());

  trust::PresenceKeyStore store(presence_secrets(service),
                                std::make_shared<testing::ScriptedPresenceGate>());
  EXPECT_EQ(store.public_key_spki(), spki);
  EXPECT_EQ(count(kCurrentLayout, trust::kPresenceKeyAccount), 0u) << "no second key is made";
}

// Locks the default collection, which cannot be unlocked again without a prompt: the test
// script runs these after everything else.
class SecretServiceLockedKeyring : public SecretServiceKeyring {
 protected:
  void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service_proxy = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service_proxy, nullptr);
    gchar* collection =
        secret_service_read_alias_dbus_path_sync(service_proxy, "default", nullptr, &error);
    ASSERT_NE(collection, nullptr);
    const gchar* paths[] = {collection, nullptr};
    gchar** locked_paths = nullptr;
    const gint locked =
        secret_service_lock_dbus_paths_sync(service_proxy, paths, nullptr, &locked_paths, &error);
    g_strfreev(locked_paths);
    g_free(collection);
    g_object_unref(service_proxy);
    ASSERT_EQ(locked, 1);
  }
};

TEST_F(SecretServiceLockedKeyring, SilentAccessFailsWhileTheCollectionIsLockedAndNeverAsks) {
  SecretServiceBackend backend(service);
  const std::string_view bytes = "before-lock";
  const std::span value(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(backend.write("acct", value).has_value());
  plant(kLegacyLayout, "desktop-device-token", "legacy");

  lock_default_collection();

  PromptWatch watch;
  EXPECT_EQ(describe(backend.read("acct", false, false)), "<error>");
  EXPECT_FALSE(backend.write("acct", value).has_value()) << "replacing would need an unlock";
  EXPECT_FALSE(backend.write("fresh", value).has_value()) << "creating would need an unlock";
  EXPECT_FALSE(backend.delete_item("acct", false, false).has_value());
  EXPECT_EQ(describe(backend.read("desktop-device-token", true, false)), "<error>");
  EXPECT_EQ(backend.legacy_exists("desktop-device-token"), true) << "searching needs no unlock";
  EXPECT_EQ(count(kCurrentLayout, "fresh"), 0u);

  auto store = new_store();
  EXPECT_EQ(store->complete_migration_silently(), false);
  EXPECT_EQ(describe(store->get_device_token()), "<error>");
  EXPECT_EQ(watch.asked(), 0);

  // The migration may ask; with nobody to answer here, it fails and changes nothing.
  EXPECT_FALSE(store->migrate_legacy_credentials().has_value());
  EXPECT_GT(watch.asked(), 0);
  EXPECT_EQ(count(kLegacyLayout, "desktop-device-token"), 1u);
}

TEST_F(SecretServiceLockedKeyring, PresenceKeyIsUnavailableAndNothingIsMade) {
  lock_default_collection();
  PromptWatch watch;
  auto gate = std::make_shared<testing::ScriptedPresenceGate>();
  trust::PresenceKeyStore store(presence_secrets(service), gate);
  EXPECT_EQ(store.public_key_spki(), std::unexpected(trust::PresenceError::KeyUnavailable));
  EXPECT_EQ(store.sign_with_user_presence("x"),
            std::unexpected(trust::PresenceError::KeyUnavailable));
  EXPECT_EQ(gate->asked(), 0);
  EXPECT_EQ(watch.asked(), 0) << "reading the key never asks to unlock";
  EXPECT_EQ(count(kCurrentLayout, trust::kPresenceKeyAccount), 0u);
}

TEST(SecretServiceAbsent, EveryOperationFailsAndNothingIsWritten) {
  if (session_mode() != "absent") GTEST_SKIP() << kSkipReason;

  // Everything below the session's home (also the working directory), before and after.
  const fs::path home = std::getenv("HOME");
  const auto snapshot = [&] {
    std::map<fs::path, std::uintmax_t> files;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      files[entry.path()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return files;
  };
  const auto before = snapshot();

  auto store = open_secret_service_credential_store();
  const SecretBytes token = random_token("qdd_");
  EXPECT_FALSE(store->store_device_token(token).has_value());
  EXPECT_FALSE(store->get_device_token().has_value());
  EXPECT_FALSE(store->has_device_token().has_value());
  EXPECT_FALSE(store->delete_device_token().has_value());
  EXPECT_FALSE(store->store_worker_token("codex", token).has_value());
  EXPECT_FALSE(store->get_worker_token("codex").has_value());
  EXPECT_FALSE(store->delete_worker_token("codex").has_value());
  store->reset_access_cache();
  EXPECT_FALSE(store->needs_legacy_migration().has_value());
  EXPECT_FALSE(store->migrate_legacy_credentials().has_value());
  EXPECT_FALSE(store->complete_migration_silently().has_value());
  EXPECT_FALSE(store->discard_legacy_credentials().has_value());

  SecretServiceBackend backend;
  EXPECT_FALSE(backend.read("acct", true, true).has_value());
  EXPECT_FALSE(backend.legacy_exists("acct").has_value());
  EXPECT_FALSE(backend.write("acct", token.bytes()).has_value());
  EXPECT_FALSE(backend.delete_item("acct", true, true).has_value());

  trust::PresenceKeyStore keys(
      std::make_shared<SecretServiceBackend>(std::string(kCredentialService),
                                             std::string(trust::kPresenceKeyLabel)),
      std::make_shared<testing::ScriptedPresenceGate>());
  EXPECT_EQ(keys.public_key_spki(), std::unexpected(trust::PresenceError::KeyUnavailable));
  EXPECT_EQ(keys.sign_with_user_presence("x"),
            std::unexpected(trust::PresenceError::KeyUnavailable));

  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quarn
