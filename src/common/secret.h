// Byte buffers for tokens and keys: move-only, wiped (OPENSSL_cleanse) when destroyed or
// cleared, never printed. Capacity is fixed up front so the bytes are never reallocated and
// left behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarn {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  SecretBytes(const void* data, std::size_t size);
  static SecretBytes from(std::string_view text) { return SecretBytes(text.data(), text.size()); }
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes clone() const { return SecretBytes(data_, size_); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  // The bytes as text (for tokens); the view is valid while this object lives.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void clear();  // wipes and releases
  bool operator==(const SecretBytes& other) const;  // constant-time for equal sizes

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Wipes a std::string's bytes in place (for values that had to pass through std::string).
void wipe(std::string& s);

}  // namespace quarn
