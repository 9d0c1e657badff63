// Intervals that test builds may shorten through the environment, so scenarios watch a time-out
// without waiting for it; a release build never reads these variables.
#pragma once

#include <chrono>
#include <optional>

namespace quarn::bridge {

// The positive number of milliseconds in the environment variable `name`, in test builds only.
std::optional<std::chrono::milliseconds> test_interval(const char* name);

}  // namespace quarn::bridge
