// SHA-256 through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // lowercase hexadecimal
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Incremental hashing for streams (files, downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

// Streams the whole file open at `fd` (from its current offset) through SHA-256 in 64 KiB
// reads. Returns nothing on a read error.
std::optional<std::string> sha256_hex_of_fd(int fd);
// As above, but exactly the next `length` bytes: nothing as well when the file ends sooner.
// A file that another process keeps growing cannot keep the hash going.
std::optional<std::string> sha256_hex_of_fd(int fd, std::uint64_t length);

}  // namespace quarn
