#include "trust/presence.h"

#include <fmt/format.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <set>

#include "common/ids.h"
#include "common/openssl_ptr.h"
#include "common/unicode.h"

namespace quarn::trust {
namespace {

using json::ObjectReader;
using json::Unknown;
using json::Value;

// DER header of a P-256 SubjectPublicKeyInfo (id-ecPublicKey, prime256v1), before the point.
constexpr std::array<std::uint8_t, 26> kSpkiHeader = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// A P-256 key from its PKCS#8 DER; none for anything else.
PkeyPtr key_from_pkcs8(const SecretBytes& der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return nullptr;
  PkeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[32] = {};
  if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                      nullptr) ||
      std::strcmp(group, "prime256v1") != 0) {
    return nullptr;
  }
  return key;
}

std::optional<SecretBytes> pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0) return std::nullopt;
  SecretBytes out(der, static_cast<std::size_t>(length));
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return out;
}

// The stored text (base64url of the DER) turned back into DER.
std::optional<SecretBytes> decode_stored(const SecretBytes& text) {
  auto bytes = base64url_decode(text.view());
  if (!bytes) return std::nullopt;
  SecretBytes der(bytes->data(), bytes->size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return der;
}

SecretBytes encode_stored(const SecretBytes& der) {
  std::string text = base64url_encode(der.bytes());
  SecretBytes out = SecretBytes::from(text);
  wipe(text);
  return out;
}

bool lowercase_hex64(std::string_view text) { return is_lower_hex(text, 64); }

bool no_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = unicode::decode_next(text, i);
    if (!c || unicode::is_control(*c)) return false;
  }
  return true;
}

}  // namespace

struct PresenceKeyStore::Key {
  PkeyPtr key;
};

std::string_view message(PresenceError error) {
  switch (error) {
    case PresenceError::KeyUnavailable:
      return "local presence key is unavailable";
    case PresenceError::InvalidResponse:
      return "local presence key response is invalid";
    case PresenceError::RegistrationFailed:
      return "local presence key registration failed";
    case PresenceError::InvalidApproval:
      return "local presence approval response is invalid";
    case PresenceError::ApprovalFailed:
      return "local presence approval request failed";
  }
  return "local presence key is unavailable";
}

PresenceKeyStore::PresenceKeyStore(std::shared_ptr<CredentialBackend> secrets,
                                   std::shared_ptr<PresenceGate> gate)
    : secrets_(std::move(secrets)), gate_(std::move(gate)) {}

PresenceKeyStore::~PresenceKeyStore() = default;

std::expected<PresenceKeyStore::Key*, PresenceError> PresenceKeyStore::load_or_create_locked() {
  if (key_) return key_.get();
  // The current layout first, then the older one; a key found is used as it is. A read that
  // fails (no secret store, a locked keyring) is not a missing key: nothing is created then.
  for (bool legacy : {false, true}) {
    auto stored = secrets_->read(kPresenceKeyAccount, legacy, false);
    if (!stored) return std::unexpected(PresenceError::KeyUnavailable);
    if (!*stored) continue;
    auto der = decode_stored(**stored);
    PkeyPtr key = der ? key_from_pkcs8(*der) : nullptr;
    if (!key) return std::unexpected(PresenceError::KeyUnavailable);
    key_ = std::make_unique<Key>(Key{std::move(key)});
    return key_.get();
  }
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(PresenceError::KeyUnavailable);
  auto der = pkcs8_of(key.get());
  if (!der) return std::unexpected(PresenceError::KeyUnavailable);
  const SecretBytes text = encode_stored(*der);
  if (!secrets_->write(kPresenceKeyAccount, text.bytes())) {
    return std::unexpected(PresenceError::KeyUnavailable);
  }
  key_ = std::make_unique<Key>(Key{std::move(key)});
  return key_.get();
}

