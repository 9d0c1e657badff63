// Codex's own files under CODEX_HOME as its documentation describes them: one session per file,
// sessions/YYYY/MM/DD/rollout-<time>-<session id>.jsonl, whose first line ("session_meta")
// names the session and its working directory; MCP servers as the tables [mcp_servers.<name>]
// of config.toml, and of <project>/.codex/config.toml for a project config.toml marks trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/files/harness_files.h"

namespace quarn::bridge::codex {

// CODEX_HOME as Codex finds it: `given` (the worker's) when not empty, else the environment's
// CODEX_HOME when it is absolute, else ~/.codex under `home`.
HarnessFolder home_folder(const std::optional<std::string>& given, const std::string& home);

// `home` is CODEX_HOME.
std::vector<KnownProject> discover(const HarnessFolder& home, ReadBudget& budget);

// The servers Codex would load in `cwd`; none when a configuration file does not read.
std::optional<json::Value> mcp_servers(const HarnessFolder& home, const std::string& cwd);

std::optional<json::Value> transcript(const HarnessFolder& home, const std::string& session_id,
                                      const std::string& cwd, std::size_t start, std::size_t limit);

// Adds [mcp_servers.<server_name>] with the endpoint's URL to config.toml.
IntegrationState ensure_integration(const HarnessFolder& home, const std::string& server_name,
                                    const std::string& endpoint);

// Whether the TOML reader may be handed `text`: UTF-8 without NUL bytes, nothing but ASCII
// outside comments and strings (as TOML itself requires), and none of the characters the
// reader mishandles where it would look at them. A text refused here is a configuration that
// does not read.
bool toml_text_readable(std::string_view text);

}  // namespace quarn::bridge::codex
