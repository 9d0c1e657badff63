#include "mcp/mcp_probe_service.h"

namespace quarn::mcp {

supervisor::McpProbe supervisor_mcp_probe(McpSession session) {
  return [session = std::move(session)](
             const runtime::LocalMcpConfiguration& configuration,
             std::stop_token stop) -> std::expected<supervisor::McpInventory, std::string> {
    auto inventory = probe(configuration, session, std::move(stop));
    if (!inventory) return std::unexpected(inventory.error());
    supervisor::McpInventory out;
    out.protocol_version = inventory->protocol_version;
    for (const auto& entry : inventory->tools) out.tool_catalog.push_back(to_json(entry));
    return out;
  };
}

}  // namespace quarn::mcp