std::expected<std::string, PresenceError> PresenceKeyStore::public_key_spki() {
  std::lock_guard lock(key_mutex_);
  auto key = load_or_create_locked();
  if (!key) return std::unexpected(key.error());
  std::array<std::uint8_t, 65> point{};
  std::size_t length = 0;
  if (!EVP_PKEY_get_octet_string_param((*key)->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                       point.data(), point.size(), &length) ||
      length != 65 || point[0] != 0x04) {
    return std::unexpected(PresenceError::KeyUnavailable);
  }
  std::array<std::uint8_t, 91> spki{};
  std::copy(kSpkiHeader.begin(), kSpkiHeader.end(), spki.begin());
  std::copy(point.begin(), point.end(), spki.begin() + kSpkiHeader.size());
  return base64url_encode(spki);
}

std::expected<std::string, PresenceError> PresenceKeyStore::sign_with_user_presence(
    std::string_view message) {
  std::lock_guard lock(key_mutex_);
  auto key = load_or_create_locked();
  if (!key) return std::unexpected(key.error());
  if (!gate_ || !gate_->confirm_presence()) return std::unexpected(PresenceError::KeyUnavailable);

  MdCtxPtr context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, (*key)->key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return std::unexpected(PresenceError::KeyUnavailable);
  }
  std::vector<std::uint8_t> signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return std::unexpected(PresenceError::KeyUnavailable);
  }
  signature.resize(length);
  return base64url_encode(signature);
}

std::optional<std::string> PresenceKeyStore::registered_device() {
  std::lock_guard lock(registered_mutex_);
  return registered_;
}

void PresenceKeyStore::set_registered_device(std::string device_id) {
  std::lock_guard lock(registered_mutex_);
  registered_ = std::move(device_id);
}

// ---- Records ----

Value presence_key_registration(std::string_view public_key_spki) {
  Value v = Value::object();
  v["schemaVersion"] = 1;
  v["publicKeySpki"] = public_key_spki;
  return v;
}

Value presence_confirmation(std::string_view challenge_id, std::string_view signature) {
  Value v = Value::object();
  v["schemaVersion"] = 1;
  v["challengeId"] = challenge_id;
  v["signature"] = signature;
  return v;
}

Value presence_rejection(std::uint64_t expected_version) {
  Value v = Value::object();
  v["schemaVersion"] = 1;
  v["expectedVersion"] = expected_version;
  return v;
}

namespace {

std::uint64_t read_u64(ObjectReader& reader, std::string_view key) {
  const Value* value = reader.get(key);
  if (!value) {
    reader.fail(fmt::format("{} is missing", key));
    return 0;
  }
  auto number = json::as_uint64(*value);
  if (!number) reader.fail(fmt::format("{} is not an unsigned integer", key));
  return number.value_or(0);
}

}  // namespace

