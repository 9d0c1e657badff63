#include "mcp/mcp_probe_service.h"

#include "mcp/mcp_attempt_executor.h"

namespace quarn::mcp {

supervisor::McpInventory registration_inventory(const McpInventory& inventory) {
  supervisor::McpInventory out;
  out.protocol_version = inventory.protocol_version;
  for (const auto& entry : inventory.tools) out.tool_catalog.push_back(to_json(entry));
  return out;
}

supervisor::McpProbe supervisor_mcp_probe(McpSession session) {
  return [session = std::move(session)](
             const runtime::LocalMcpConfiguration& configuration,
             std::stop_token stop) -> std::expected<supervisor::McpInventory, std::string> {
    auto inventory = probe(configuration, session, std::move(stop));
    if (!inventory) return std::unexpected(inventory.error());
    return registration_inventory(*inventory);
  };
}

void install_mcp_services(supervisor::SupervisorServices& services, McpSession session) {
  services.mcp_probe = supervisor_mcp_probe(session);
  services.local_executors.mcp = mcp_claim_executor(sandboxed_tool_call(std::move(session)));
}

}  // namespace quarn::mcp
