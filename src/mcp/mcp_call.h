// One call of one tool on a freshly started, sandboxed local MCP server.
//
// Before anything starts the request is checked against the catalog the caller holds; the
// server is then started, negotiated, and its catalog must still be exactly the caller's
// before the one tools/call request is sent. An error means no request was sent; from the
// moment sending begins the result is an outcome: completed with the server's result, or
// unknown (the tool may or may not have run).
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/mcp_catalog.h"

namespace quarn::mcp {

inline constexpr std::uint64_t kCallRequestId = 10'000;

struct McpCallOutcome {
  struct Completed {
    json::Value result;  // the tools/call result, unchanged
  };
  struct OutcomeUnknown {};
  std::variant<Completed, OutcomeUnknown> value;

  bool completed() const { return std::holds_alternative<Completed>(value); }
};

// Abandoning the call (a stop request) ends the sandbox and reaps it before `call` returns:
// before sending began the answer is an error (kStopped), after it an unknown outcome.
std::expected<McpCallOutcome, std::string> call(
    const runtime::LocalMcpConfiguration& configuration,
    const std::vector<McpToolCatalogEntry>& expected_catalog, std::string_view tool_name,
    const json::Value& arguments, const McpSession& session, std::stop_token stop = {});

}  // namespace quarn::mcp
