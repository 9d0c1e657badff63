// Sealing a 1 MiB observation, beside the raw primitives it is built from (AES-256-GCM and
// SHA-256 over the same bytes), so the overhead of the construction and its copies shows.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "common/crypto.h"
#include "common/ids.h"
#include "trust/claim_records.h"
#include "trust/observation_sealing.h"
#include "trust/service_constants.h"

namespace {

using namespace quarn;
using namespace quarn::trust;

constexpr std::size_t kMiB = 1 << 20;

RelayRecipient make_recipient() {
  std::array<std::uint8_t, 32> secret{};
  random_bytes(secret);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  EVP_PKEY_free(key);
  return {uuid_v4(), std::string(kRelayAlgorithm), base64url_encode(pub)};
}

std::string text_of(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void BM_EncryptObservation(benchmark::State& state) {
  const RelayRecipient recipient = make_recipient();
  const std::string plaintext = text_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = encrypt_observation(recipient, "obs-1", plaintext);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptObservation)->Arg(kMiB)->Arg(4096);

// Everything before the request is sent: content checks (UTF-8), both digests, the seal.
void BM_PrepareUpload(benchmark::State& state) {
  const RelayRecipient recipient = make_recipient();
  const std::string plaintext = text_of(static_cast<std::size_t>(state.range(0)));
  const ClaimedAttempt attempt{uuid_v4(), uuid_v4(), uuid_v4(), std::string(64, 'a'),
                               std::string(64, 'b')};
  for (auto _ : state) {
    auto upload = prepare_observation_upload(attempt, recipient,
                                             {"obs-1", plaintext, "file-chunk", "text/plain", {}});
    benchmark::DoNotOptimize(upload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PrepareUpload)->Arg(kMiB);

void BM_RawAes256Gcm(benchmark::State& state) {
  const std::string plaintext = text_of(static_cast<std::size_t>(state.range(0)));
  std::string out(plaintext.size() + 16, '\0');
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> iv{};
  random_bytes(key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), iv.data(), nullptr);
    EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, o + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawAes256Gcm)->Arg(kMiB);

void BM_RawSha256(benchmark::State& state) {
  const std::string plaintext = text_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256(plaintext));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawSha256)->Arg(kMiB);

}  // namespace
