#include "mcp/mcp_catalog.h"

#include <gtest/gtest.h>

#include "scripted_server.h"

namespace quarn::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

json::Value parsed(const std::string& text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

std::string tool(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","inputSchema":{"type":"object"})" + extra + "}";
}

std::string tools(int from, int count, const std::string& extra = "") {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    if (!out.empty()) out += ",";
    out += tool("t" + std::to_string(1000 + i), extra);
  }
  return out;
}

// initialize answered with `version`; tools/list answered page by page, the last page again
// for every later request.
ScriptedServer::Responder catalog_server(std::string version, std::vector<std::string> pages) {
  auto next = std::make_shared<std::size_t>(0);
  return [=](const json::Value& request) -> std::optional<json::Value> {
    if (request["method"] == "initialize") return parsed(version);
    const std::size_t index = std::min(*next, pages.size() - 1);
    ++*next;
    return parsed(pages[index]);
  };
}

McpSession session() {
  McpSession s;
  s.client_version = "1.2.3";
  s.exchange_timeout = 5s;
  return s;
}

std::string names_or_error(const std::expected<McpInventory, std::string>& inventory) {
  if (!inventory) return inventory.error();
  std::string out = inventory->protocol_version + ":";
  for (const auto& entry : inventory->tools) out += " " + entry.name;
  return out;
}

TEST(McpCatalog, NegotiationLinesByteForByte) {
  ScriptedServer server(catalog_server(R"({"protocolVersion":"2025-06-18"})",
                                       {R"({"tools":[)" + tool("b") + R"(],"nextCursor":"c1"})",
                                        R"({"tools":[)" + tool("a") + "]}"}));
  EXPECT_EQ(names_or_error(negotiate_process(server.channel(), session())), "2025-06-18: a b");
  EXPECT_EQ(server.lines(),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                R"("clientInfo":{"name":"Quarn Desktop","version":"1.2.3"},)"
                R"("protocolVersion":"2025-06-18"}})",
                R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
                R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
                R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c1"}})"}));
}

TEST(McpCatalog, CatalogTable) {
  const std::string v = R"({"protocolVersion":"2025-06-18"})";
  const std::string long_text = std::string(4'000, 'd');
  std::vector<std::string> large_pages;
  for (int p = 0; p < 16; ++p) {
    large_pages.push_back(R"({"tools":[)" +
                          tools(p * 8, 8, R"(,"description":")" + long_text + "\"") + "]" +
                          (p < 15 ? R"(,"nextCursor":"more")" : "") + "}");
  }
  struct Case {
    const char* name;
    std::string version;
    std::vector<std::string> pages;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"previous version",
       R"({"protocolVersion":"2024-11-05","serverInfo":{}})",
       {R"({"tools":[)" + tool("a") + "]}"},
       "2024-11-05: a"},
      {"another version",
       R"({"protocolVersion":"2025-03-26"})",
       {R"({"tools":[]})"},
       "Local MCP protocol version is unsupported"},
      {"no version", "{}", {R"({"tools":[]})"}, "Local MCP protocol version is unsupported"},
      {"128 tools",
       v,
       {R"({"tools":[)" + tools(0, 100) + R"(],"nextCursor":"x"})",
        R"({"tools":[)" + tools(100, 28) + "]}"},
       ""},
      {"a 129th on a later page",
       v,
       {R"({"tools":[)" + tools(0, 100) + R"(],"nextCursor":"x"})",
        R"({"tools":[)" + tools(100, 29) + "]}"},
       "Local MCP tool catalog is too large"},
      {"empty catalog", v, {R"({"tools":[]})"}, "Local MCP tool catalog is unavailable"},
      {"empty-string cursor ends the paging",
       v,
       {R"({"tools":[)" + tool("a") + R"(],"nextCursor":""})"},
       "2025-06-18: a"},
      {"a cursor that is not a string ends the paging",
       v,
       {R"({"tools":[)" + tool("a") + R"(],"nextCursor":7})"},
       "2025-06-18: a"},
      {"a name twice across pages",
       v,
       {R"({"tools":[)" + tool("x") + R"(],"nextCursor":"n"})", R"({"tools":[)" + tool("x") + "]}"},
       "Local MCP tool catalog is invalid"},
      {"tools not an array", v, {R"({"tools":{}})"}, "Local MCP tool catalog is invalid"},
      {"a tool that is not an object", v, {R"({"tools":["a"]})"}, "Local MCP tool is invalid"},
      {"an empty name", v, {R"({"tools":[)" + tool("") + "]}"}, "Local MCP tool name is invalid"},
      {"a tab in a name",
       v,
       {R"({"tools":[)" + tool("a\\tb") + "]}"},
       "Local MCP tool name is invalid"},
      {"a description with a line feed",
       v,
       {R"({"tools":[)" + tool("a", R"(,"description":"one\ntwo")") + "]}"},
       "Local MCP tool description is invalid"},
      {"no input schema",
       v,
       {R"({"tools":[{"name":"a"}]})"},
       "Local MCP tool input schema is invalid"},
      {"a schema holding 1.5",
       v,
       {R"({"tools":[{"name":"a","inputSchema":{"default":1.5}}]})"},
       "Local MCP tool input schema is too large"},
      {"2^53 - 1 in a schema",
       v,
       {R"({"tools":[{"name":"a","inputSchema":{"maximum":9007199254740991}}]})"},
       "2025-06-18: a"},
      {"2^53 in a schema",
       v,
       {R"({"tools":[{"name":"a","inputSchema":{"maximum":9007199254740992}}]})"},
       "Local MCP tool input schema is too large"},
      {"an openWorldHint of \"no\"",
       v,
       {R"({"tools":[)" + tool("a", R"(,"annotations":{"openWorldHint":"no"})") + "]}"},
       "Local MCP tool annotation is invalid"},
      {"a catalog above 262,144 bytes", v, large_pages, "Local MCP tool catalog is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(catalog_server(c.version, c.pages));
    auto inventory = negotiate_process(server.channel(), session());
    if (c.answer.empty()) {
      ASSERT_TRUE(inventory.has_value()) << inventory.error();
      EXPECT_EQ(inventory->tools.size(), 128u);
      EXPECT_EQ(inventory->tools.back().name, "t1127");
    } else {
      EXPECT_EQ(names_or_error(inventory), c.answer);
    }
  }
}

