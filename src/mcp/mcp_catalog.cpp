#include "mcp/mcp_catalog.h"

#include <algorithm>

#include "common/text_failure.h"
#include "common/unicode.h"

namespace quarn::mcp {
namespace {

bool free_of_controls(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = unicode::decode_next(text, i);
    if (!c || unicode::is_control(*c)) return false;
  }
  return true;
}

json::Value message(std::string_view method, json::Value params) {
  json::Value out = json::Value::object();
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  out["params"] = std::move(params);
  return out;
}

json::Value request(std::uint64_t id, std::string_view method, json::Value params) {
  json::Value out = message(method, std::move(params));
  out["id"] = id;
  return out;
}

std::expected<std::string, std::string> initialize(McpChannel& channel, const McpSession& session,
                                                   std::stop_token stop) {
  json::Value client = json::Value::object();
  client["name"] = kClientName;
  client["version"] = session.client_version;
  json::Value params = json::Value::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = json::Value::object();
  params["clientInfo"] = std::move(client);
  if (auto sent = send(channel, request(1, "initialize", std::move(params)),
                       session.exchange_timeout, stop);
      !sent) {
    return std::unexpected(sent.error());
  }
  auto result = response(channel, session.exchange_timeout, 1, stop);
  if (!result) return std::unexpected(result.error());
  const json::Value* version = nullptr;
  if (result->is_object()) {
    auto member = result->find("protocolVersion");
    if (member != result->end() && member->is_string()) version = &*member;
  }
  if (!version || (*version != kProtocolVersion && *version != kPreviousProtocolVersion)) {
    return text_failure("Local MCP protocol version is unsupported");
  }
  std::string negotiated = version->get<std::string>();
  if (auto sent = send(channel, message("notifications/initialized", json::Value::object()),
                       session.exchange_timeout, stop);
      !sent) {
    return std::unexpected(sent.error());
  }
  return negotiated;
}

std::expected<std::vector<McpToolCatalogEntry>, std::string> inventory(McpChannel& channel,
                                                                       const McpSession& session,
                                                                       std::stop_token stop) {
  std::vector<McpToolCatalogEntry> tools;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    ++pages;
    const std::uint64_t id = static_cast<std::uint64_t>(pages) + 1;
    json::Value params = json::Value::object();
    if (cursor) params["cursor"] = *cursor;
    if (auto sent = send(channel, request(id, "tools/list", std::move(params)),
                         session.exchange_timeout, stop);
        !sent) {
      return std::unexpected(sent.error());
    }
    auto result = response(channel, session.exchange_timeout, id, stop);
    if (!result) return std::unexpected(result.error());
    if (!result->is_object() || !result->contains("tools") || !(*result)["tools"].is_array()) {
      return text_failure("Local MCP tool catalog is invalid");
    }
    for (const auto& element : (*result)["tools"]) {
      auto entry = normalize_tool(element);
      if (!entry) return std::unexpected(entry.error());
      tools.push_back(std::move(*entry));
      if (tools.size() > kMaxTools) return text_failure("Local MCP tool catalog is too large");
    }
    cursor.reset();
    auto next = result->find("nextCursor");
    if (next != result->end() && next->is_string() &&
        !next->get_ref<const std::string&>().empty()) {
      cursor = next->get<std::string>();
    }
  } while (cursor && pages < kMaxCatalogPages);
  if (tools.empty() || cursor) return text_failure("Local MCP tool catalog is unavailable");

  std::stable_sort(tools.begin(), tools.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < tools.size(); ++i) {
    if (tools[i - 1].name == tools[i].name)
      return text_failure("Local MCP tool catalog is invalid");
  }
  if (catalog_text(tools).size() > kMaxCatalogBytes) {
    return text_failure("Local MCP tool catalog is invalid");
  }
  return tools;
}

}  // namespace

bool operator==(const McpToolCatalogEntry& a, const McpToolCatalogEntry& b) {
  return a.name == b.name && a.description == b.description &&
         json::same_value(a.input_schema, b.input_schema) && a.annotations == b.annotations;
}

json::Value to_json(const McpToolAnnotations& annotations) {
  json::Value out = json::Value::object();
  out["readOnlyHint"] = annotations.read_only_hint;
  out["destructiveHint"] = annotations.destructive_hint;
  out["idempotentHint"] = annotations.idempotent_hint;
  out["openWorldHint"] = annotations.open_world_hint;
  return out;
}

json::Value to_json(const McpToolCatalogEntry& entry) {
  json::Value out = json::Value::object();
  out["name"] = entry.name;
  out["description"] = entry.description;
  out["inputSchema"] = json::sorted_keys(entry.input_schema);
  out["annotations"] = to_json(entry.annotations);
  return out;
}

