// Whether a harness can still be started, and the way the sidecar runs a harness command whose
// output is its answer: in a process group of its own, with a time limit and bounded output,
// ended with everything it started however it went.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/adapters/harness_process.h"
#include "common/process/process_group.h"
#include "runtime/runtime_config.h"

namespace quarn::bridge {

inline constexpr std::chrono::seconds kProbeTimeLimit{15};
inline constexpr std::size_t kProbeOutputLimit = 64 * 1024;

// Runs `program` with `arguments` (standard input and error on /dev/null, the sidecar's
// environment and folder unless `working_directory` is given) in a new process group that dies
// with the sidecar, and reads its standard output within the limits. The whole group is killed
// before the answer is returned; a readable `stop_fd` ends the wait early with kStopped.
using HarnessCommandError = std::variant<SpawnError, BoundedChildError>;
std::expected<BoundedChildOutput, HarnessCommandError> run_harness_command(
    const std::string& program, std::vector<std::string> arguments,
    std::chrono::nanoseconds time_limit, std::size_t byte_limit, int stop_fd = -1,
    std::optional<std::string> working_directory = std::nullopt);

enum class ProbeFailure {
  kExecutableChanged,  // no longer the canonical, executable regular file it was confirmed as
  kUnavailable,        // could not be started
  kTimedOut,
  kFailed,  // ended unsuccessfully, or wrote more than its answer may hold
  kStopped,
};
// The text of one failure, for the sidecar's one line on standard error.
std::string_view probe_failure_text(ProbeFailure failure);

// The arguments of the kind's own quick self-check ("--version"; the Antigravity sidecar
// answers "--help"); none for a custom agent, whose manifest names no such check.
std::optional<std::vector<std::string>> probe_arguments(runtime::HarnessKind kind);

// Checks that `executable` is still the canonical path of an executable regular file, then runs
// the kind's self-check through `run_harness_command`.
std::expected<void, ProbeFailure> probe_harness(runtime::HarnessKind kind,
                                                const std::string& executable, int stop_fd = -1);

}  // namespace quarn::bridge
