// Claude Code's own files as its documentation describes them: sessions as JSON lines under
// ~/.claude/projects/<folder>/<session id>.jsonl, where the folder is the working directory with
// every character other than an ASCII letter or digit replaced by "-"; MCP servers of the user
// scope (~/.claude.json "mcpServers"), the local scope (~/.claude.json "projects".<folder>
// ."mcpServers") and the project scope (<folder>/.mcp.json "mcpServers").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/files/harness_files.h"

namespace quarn::bridge {

namespace claude_code {

// Claude Code's folder name for the working directory `cwd`.
std::string project_folder_name(std::string_view cwd);

// The project folders Claude Code has sessions for, each an existing directory.
std::vector<KnownProject> discover(const std::string& home, ReadBudget& budget);

// The servers Claude Code would load in `cwd`; none when a configuration file does not read.
std::optional<json::Value> mcp_servers(const std::string& home, const std::string& cwd);

// The reply members of one page of a session's transcript; none when the session is not found.
std::optional<json::Value> transcript(const std::string& home, const std::string& session_id,
                                      const std::string& cwd, std::size_t start, std::size_t limit);

// Enters the service's MCP endpoint as a user-scope server in ~/.claude.json.
IntegrationState ensure_integration(const std::string& home, const std::string& server_name,
                                    const std::string& endpoint);

}  // namespace claude_code
}  // namespace quarn::bridge
