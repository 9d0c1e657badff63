// What the hook modes share: the input a harness hands its hook on standard input, read within
// limits that keep the hook well inside the harness's own time-out, and the one line a hook
// writes on standard error when something is wrong. A hook always ends with status 0 and nothing
// on standard output: the harness then goes on exactly as it would without the hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json/json.h"

namespace quarn::bridge {

inline constexpr std::size_t kMaxHookInput = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kHookInputTimeLimit{2};

// The hook's input as one JSON object; none (after the line on standard error) when it is
// unreadable, late, too large or not one JSON object.
std::optional<json::Value> read_hook_input(std::string_view harness);

// Reads the input to its end (within the same limits) and drops it, so that the harness never
// writes into a closed pipe.
void drain_hook_input();

// Writes "quarn-bridge: " and `text` as one line on standard error.
void hook_complaint(std::string_view text);

}  // namespace quarn::bridge
