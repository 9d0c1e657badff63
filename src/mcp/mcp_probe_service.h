// The local MCP runtime as the supervisor takes it: the probe of its registrations and the
// executor of its MCP attempts.
#pragma once

#include "mcp/mcp_catalog.h"
#include "supervisor/supervisor.h"

namespace quarn::mcp {

// Probes a configured server through `session` (whose launcher must outlive the probe) and
// hands the supervisor the negotiated version and the catalog, one entry object per tool.
supervisor::McpProbe supervisor_mcp_probe(McpSession session);

// Hands the supervisor the probe and the MCP attempt executor, both starting servers through
// `session` (whose launcher must outlive the supervisor).
void install_mcp_services(supervisor::SupervisorServices& services, McpSession session);

// The supervisor's record of what a probe found: the version and one entry object per tool.
supervisor::McpInventory registration_inventory(const McpInventory& inventory);

}  // namespace quarn::mcp
