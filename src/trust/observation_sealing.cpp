#include "trust/observation_sealing.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "common/crypto.h"
#include "common/ids.h"
#include "common/json/json_lookup.h"
#include "common/openssl_ptr.h"
#include "common/unicode.h"
#include "trust/service_constants.h"

namespace quarn::trust {
namespace {

using json::Value;

// Entropy straight from the kernel, reporting failure instead of aborting: the sealing has a
// message for it.
bool os_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool hkdf_sha256(const SecretBytes& ikm, const Sha256Digest& salt, std::string_view info,
                 SecretBytes& out) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// Encrypts in bounded steps: the cipher's length argument is an int.
bool gcm_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  constexpr std::size_t kStep = 1u << 30;
  while (size > 0) {
    int step = static_cast<int>(std::min(size, kStep));
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, in, step) != 1 || written != step) return false;
    out += step;
    in += step;
    size -= static_cast<std::size_t>(step);
  }
  return true;
}

}  // namespace

std::expected<RelayRecipient, json::JsonError> read_relay_recipient(const json::Value& value,
                                                                    json::Unknown unknown) {
  if (value.is_array()) {
    if (value.size() != 3 || !value[0].is_string() || !value[1].is_string() ||
        !value[2].is_string()) {
      return std::unexpected(json::JsonError{"relay recipient: expected three strings"});
    }
    return RelayRecipient{value[0].get<std::string>(), value[1].get<std::string>(),
                          value[2].get<std::string>()};
  }
  json::ObjectReader r(value, unknown, "relay recipient");
  RelayRecipient out;
  out.key_id = r.string("keyId");
  out.algorithm = r.string("algorithm");
  out.public_key = r.string("publicKey");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return out;
}

bool valid_relay_recipient(const RelayRecipient& recipient) {
  if (!parse_uuid(recipient.key_id) || recipient.algorithm != kRelayAlgorithm) return false;
  auto key = base64url_decode(recipient.public_key);
  return key && key->size() == kSealedPublicKeyBytes;
}

std::string_view message(ObservationError error) {
  switch (error) {
    case ObservationError::RecipientInvalid:
      return "File relay recipient is invalid";
    case ObservationError::KeyDerivationFailed:
      return "File relay key derivation failed";
    case ObservationError::NonceUnavailable:
      return "File relay nonce unavailable";
    case ObservationError::EncryptionUnavailable:
      return "File relay encryption unavailable";
    case ObservationError::EncryptionFailed:
      return "File relay encryption failed";
    case ObservationError::Empty:
      return "Empty observations are not supported";
    case ObservationError::ContentTypeUnsupported:
      return "Observation content type is unsupported";
    case ObservationError::UploadUnavailable:
      return "File observation upload is unavailable";
    case ObservationError::UploadRejected:
      return "File observation upload was rejected";
    case ObservationError::RegistrationInvalid:
      return "File observation registration is invalid";
  }
  return "File observation upload is unavailable";
}

