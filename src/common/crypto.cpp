#include "common/crypto.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/ids.h"

namespace quarn {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}
std::string Sha256::finish_hex() { return hex_lower(finish()); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}
Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

namespace {

// Hashes up to `length` bytes from the current offset; nothing on a read error, or when the
// file ends before `length` and `exact` is set.
std::optional<std::string> hash_fd(int fd, std::uint64_t length, bool exact) {
  std::vector<std::uint8_t> buf(64 * 1024);
  Sha256 h;
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (exact) return std::nullopt;
      break;
    }
    h.update(std::span(buf.data(), static_cast<std::size_t>(n)));
    length -= static_cast<std::uint64_t>(n);
  }
  return h.finish_hex();
}

}  // namespace

std::optional<std::string> sha256_hex_of_fd(int fd) { return hash_fd(fd, UINT64_MAX, false); }

std::optional<std::string> sha256_hex_of_fd(int fd, std::uint64_t length) {
  return hash_fd(fd, length, true);
}

}  // namespace quarn