std::expected<PresenceKeyRegistrationResponse, json::JsonError>
read_presence_key_registration_response(std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reader(*document, Unknown::Ignore, "presence key registration");
  PresenceKeyRegistrationResponse out;
  out.outcome = reader.string("outcome");
  out.device_id = reader.optional_string("deviceId");
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<PendingApproval, json::JsonError> read_pending_approval(const Value& value) {
  if (!value.is_object()) return std::unexpected(json::JsonError{"approval: not an object"});
  ObjectReader reader(value, Unknown::Ignore, "approval");
  PendingApproval out;
  out.id = reader.string("id");
  out.version = read_u64(reader, "version");
  out.device_id = reader.string("deviceId");
  out.action = reader.string("action");
  out.summary = reader.string("summary");
  out.risk_level = reader.string("riskLevel");
  const Value* target = reader.get("target");
  if (!target) reader.fail("target is missing");
  out.target_hash = reader.string("targetHash");
  out.expires_at = reader.string("expiresAt");
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  out.target = *target;
  return out;
}

std::expected<PendingApprovalResponse, json::JsonError> read_pending_approval_response(
    std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reader(*document, Unknown::Ignore, "pending approval");
  PendingApprovalResponse out;
  out.outcome = reader.string("outcome");
  const Value* approval = reader.get("approval");
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  if (approval && !approval->is_null()) {
    auto read = read_pending_approval(*approval);
    if (!read) return std::unexpected(std::move(read.error()));
    out.approval = std::move(*read);
  }
  return out;
}

std::expected<PresenceChallengeResponse, json::JsonError> read_presence_challenge_response(
    std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reader(*document, Unknown::Ignore, "presence challenge");
  PresenceChallengeResponse out;
  out.outcome = reader.string("outcome");
  out.challenge_id = reader.optional_string("challengeId");
  const Value* payload = reader.get("challengePayload");
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  if (payload && !payload->is_null()) out.challenge_payload = *payload;
  return out;
}

std::expected<PresenceResolutionResponse, json::JsonError> read_presence_resolution_response(
    std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reader(*document, Unknown::Ignore, "presence resolution");
  PresenceResolutionResponse out;
  out.outcome = reader.string("outcome");
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// ---- Validators ----

std::expected<void, PresenceError> validate_pending_approval(const PendingApproval& approval,
                                                             std::string_view device_id) {
  const bool valid = is_uuid_text(approval.id) && is_uuid_text(approval.device_id) &&
                     approval.device_id == device_id && approval.version != 0 &&
                     approval.risk_level == "high" && lowercase_hex64(approval.target_hash) &&
                     !approval.action.empty() && approval.action.size() <= 200 &&
                     !approval.summary.empty() && approval.summary.size() <= 2000 &&
                     no_control(approval.action) && no_control(approval.summary) &&
                     !approval.expires_at.empty() && approval.expires_at.back() == 'Z';
  if (!valid) return std::unexpected(PresenceError::InvalidApproval);
  return {};
}

std::expected<void, PresenceError> validate_presence_challenge(const Value& payload,
                                                               std::string_view challenge_id,
                                                               const PendingApproval& approval,
                                                               std::string_view device_id) {
  static const std::set<std::string, std::less<>> kMembers = {
      "schemaVersion",    "challengeId", "approvalId", "approvalVersion",     "userId",
      "agentId",          "runId",       "turnId",     "invocationId",        "attemptId",
      "deviceId",         "action",      "riskLevel",  "deviceKeyGeneration", "targetHash",
      "policyGeneration", "nonce",       "expiresAt"};
  const auto invalid = std::unexpected(PresenceError::InvalidApproval);
  if (!payload.is_object() || payload.size() != kMembers.size()) return invalid;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (!kMembers.contains(it.key())) return invalid;
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Value& v = payload.at(key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  auto text_is = [&](const char* key, std::string_view expected) {
    auto v = text(key);
    return v && *v == expected;
  };
  auto uuid_member = [&](const char* key) {
    auto v = text(key);
    return v && is_uuid_text(*v);
  };
  auto positive = [&](const char* key) {
    auto v = json::as_uint64(payload.at(key));
    return v && *v > 0;
  };
  const auto schema = json::as_uint64(payload.at("schemaVersion"));
  const auto version = json::as_uint64(payload.at("approvalVersion"));
  const auto turn = text("turnId");
  const auto nonce = text("nonce");
  const auto expires = text("expiresAt");
  const bool nonce_ok = nonce && nonce->size() == 43 &&
                        nonce->find_first_not_of(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                            "0123456789-_") == std::string::npos;
  const bool valid =
      schema == 1u && text_is("challengeId", challenge_id) && text_is("approvalId", approval.id) &&
      version == approval.version && text_is("deviceId", device_id) &&
      text_is("action", approval.action) && text_is("riskLevel", "high") &&
      text_is("targetHash", approval.target_hash) && is_uuid_text(challenge_id) &&
      uuid_member("userId") && uuid_member("agentId") && uuid_member("runId") &&
      uuid_member("invocationId") && uuid_member("attemptId") && turn && !turn->empty() &&
      turn->size() <= 200 && no_control(*turn) && positive("deviceKeyGeneration") &&
      positive("policyGeneration") && nonce_ok && expires && !expires->empty() &&
      expires->size() <= 40 && expires->back() == 'Z';
  if (!valid) return invalid;
  return {};
}

}  // namespace quarn::trust