std::expected<SealedObservation, ObservationError> encrypt_observation(
    const RelayRecipient& recipient, std::string_view observation_id, std::string_view plaintext) {
  auto recipient_key = base64url_decode(recipient.public_key);
  if (!recipient_key || recipient_key->size() != kSealedPublicKeyBytes) {
    return std::unexpected(ObservationError::RecipientInvalid);
  }

  // Every secret below lives in a wiping buffer or an OpenSSL object that clears itself on free,
  // so each return path leaves nothing behind.
  SecretBytes ephemeral_secret(32);
  if (!os_random(ephemeral_secret.data(), ephemeral_secret.size())) {
    return std::unexpected(ObservationError::KeyDerivationFailed);
  }
  PkeyPtr ephemeral(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ephemeral_secret.data(),
                                                 ephemeral_secret.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient_key->data(),
                                           recipient_key->size()));
  if (!peer) return std::unexpected(ObservationError::RecipientInvalid);
  std::array<std::uint8_t, kSealedPublicKeyBytes> ephemeral_public{};
  std::size_t public_size = ephemeral_public.size();
  if (!ephemeral ||
      EVP_PKEY_get_raw_public_key(ephemeral.get(), ephemeral_public.data(), &public_size) != 1 ||
      public_size != ephemeral_public.size()) {
    return std::unexpected(ObservationError::KeyDerivationFailed);
  }

  SecretBytes shared(32);
  {
    PkeyCtxPtr derive(EVP_PKEY_CTX_new(ephemeral.get(), nullptr));
    std::size_t shared_size = shared.size();
    // OpenSSL refuses an all-zero result, which a low-order recipient key would give.
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), shared.data(), &shared_size) != 1 ||
        shared_size != shared.size()) {
      return std::unexpected(ObservationError::KeyDerivationFailed);
    }
  }

  Sha256 salt_hash;
  salt_hash.update(kSealKeyLabel);
  salt_hash.update(std::string_view("\0", 1));
  salt_hash.update(recipient.key_id);
  const Sha256Digest salt = salt_hash.finish();
  SecretBytes key(32);
  if (!hkdf_sha256(shared, salt, kSealRelayLabel, key)) {
    return std::unexpected(ObservationError::KeyDerivationFailed);
  }
  shared.clear();

  std::array<std::uint8_t, kSealNonceBytes> nonce{};
  if (!os_random(nonce.data(), nonce.size())) {
    return std::unexpected(ObservationError::NonceUnavailable);
  }

  CipherCtxPtr cipher(EVP_CIPHER_CTX_new());
  if (!cipher || EVP_EncryptInit_ex2(cipher.get(), EVP_aes_256_gcm(), key.data(), nonce.data(),
                                     nullptr) != 1) {
    OPENSSL_cleanse(nonce.data(), nonce.size());
    return std::unexpected(ObservationError::EncryptionUnavailable);
  }
  key.clear();

  std::string ad;
  ad.reserve(kSealObservationLabel.size() + recipient.key_id.size() + observation_id.size() + 2);
  ad.append(kSealObservationLabel).push_back('\0');
  ad.append(recipient.key_id).push_back('\0');
  ad.append(observation_id);

  const std::size_t n = plaintext.size();
  SealedObservation sealed;
  sealed.body.resize(n + kSealedOverheadBytes);
  auto* body = reinterpret_cast<std::uint8_t*>(sealed.body.data());
  body[0] = kSealedFormatVersion;
  std::memcpy(body + 1, ephemeral_public.data(), ephemeral_public.size());
  std::uint8_t* out = body + 1 + kSealedPublicKeyBytes;
  int ad_written = 0;
  int final_written = 0;
  const bool encrypted =
      ad.size() <= INT_MAX &&
      EVP_EncryptUpdate(cipher.get(), nullptr, &ad_written,
                        reinterpret_cast<const std::uint8_t*>(ad.data()),
                        static_cast<int>(ad.size())) == 1 &&
      gcm_update(cipher.get(), out, reinterpret_cast<const std::uint8_t*>(plaintext.data()), n) &&
      EVP_EncryptFinal_ex(cipher.get(), out + n, &final_written) == 1 && final_written == 0 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                          out + n) == 1;
  if (!encrypted) {
    OPENSSL_cleanse(nonce.data(), nonce.size());
    return std::unexpected(ObservationError::EncryptionFailed);
  }
  sealed.nonce = base64url_encode(nonce);
  OPENSSL_cleanse(nonce.data(), nonce.size());
  return sealed;
}

json::Value ObservationReference::to_json() const {
  Value v = Value::object();
  v["audienceDigest"] = audience_digest;
  v["byteLength"] = byte_length;
  v["mediaType"] = media_type;
  v["observationId"] = observation_id;
  v["sha256"] = sha256;
  return v;
}

