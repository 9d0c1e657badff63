#include "mcp/mcp_call.h"

#include <algorithm>

namespace quarn::mcp {
namespace {

bool valid_request(const std::vector<McpToolCatalogEntry>& catalog, std::string_view tool_name,
                   const json::Value& arguments) {
  if (std::none_of(catalog.begin(), catalog.end(),
                   [&](const auto& entry) { return entry.name == tool_name; })) {
    return false;
  }
  std::size_t counter = 0;
  return arguments.is_object() && bounded_json(arguments, 0, counter);
}

}  // namespace

std::expected<McpCallOutcome, std::string> call(
    const runtime::LocalMcpConfiguration& configuration,
    const std::vector<McpToolCatalogEntry>& expected_catalog, std::string_view tool_name,
    const json::Value& arguments, const McpSession& session, std::stop_token stop) {
  if (!valid_request(expected_catalog, tool_name, arguments)) {
    return std::unexpected(std::string("Local MCP call is invalid"));
  }
  auto process = spawn(configuration, *session.launcher);
  if (!process) return std::unexpected(process.error());
  // Every path below ends the sandbox: explicitly, or by dropping the process.
  auto inventory = negotiate_process(*process, session, stop);
  if (!inventory) {
    terminate_process_group(*process);
    return std::unexpected(inventory.error());
  }
  if (inventory->tools != expected_catalog) {
    terminate_process_group(*process);
    return std::unexpected(std::string("Local MCP catalog changed before dispatch"));
  }

  json::Value params = json::Value::object();
  params["name"] = tool_name;
  params["arguments"] = arguments;
  json::Value request = json::Value::object();
  request["jsonrpc"] = "2.0";
  request["id"] = kCallRequestId;
  request["method"] = "tools/call";
  request["params"] = std::move(params);

  McpCallOutcome outcome{McpCallOutcome::OutcomeUnknown{}};
  if (send(process->channel(), request, session.call_timeout, stop)) {
    auto result = response(process->channel(), session.call_timeout, kCallRequestId, stop);
    if (result) outcome.value = McpCallOutcome::Completed{std::move(*result)};
  }
  terminate_process_group(*process);
  return outcome;
}

}  // namespace quarn::mcp