std::string catalog_text(const std::vector<McpToolCatalogEntry>& tools) {
  json::Value array = json::Value::array();
  for (const auto& entry : tools) array.push_back(to_json(entry));
  // Names and descriptions were checked as UTF-8, so writing cannot fail.
  return json::write_compact(array).value_or(std::string());
}

bool bounded_json(const json::Value& value, std::size_t depth, std::size_t& counter) {
  ++counter;
  if (counter > kMaxJsonValues || depth > kMaxJsonDepth) return false;
  if (value.is_number()) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= kMaxJsonInteger;
    if (value.is_number_integer()) {
      const std::int64_t n = value.get<std::int64_t>();
      return n >= -static_cast<std::int64_t>(kMaxJsonInteger) &&
             n <= static_cast<std::int64_t>(kMaxJsonInteger);
    }
    return false;  // written with a fraction or an exponent
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!bounded_json(element, depth + 1, counter)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    // The answer does not depend on the order of the walk, so document order serves.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!free_of_controls(it.key()) || !bounded_json(it.value(), depth + 1, counter)) {
        return false;
      }
    }
    return true;
  }
  return true;  // null, booleans and strings
}

std::expected<bool, std::string> bool_hint(const json::Value& annotations, std::string_view key,
                                           bool fallback) {
  auto member = annotations.find(key);
  if (member == annotations.end()) return fallback;
  if (!member->is_boolean()) return text_failure("Local MCP tool annotation is invalid");
  return member->get<bool>();
}

std::expected<McpToolCatalogEntry, std::string> normalize_tool(const json::Value& element) {
  if (!element.is_object()) return text_failure("Local MCP tool is invalid");
  McpToolCatalogEntry entry;

  auto name = element.find("name");
  if (name == element.end() || !name->is_string())
    return text_failure("Local MCP tool name is invalid");
  entry.name = name->get<std::string>();
  if (entry.name.empty() || entry.name.size() > kMaxToolNameBytes ||
      !free_of_controls(entry.name)) {
    return text_failure("Local MCP tool name is invalid");
  }

  auto description = element.find("description");
  if (description != element.end() && description->is_string()) {
    entry.description = description->get<std::string>();
    if (entry.description.size() > kMaxDescriptionBytes || !free_of_controls(entry.description)) {
      return text_failure("Local MCP tool description is invalid");
    }
  }

  auto schema = element.find("inputSchema");
  if (schema == element.end() || !schema->is_object()) {
    return text_failure("Local MCP tool input schema is invalid");
  }
  std::size_t counter = 0;
  if (!bounded_json(*schema, 0, counter))
    return text_failure("Local MCP tool input schema is too large");
  entry.input_schema = *schema;

  auto annotations = element.find("annotations");
  const json::Value hints = annotations != element.end() && annotations->is_object()
                                ? *annotations
                                : json::Value::object();
  const std::pair<std::string_view, bool McpToolAnnotations::*> fields[] = {
      {"readOnlyHint", &McpToolAnnotations::read_only_hint},
      {"destructiveHint", &McpToolAnnotations::destructive_hint},
      {"idempotentHint", &McpToolAnnotations::idempotent_hint},
      {"openWorldHint", &McpToolAnnotations::open_world_hint},
  };
  for (const auto& [key, field] : fields) {
    auto hint = bool_hint(hints, key, entry.annotations.*field);
    if (!hint) return std::unexpected(hint.error());
    entry.annotations.*field = *hint;
  }
  return entry;
}

std::expected<McpInventory, std::string> negotiate_process(McpChannel& channel,
                                                           const McpSession& session,
                                                           std::stop_token stop) {
  auto version = initialize(channel, session, stop);
  if (!version) return std::unexpected(version.error());
  auto tools = inventory(channel, session, stop);
  if (!tools) return std::unexpected(tools.error());
  return McpInventory{std::move(*version), std::move(*tools)};
}

std::expected<McpInventory, std::string> negotiate_process(McpProcess& process,
                                                           const McpSession& session,
                                                           std::stop_token stop) {
  return negotiate_process(process.channel(), session, std::move(stop));
}

std::expected<McpInventory, std::string> probe(const runtime::LocalMcpConfiguration& configuration,
                                               const McpSession& session, std::stop_token stop) {
  auto process = spawn(configuration, *session.launcher);
  if (!process) return std::unexpected(process.error());
  auto inventory = negotiate_process(*process, session, std::move(stop));
  terminate_process_group(*process);
  return inventory;
}

}  // namespace quarn::mcp