std::expected<ObservationUpload, ObservationError> prepare_observation_upload(
    const ClaimedAttempt& attempt, const RelayRecipient& recipient,
    const Observation& observation) {
  if (observation.plaintext.empty()) return std::unexpected(ObservationError::Empty);
  const bool screenshot = observation.kind == kObservationKindScreenshot;
  const bool kind_ok = screenshot || observation.kind == kObservationKindFileChunk;
  const bool png = observation.media_type == kMediaTypePng;
  const bool media_ok =
      png || observation.media_type == kMediaTypeText || observation.media_type == kMediaTypeJson;
  if (!kind_ok || !media_ok || screenshot != observation.dimensions.has_value() ||
      (!png && !unicode::is_valid_utf8(observation.plaintext))) {
    return std::unexpected(ObservationError::ContentTypeUnsupported);
  }

  auto sealed = encrypt_observation(recipient, observation.id, observation.plaintext);
  if (!sealed) return std::unexpected(sealed.error());

  ObservationUpload upload;
  upload.plaintext_sha256 = sha256_hex(observation.plaintext);
  const std::string ciphertext_sha256 = sha256_hex(sealed->body);
  upload.headers = {
      {"x-quarn-worker-instance-id", attempt.worker_instance_id},
      {"x-quarn-request-hash", attempt.request_hash},
      {"x-quarn-reconciliation-hash", attempt.reconciliation_hash},
      {"x-quarn-observation-id", observation.id},
      {"x-quarn-provider-sequence", "1"},
      {"x-quarn-observation-kind", observation.kind},
      {"x-quarn-media-type", observation.media_type},
      {"x-quarn-plaintext-byte-length", std::to_string(observation.plaintext.size())},
      {"x-quarn-plaintext-sha256", upload.plaintext_sha256},
      {"x-quarn-ciphertext-sha256", ciphertext_sha256},
      {"x-quarn-encryption-algorithm", std::string(kUploadEncryptionAlgorithm)},
      {"x-quarn-relay-key-id", recipient.key_id},
      {"x-quarn-encryption-nonce", std::move(sealed->nonce)},
  };
  if (observation.dimensions) {
    upload.headers.emplace_back("x-quarn-observation-width",
                                std::to_string(observation.dimensions->width));
    upload.headers.emplace_back("x-quarn-observation-height",
                                std::to_string(observation.dimensions->height));
  }
  upload.body = std::move(sealed->body);
  return upload;
}

std::expected<ObservationReference, ObservationError> upload_observation(
    const TransportContext& ctx, const SecretBytes& token, const ClaimedAttempt& attempt,
    const RelayRecipient& recipient, const Observation& observation) {
  auto upload = prepare_observation_upload(attempt, recipient, observation);
  if (!upload) return std::unexpected(upload.error());
  auto path = attempt_path(attempt.attempt_id, "/observations");
  if (!path) return std::unexpected(ObservationError::UploadUnavailable);

  HttpRequest request;
  request.method = "POST";
  request.url = ctx.origin + *path;
  request.headers = std::move(upload->headers);
  request.body = std::move(upload->body);
  auto reply = send_with_bearer(ctx, token, std::move(request));
  if (!reply) {
    const HttpResponse* head = reply_head(reply.error());
    if (!head) return std::unexpected(ObservationError::UploadUnavailable);
    return std::unexpected(head->ok() ? ObservationError::RegistrationInvalid
                                      : ObservationError::UploadRejected);
  }
  if (!reply->ok()) return std::unexpected(ObservationError::UploadRejected);

  auto value = json::parse_strict(reply->body);
  if (!value) return std::unexpected(ObservationError::RegistrationInvalid);
  auto outcome = json::string_member_copy(*value, "outcome");
  std::optional<std::string> described;
  if (value->is_object()) {
    if (auto it = value->find("descriptor"); it != value->end())
      described = json::string_member_copy(*it, "observationId");
  }
  auto audience = json::string_member_copy(*value, "audienceDigest");
  if (!(outcome == "registered" || outcome == "reconciled") || described != observation.id ||
      !audience || !is_lower_hex(*audience, 64)) {
    return std::unexpected(ObservationError::RegistrationInvalid);
  }
  return ObservationReference{std::move(*audience), observation.plaintext.size(),
                              observation.media_type, observation.id,
                              std::move(upload->plaintext_sha256)};
}

}  // namespace quarn::trust
