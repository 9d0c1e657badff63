#include "platform/secret_service.h"

// The object-path level of libsecret is needed to refuse prompts instead of running them.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <utility>
#include <vector>

namespace quarn {

namespace {

const SecretSchema kCurrentSchema = {"one.quarn.desktop.Credential",
                                     SECRET_SCHEMA_NONE,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

const SecretSchema kLegacySchema = {"one.quarn.desktop.LegacyCredential",
                                    SECRET_SCHEMA_NONE,
                                    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kNoObject = "/";

const auto kFailure = std::unexpected(CredentialError{});

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* p) const { g_variant_unref(p); }
};
struct ValueUnref {
  void operator()(SecretValue* p) const { secret_value_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using StringPtr = std::unique_ptr<gchar, GFree>;

// One GError out-parameter; its text is never shown or logged (it adds nothing a caller could
// act on, and CredentialError carries no detail by design).
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error_); }
  GError** out() { return &error_; }

 private:
  GError* error_ = nullptr;
};

// A service connection with an encrypted session for transferring secrets. Opened per
// operation: nothing is kept between operations, so a restarted keyring daemon is simply
// found again.
ServicePtr open_service() {
  ErrorSlot error;
  return ServicePtr(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                             SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
}

GDBusConnection* connection_of(SecretService* service) {
  return g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
}

const char* bus_name_of(SecretService* service) {
  return g_dbus_proxy_get_name(G_DBUS_PROXY(service));
}

VariantPtr call(SecretService* service, const char* path, const char* interface, const char* method,
                GVariant* arguments, const GVariantType* reply_type) {
  ErrorSlot error;
  return VariantPtr(g_dbus_connection_call_sync(connection_of(service), bus_name_of(service), path,
                                                interface, method, arguments, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
}

// A prompt the service offered is not wanted: withdraw it so that nothing pops up later.
void dismiss(SecretService* service, const char* prompt) {
  call(service, prompt, kPromptInterface, "Dismiss", nullptr, nullptr);
}

struct SearchResult {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

std::vector<std::string> take_paths(gchar** paths) {
  std::vector<std::string> out;
  for (gchar** p = paths; p && *p; ++p) out.emplace_back(*p);
  g_strfreev(paths);
  return out;
}

std::optional<SearchResult> search(SecretService* service, const SecretSchema& schema,
                                   const std::string& service_name, const std::string& account) {
  HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(service_name.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  ErrorSlot error;
  if (!secret_service_search_for_dbus_paths_sync(service, &schema, attributes.get(), nullptr,
                                                 &unlocked, &locked, error.out())) {
    return std::nullopt;
  }
  return SearchResult{take_paths(unlocked), take_paths(locked)};
}

// The matching items, all unlocked. Locked ones fail a silent access; an interactive access
// asks the service to unlock them (which may prompt the user) and looks again.
std::optional<std::vector<std::string>> unlocked_items(SecretService* service,
                                                       const SecretSchema& schema,
                                                       const std::string& service_name,
                                                       const std::string& account,
                                                       bool interactive) {
  auto found = search(service, schema, service_name, account);
  if (!found) return std::nullopt;
  if (found->locked.empty()) return std::move(found->unlocked);
  if (!interactive) return std::nullopt;

  std::vector<const gchar*> paths;
  for (const auto& path : found->locked) paths.push_back(path.c_str());
  paths.push_back(nullptr);
  ErrorSlot error;
  gchar** unlocked = nullptr;
  const gint count =
      secret_service_unlock_dbus_paths_sync(service, paths.data(), nullptr, &unlocked, error.out());
  g_strfreev(unlocked);
  if (count < 0) return std::nullopt;
  found = search(service, schema, service_name, account);
  if (!found || !found->locked.empty()) return std::nullopt;
  return std::move(found->unlocked);
}

const SecretSchema& schema_for(bool legacy) { return legacy ? kLegacySchema : kCurrentSchema; }

}  // namespace

SecretServiceBackend::SecretServiceBackend(std::string service, std::optional<std::string> label)
    : service_(std::move(service)), label_(std::move(label)) {}

CredentialResult<std::optional<SecretBytes>> SecretServiceBackend::read(std::string_view account,
                                                                        bool legacy,
                                                                        bool interactive) {
  ServicePtr service = open_service();
  if (!service) return kFailure;
  auto items = unlocked_items(service.get(), schema_for(legacy), service_, std::string(account),
                              interactive);
  if (!items) return kFailure;

  std::optional<SecretBytes> value;
  for (const auto& path : *items) {
    ErrorSlot error;
    ValuePtr secret(secret_service_get_secret_for_dbus_path_sync(service.get(), path.c_str(),
                                                                 nullptr, error.out()));
    if (!secret) return kFailure;
    gsize length = 0;
    const gchar* data = secret_value_get(secret.get(), &length);
    SecretBytes bytes(data, length);
    // Copies of one account in several collections must agree, or there is no answer.
    if (value && !(*value == bytes)) return kFailure;
    if (!value) value = std::move(bytes);
  }
  if (value && !is_token_text(value->bytes())) return kFailure;
  return value;
}

CredentialResult<bool> SecretServiceBackend::legacy_exists(std::string_view account) {
  ServicePtr service = open_service();
  if (!service) return kFailure;
  // Item attributes are searchable in locked collections too, so this never needs a prompt.
  auto found = search(service.get(), kLegacySchema, service_, std::string(account));
  if (!found) return kFailure;
  return !found->unlocked.empty() || !found->locked.empty();
}

CredentialResult<void> SecretServiceBackend::write(std::string_view account,
                                                   std::span<const std::uint8_t> value) {
  ServicePtr service = open_service();
  if (!service) return kFailure;
  const std::string account_text(account);
  auto items = unlocked_items(service.get(), kCurrentSchema, service_, account_text, false);
  if (!items) return kFailure;

  // libsecret keeps its copy in non-pageable memory and wipes it on release; what travels on
  // the bus is encrypted for this session.
  ValuePtr secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                   static_cast<gssize>(value.size()), "text/plain"));

  if (!items->empty()) {
    for (const auto& path : *items) {
      GVariant* encoded = secret_service_encode_dbus_secret(service.get(), secret.get());
      if (!encoded) return kFailure;
      if (!call(service.get(), path.c_str(), kItemInterface, "SetSecret",
                g_variant_new("(@(oayays))", encoded), G_VARIANT_TYPE_UNIT)) {
        return kFailure;
      }
    }
    return {};
  }

  ErrorSlot error;
  StringPtr collection(
      secret_service_read_alias_dbus_path_sync(service.get(), "default", nullptr, error.out()));
  // Without a default collection there is nowhere to write; creating one would ask the user.
  if (!collection || g_str_equal(collection.get(), kNoObject)) return kFailure;

  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kCurrentSchema.name);
  g_variant_builder_add(&attributes, "{ss}", "service", service_.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", account_text.c_str());
  const std::string label = label_.value_or(service_ + " " + account_text);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(label.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        g_variant_builder_end(&attributes));
  GVariant* encoded = secret_service_encode_dbus_secret(service.get(), secret.get());
  if (!encoded) {
    g_variant_builder_clear(&properties);
    return kFailure;
  }
  // `replace` makes a concurrent writer's item of the same account be replaced, not doubled.
  VariantPtr reply =
      call(service.get(), collection.get(), kCollectionInterface, "CreateItem",
           g_variant_new("(a{sv}@(oayays)b)", &properties, encoded, TRUE), G_VARIANT_TYPE("(oo)"));
  if (!reply) return kFailure;
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
  if (g_str_equal(item, kNoObject)) {
    // The collection is locked and the service wants to ask the user first.
    if (!g_str_equal(prompt, kNoObject)) dismiss(service.get(), prompt);
    return kFailure;
  }
  return {};
}

CredentialResult<void> SecretServiceBackend::delete_item(std::string_view account, bool legacy,
                                                         bool interactive) {
  ServicePtr service = open_service();
  if (!service) return kFailure;
  auto items = unlocked_items(service.get(), schema_for(legacy), service_, std::string(account),
                              interactive);
  if (!items) return kFailure;
  for (const auto& path : *items) {
    VariantPtr reply =
        call(service.get(), path.c_str(), kItemInterface, "Delete", nullptr, G_VARIANT_TYPE("(o)"));
    if (!reply) return kFailure;
    const gchar* prompt = nullptr;
    g_variant_get(reply.get(), "(&o)", &prompt);
    if (g_str_equal(prompt, kNoObject)) continue;
    if (!interactive) {
      dismiss(service.get(), prompt);
      return kFailure;
    }
    ErrorSlot error;
    VariantPtr done(secret_service_prompt_at_dbus_path_sync(service.get(), prompt, nullptr, nullptr,
                                                            error.out()));
    if (!done) return kFailure;  // dismissed by the user, or failed
  }
  return {};
}

std::shared_ptr<CredentialStore> open_secret_service_credential_store(std::string service) {
  return std::make_shared<KeychainCredentialStore>(
      std::make_unique<SecretServiceBackend>(std::move(service)));
}

}  // namespace quarn
