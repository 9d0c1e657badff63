// Probes and tool calls against the fake MCP server under the real sandbox.
#include "mcp/mcp_call.h"

#include <thread>

#include "mcp/mcp_probe_service.h"
#include "sandbox_fixture.h"

namespace quarn::mcp {
namespace {

using namespace quarn::mcp::testing;

class McpCallTest : public SandboxTest {
 protected:
  std::string root;
  McpSession session;

  void SetUp() override {
    SandboxTest::SetUp();
    root = scratch.dir("root");
    session.launcher = &launcher;
    session.client_version = "1.2.3";
    session.exchange_timeout = 10s;
    session.call_timeout = 10s;
  }

  std::string calls() { return read_text(root + "/calls.log"); }

  // The catalog the server offers, read by a probe.
  std::vector<McpToolCatalogEntry> catalog_of(const runtime::LocalMcpConfiguration& server) {
    auto inventory = probe(server, session);
    EXPECT_TRUE(inventory.has_value()) << inventory.error();
    return inventory ? inventory->tools : std::vector<McpToolCatalogEntry>{};
  }
};

std::string outcome(const std::expected<McpCallOutcome, std::string>& result) {
  if (!result) return result.error();
  if (!result->completed()) return "unknown";
  return "completed " +
         json::write_sorted(std::get<McpCallOutcome::Completed>(result->value).result).value();
}

TEST_F(McpCallTest, ProbeReadsPagesAndVersions) {
  auto inventory = probe(configure({"--tools=b|a", "--read-only"}, {root}), session);
  ASSERT_TRUE(inventory.has_value()) << inventory.error();
  EXPECT_EQ(inventory->protocol_version, "2025-06-18");
  ASSERT_EQ(inventory->tools.size(), 2u);
  EXPECT_EQ(inventory->tools[0].name, "a");
  EXPECT_EQ(inventory->tools[1].name, "b");
  EXPECT_EQ(inventory->tools[0].annotations, (McpToolAnnotations{true, true, false, true}));
  EXPECT_EQ(remaining_processes_with(marker), std::vector<pid_t>{});

  // The supervisor receives the same catalog as entry objects in declared order.
  auto handed =
      supervisor_mcp_probe(session)(configure({"--tools=b|a", "--read-only"}, {root}), {});
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_EQ(handed->protocol_version, "2025-06-18");
  EXPECT_EQ(json::write_compact(handed->tool_catalog).value(), catalog_text(inventory->tools));

  EXPECT_EQ(probe(configure({"--version=2024-11-05"}, {root}), session)->protocol_version,
            "2024-11-05");
  EXPECT_EQ(probe(configure({"--version=2025-03-26"}, {root}), session).error(),
            "Local MCP protocol version is unsupported");
  EXPECT_EQ(probe(configure({"--banner"}, {root}), session).error(),
            "Local MCP response is invalid");
  EXPECT_EQ(probe(configure({"--stray"}, {root}), session)->tools.size(), 1u);
  EXPECT_EQ(remaining_processes_with(marker), std::vector<pid_t>{});
}

TEST_F(McpCallTest, CallOutcomes) {
  std::filesystem::create_directories(root + "/gate");
  const std::string record = "--record=" + root + "/calls.log";
  json::Value arguments = *json::parse_strict(R"({"text":"hi","n":2})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::chrono::milliseconds call_timeout;
    json::Value arguments;
    std::string answer;
  };
  json::Value oversized = json::Value::object();
  oversized["pad"] = std::string(262'144, 'x');
  json::Value unread = json::Value::object();
  unread["pad"] = std::string(200'000, 'x');
  const std::vector<Case> cases = {
      {"result",
       {record},
       10'000ms,
       arguments,
       R"(completed {"content":[{"text":"{\"n\":2,\"text\":\"hi\"}","type":"text"}]})"},
      {"tool failure kept unchanged",
       {record, "--call=failure"},
       10'000ms,
       arguments,
       R"(completed {"content":[{"text":"{\"n\":2,\"text\":\"hi\"}","type":"text"}],"isError":true})"},
      {"JSON-RPC error", {record, "--call=error"}, 10'000ms, arguments, "unknown"},
      {"a reply later than the deadline",
       {record, "--call=wait:" + root + "/gate/never"},
       300ms,
       arguments,
       "unknown"},
      {"a request above 262,144 bytes", {record}, 10'000ms, oversized, "unknown"},
      {"a server that stops reading", {record, "--call=no-read"}, 300ms, unread, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root + "/calls.log");
    auto server = configure(c.args, {root});
    auto catalog = catalog_of(server);
    session.call_timeout = c.call_timeout;
    EXPECT_EQ(outcome(call(server, catalog, "echo", c.arguments, session)), c.answer);
    EXPECT_EQ(remaining_processes_with(marker), std::vector<pid_t>{});
  }
  // Nothing was written for the oversized request, so the tool never ran.
  EXPECT_EQ(calls(), "");
}

TEST_F(McpCallTest, RefusedBeforeAnythingRuns) {
  const std::string record = "--record=" + root + "/calls.log";
  auto server = configure({record}, {root});
  auto catalog = catalog_of(server);
  const std::pair<std::string, std::string> refused[] = {
      {"Echo", "{}"}, {"echo", "[]"}, {"echo", R"({"x":0.5})"}, {"nothing", "{}"}};
  for (const auto& [name, arguments] : refused) {
    EXPECT_EQ(outcome(call(server, catalog, name, *json::parse_strict(arguments), session)),
              "Local MCP call is invalid")
        << name << " " << arguments;
  }
  // The catalog changed in one annotation since it was registered: the tool never runs.
  auto changed = catalog;
  changed[0].annotations.idempotent_hint = true;
  EXPECT_EQ(outcome(call(server, changed, "echo", json::Value::object(), session)),
            "Local MCP catalog changed before dispatch");
  auto one_more = catalog;
  one_more.push_back(catalog[0]);
  one_more.back().name = "zz";
  EXPECT_EQ(outcome(call(server, one_more, "echo", json::Value::object(), session)),
            "Local MCP catalog changed before dispatch");
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(remaining_processes_with(marker), std::vector<pid_t>{});

  // A start failure is the call's error.
  std::filesystem::remove_all(root);
  EXPECT_EQ(outcome(call(server, catalog, "echo", json::Value::object(), session)),
            "Local MCP configuration changed");
}

TEST_F(McpCallTest, AnAbandonedCallEndsTheSandboxBeforeReturning) {
  const std::string gate = root + "/released";
  auto server =
      configure({"--call=wait:" + gate, "--fork=2", "--record=" + root + "/calls.log"}, {root});
  auto catalog = catalog_of(server);
  session.call_timeout = 60s;
  std::stop_source abandon;
  std::jthread stopper([&] {
    // Abandoned once the tool runs: the server has recorded the call and waits.
    while (!std::filesystem::exists(root + "/calls.log")) std::this_thread::sleep_for(10ms);
    abandon.request_stop();
  });
  EXPECT_EQ(
      outcome(call(server, catalog, "echo", json::Value::object(), session, abandon.get_token())),
      "unknown");
  EXPECT_EQ(remaining_processes_with(marker), std::vector<pid_t>{});

  // Released, the same call completes.
  scratch.file("root/released", "");
  EXPECT_EQ(outcome(call(server, catalog, "echo", json::Value::object(), session)),
            R"(completed {"content":[{"text":"{}","type":"text"}]})");
}

}  // namespace
}  // namespace quarn::mcp
