// The one-shot modes of the sidecar: one request line on standard input, one reply on standard
// output, exit 0; a request that cannot be read or answered (a session that is not there, a
// configuration that does not read) gets no reply and exit status 1. The answers come from the
// harnesses' own files (claude_code_files.h, codex_files.h, opencode_files.h).
#pragma once

#include <iosfwd>
#include <optional>
#include <string_view>

namespace quarn::bridge {

inline constexpr int kRequestInvalid = 1;

// The exit status of the one-shot mode `flag`, none when `flag` names no such mode. The request
// is one line on the descriptor `in`, read within the bounds of every line the sidecar reads.
std::optional<int> run_one_shot(std::string_view flag, int in, std::ostream& out);

}  // namespace quarn::bridge
