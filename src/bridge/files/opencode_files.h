// opencode's configuration as its documentation describes it: MCP servers under "mcp" of
// opencode.json or opencode.jsonc (JSON with comments) in the global configuration folder
// ($XDG_CONFIG_HOME/opencode, else ~/.config/opencode) and at the project's root, a project
// entry replacing a global one of the same name. opencode keeps its sessions in storage of its
// own that is not documented, so its projects and transcripts are not read.
#pragma once

#include <optional>
#include <string>

#include "bridge/files/harness_files.h"

namespace quarn::bridge::opencode {

// `global` is the global configuration folder.
std::optional<json::Value> mcp_servers(const HarnessFolder& global, const std::string& cwd);

// Adds a remote server with the endpoint's URL under "mcp" of the global opencode.json.
IntegrationState ensure_integration(const HarnessFolder& global, const std::string& server_name,
                                    const std::string& endpoint);

}  // namespace quarn::bridge::opencode
