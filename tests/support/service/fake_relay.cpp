#include "service/fake_relay.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

#include "common/crypto.h"
#include "common/ids.h"
#include "common/openssl_ptr.h"
#include "trust/service_constants.h"

namespace quarn::testing {
namespace {

using Pkey = PkeyPtr;
using PkeyCtx = PkeyCtxPtr;
using Kdf = KdfPtr;
using KdfCtx = KdfCtxPtr;
using CipherCtx = CipherCtxPtr;

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

FakeRelay::FakeRelay() : private_key_(32), key_id_(uuid_v4()) {
  random_bytes(private_key_);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key_.data(), 32));
  std::uint8_t pub[32];
  std::size_t len = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32) {
    throw std::runtime_error("fake relay: cannot make an X25519 key");
  }
  public_key_ = base64url_encode(std::span<const std::uint8_t>(pub, 32));
}

FakeRelay::~FakeRelay() { OPENSSL_cleanse(private_key_.data(), private_key_.size()); }

nlohmann::ordered_json FakeRelay::recipient_json() const {
  return {{"keyId", key_id_},
          {"algorithm", std::string(trust::kRelayAlgorithm)},
          {"publicKey", public_key_}};
}

std::optional<std::string> FakeRelay::open(std::string_view body, std::string_view key_id,
                                           std::string_view observation_id,
                                           std::string_view nonce_text) const {
  using namespace trust;
  auto nonce = base64url_decode(nonce_text);
  if (key_id != key_id_ || !nonce || nonce->size() != kSealNonceBytes ||
      body.size() < kSealedOverheadBytes ||
      static_cast<std::uint8_t>(body[0]) != kSealedFormatVersion) {
    return std::nullopt;
  }
  const std::size_t n = body.size() - kSealedOverheadBytes;
  std::string_view ephemeral = body.substr(1, kSealedPublicKeyBytes);
  std::string_view ciphertext = body.substr(1 + kSealedPublicKeyBytes, n);
  std::string_view tag = body.substr(1 + kSealedPublicKeyBytes + n, kSealTagBytes);

  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key_.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(ephemeral), 32));
  PkeyCtx derive(own ? EVP_PKEY_CTX_new(own.get(), nullptr) : nullptr);
  std::uint8_t shared[32];
  std::size_t shared_len = sizeof shared;
  if (!peer || !derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), shared, &shared_len) != 1) {
    return std::nullopt;
  }

  std::string salt_input(kSealKeyLabel);
  salt_input.push_back('\0');
  salt_input.append(key_id);
  Sha256Digest salt = sha256(salt_input);
  std::uint8_t key[32];
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtx kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, sizeof shared),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<char*>(kSealRelayLabel.data()), kSealRelayLabel.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool derived = kctx && EVP_KDF_derive(kctx.get(), key, sizeof key, params) == 1;
  OPENSSL_cleanse(shared, sizeof shared);
  if (!derived) return std::nullopt;

  std::string ad(kSealObservationLabel);
  ad.push_back('\0');
  ad.append(key_id);
  ad.push_back('\0');
  ad.append(observation_id);

  std::string plaintext(n, '\0');
  CipherCtx cipher(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      cipher &&
      EVP_DecryptInit_ex2(cipher.get(), EVP_aes_256_gcm(), key, nonce->data(), nullptr) == 1 &&
      EVP_DecryptUpdate(cipher.get(), nullptr, &len, bytes(ad), static_cast<int>(ad.size())) == 1 &&
      EVP_DecryptUpdate(cipher.get(), reinterpret_cast<std::uint8_t*>(plaintext.data()), &len,
                        bytes(ciphertext), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes),
                          const_cast<char*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<std::uint8_t*>(plaintext.data()) + n,
                          &len) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return std::nullopt;
  return plaintext;
}

}  // namespace quarn::testing
