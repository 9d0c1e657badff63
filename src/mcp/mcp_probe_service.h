// The local MCP probe as the supervisor's registration pass takes it.
#pragma once

#include "mcp/mcp_catalog.h"
#include "supervisor/supervisor_registration.h"

namespace quarn::mcp {

// Probes a configured server through `session` (whose launcher must outlive the probe) and
// hands the supervisor the negotiated version and the catalog, one entry object per tool.
supervisor::McpProbe supervisor_mcp_probe(McpSession session);

}  // namespace quarn::mcp