TEST(McpCatalog, AnEndlessCursorGetsSixteenPages) {
  ScriptedServer server(catalog_server(R"({"protocolVersion":"2025-06-18"})",
                                       {R"({"tools":[],"nextCursor":"again"})"}));
  EXPECT_EQ(names_or_error(negotiate_process(server.channel(), session())),
            "Local MCP tool catalog is unavailable");
  std::vector<std::uint64_t> ids;
  for (const auto& line : server.lines()) {
    auto message = parsed(line);
    if (message["method"] == "tools/list") ids.push_back(message["id"].get<std::uint64_t>());
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 2; id <= 17; ++id) expected.push_back(id);
  EXPECT_EQ(ids, expected);
}

TEST(McpCatalog, ToolsAreNormalisedAndWrittenInDeclaredOrder) {
  struct Case {
    std::string tool;
    std::string written;  // or the error
  };
  const Case cases[] = {
      {R"({"name":"t","title":"x","inputSchema":{"type":"object","properties":{"b":{},"a":{}}},)"
       R"("annotations":{"readOnlyHint":true,"otherHint":5}})",
       R"({"name":"t","description":"","inputSchema":{"properties":{"a":{},"b":{}},"type":"object"},)"
       R"("annotations":{"readOnlyHint":true,"destructiveHint":true,"idempotentHint":false,)"
       R"("openWorldHint":true}})"},
      {R"({"name":"t","description":5,"inputSchema":{},"annotations":null})",
       R"({"name":"t","description":"","inputSchema":{},"annotations":{"readOnlyHint":false,)"
       R"("destructiveHint":true,"idempotentHint":false,"openWorldHint":true}})"},
      {R"({"name":"t","description":"d","inputSchema":{},"annotations":{"destructiveHint":false,)"
       R"("idempotentHint":true,"openWorldHint":false}})",
       R"({"name":"t","description":"d","inputSchema":{},"annotations":{"readOnlyHint":false,)"
       R"("destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})"},
      {R"({"name":"t","inputSchema":{},"annotations":{"readOnlyHint":1}})",
       "Local MCP tool annotation is invalid"},
      {R"({"name":")" + std::string(257, 'n') + R"(","inputSchema":{}})",
       "Local MCP tool name is invalid"},
      {R"({"name":"t","description":")" + std::string(4'097, 'd') + R"(","inputSchema":{}})",
       "Local MCP tool description is invalid"},
  };
  for (const Case& c : cases) {
    auto entry = normalize_tool(parsed(c.tool));
    EXPECT_EQ(entry ? json::write_compact(to_json(*entry)).value() : entry.error(), c.written)
        << c.tool;
  }
}

TEST(McpCatalog, BoundedJsonLimits) {
  auto nested = [](int levels) {
    std::string text = std::string(levels, '[') + "0" + std::string(levels, ']');
    return parsed(text);
  };
  auto elements = [](int count) { return json::Value(std::vector<int>(count, 0)); };
  struct Case {
    const char* name;
    json::Value value;
    bool within;
  };
  const Case cases[] = {
      {"a value 32 levels down", nested(32), true},
      {"33 levels down", nested(33), false},
      {"8,192 values", elements(8'191), true},
      {"8,193 values", elements(8'192), false},
      {"2^53 - 1 and its negative", parsed("[9007199254740991,-9007199254740991]"), true},
      {"2^53", parsed("[9007199254740992]"), false},
      {"-2^53", parsed("[-9007199254740992]"), false},
      {"1.0", parsed("[1.0]"), false},
      {"1e3", parsed("[1e3]"), false},
      {"a key with a control character", parsed(R"({"a\u0007":1})"), false},
      {"strings, booleans, null", parsed(R"({"s":"\u0007","b":true,"n":null})"), true},
  };
  for (const Case& c : cases) {
    std::size_t counter = 0;
    EXPECT_EQ(bounded_json(c.value, 0, counter), c.within) << c.name;
  }
}

}  // namespace
}  // namespace quarn::mcp
