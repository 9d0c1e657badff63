// Executable checks, and detection of the coding-agent harnesses installed on this computer.
//
// Everything here is a synchronous function of its arguments and the file system: nothing is
// cached, logged or written. Detection walks a few directories and reads small files, so callers
// run it off the UI thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/runtime_config.h"

namespace quarn::runtime {

// The longest canonical executable path accepted, in bytes.
inline constexpr std::size_t kMaxExecutablePathBytes = 4096;

// The canonical absolute path of an executable: every link, "." and ".." resolved, at most
// kMaxExecutablePathBytes long, a regular file (following links) with at least one execute bit.
// Every failure is ExecutableNotApproved.
std::expected<std::string, RuntimeError> canonical_executable(std::string_view path);

// The lowercase hexadecimal SHA-256 of an executable's contents. The path must already be
// canonical: a link, a relative path or one with ".." parts fails even when its target is a
// valid executable, so that what is hashed is exactly what the path names. Every failure is
// ExecutableNotApproved.
std::expected<std::string, RuntimeError> executable_sha256(std::string_view path);

// True exactly when `expected_sha256` is 64 bytes long and equals the executable's fingerprint
// byte for byte (an upper-case digest never matches).
bool verify_executable_identity(std::string_view path, std::string_view expected_sha256);

}  // namespace quarn::runtime
