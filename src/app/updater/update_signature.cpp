#include "app/updater/update_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/ids.h"
#include "common/openssl_ptr.h"
#include "common/text_failure.h"

namespace quarn::app {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 64> out{};
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != out.size()) {
    return std::nullopt;
  }
  return out;
}

// The four lines of a signature file; a CR before an LF and one final LF are line endings.
std::optional<std::array<std::string_view, 4>> signature_lines(std::string_view text) {
  std::array<std::string_view, 4> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (start >= text.size()) return std::nullopt;
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines[i] = line;
    start = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  if (start < text.size()) return std::nullopt;
  return lines;
}

}  // namespace

std::expected<void, std::string> verify_minisign(const MinisignKeyMaterial& key,
                                                 std::span<const std::uint8_t> package,
                                                 std::string_view signature) {
  auto lines = signature_lines(signature);
  if (!lines || !(*lines)[0].starts_with(kUntrusted) || !(*lines)[2].starts_with(kTrusted))
    return text_failure("the update signature is not a minisign signature");
  auto signature_bytes = base64_decode((*lines)[1]);
  auto global_bytes = base64_decode((*lines)[3]);
  if (!signature_bytes || signature_bytes->size() != 74 || !global_bytes ||
      global_bytes->size() != 64) {
    return text_failure("the update signature is not a minisign signature");
  }
  const auto& sig = *signature_bytes;
  bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd'))
    return text_failure("the update signature uses an unsupported algorithm");
  if (!std::equal(sig.begin() + 2, sig.begin() + 10, key.begin() + 2))
    return text_failure("the update was signed with another key");

  std::span<const std::uint8_t, 32> public_key(key.data() + 10, 32);
  std::span<const std::uint8_t, 64> detached(sig.data() + 10, 64);
  std::optional<std::array<std::uint8_t, 64>> digest;
  std::span<const std::uint8_t> message = package;
  if (prehashed) {
    digest = blake2b512(package);
    if (!digest) return text_failure("the update package could not be hashed");
    message = *digest;
  }
  if (!ed25519_verify(public_key, message, detached))
    return text_failure("the update signature does not match the package");

  // The global signature binds the trusted comment to the signature.
  std::string_view comment = (*lines)[2].substr(kTrusted.size());
  std::vector<std::uint8_t> signed_comment(detached.begin(), detached.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_verify(public_key, signed_comment,
                      std::span<const std::uint8_t, 64>(global_bytes->data(), 64))) {
    return text_failure("the update signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace quarn::app
