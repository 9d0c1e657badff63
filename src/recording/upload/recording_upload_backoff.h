// The wait between upload attempts: 250 ms doubling per attempt, plus a random jitter below
// half of that, never more than 4 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace quarn::recording_upload {

inline constexpr std::chrono::nanoseconds kBackoffCap = std::chrono::seconds(4);

std::chrono::nanoseconds backoff(std::uint64_t attempt);
// The same with the jitter drawn from `random` (taken modulo half the base delay).
std::chrono::nanoseconds backoff(std::uint64_t attempt, std::uint64_t random);

}  // namespace quarn::recording_upload
