#include "recording/upload/recording_upload_backoff.h"

#include <algorithm>
#include <array>

#include "common/ids.h"

namespace quarn::recording_upload {

std::chrono::nanoseconds backoff(std::uint64_t attempt, std::uint64_t random) {
  using namespace std::chrono;
  const std::uint64_t doublings = std::min<std::uint64_t>(attempt, 4);
  const nanoseconds base =
      std::min<nanoseconds>(milliseconds(250) * (1LL << doublings), kBackoffCap);
  const auto half = static_cast<std::uint64_t>(base.count()) / 2;
  const std::uint64_t jitter = half == 0 ? 0 : random % half;
  return std::min<nanoseconds>(base + nanoseconds(static_cast<std::int64_t>(jitter)), kBackoffCap);
}

std::chrono::nanoseconds backoff(std::uint64_t attempt) {
  // The first eight bytes, little-endian, of a fresh version-4 UUID.
  std::array<std::uint8_t, 8> bytes{};
  random_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  std::uint64_t random = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    random |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return backoff(attempt, random);
}

}  // namespace quarn::recording_upload
