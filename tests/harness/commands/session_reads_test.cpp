// The commands that read a harness through one run of the bridge sidecar: project discovery,
// session transcripts and the CLI MCP inventory, against the fake service, the fake sidecar and
// the scripted harness integration.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "command_fixture.h"
#include "fake_sidecar.h"
#include "harness/commands/cli_mcp_inventory.h"
#include "harness/commands/project_discovery.h"
#include "harness/commands/session_transcript.h"
#include "harness/runtime_global.h"
#include "runtime/harness_detection.h"

namespace quarn::harness {
namespace session_reads_test {

using namespace std::chrono_literals;
using json::Value;
using quarn::supervisor::testing::CommandTest;
using quarn::supervisor::testing::worker_of;
using quarn::testing::RecordedRequest;
using quarn::testing::Reply;
using runtime::HarnessKind;
using ::testing::IsEmpty;

constexpr const char* kQuarnSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kWorker = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
constexpr const char* kMarker = "/__quarn_runtime_global__";

std::unexpected<std::string> error(std::string_view text) {
  return std::unexpected(std::string(text));
}

class BridgeReadTest : public CommandTest {
 public:
  FakeSidecar sidecar{scratch, "app"};
  BridgeAccess bridge = sidecar.access();
  std::string project;
  std::string tool;

  std::string executable(const std::string& relative) {
    const std::string path = scratch.file(relative, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The sidecar writes `reply` and exits 0.
  void reply(const std::string& text) const { sidecar.scenario("out " + text + "\n"); }
  void add_worker(HarnessKind kind, const std::string& path) {
    auto worker = worker_of(kind, kWorker);
    worker.executable_path = path;
    worker.executable_sha256 = runtime::executable_sha256(path).value();
    worker.allowed_roots = {project};
    supervisor->configuration.lock()->workers[kind] = worker;
  }

 protected:
  void SetUp() override {
    CommandTest::SetUp();
    project = scratch.dir("project");
    tool = executable("bin/claude");
  }
};

// ---- discover_projects ----

class DiscoverProjectsTest : public BridgeReadTest {
 public:
  std::string claude;

  std::expected<Value, std::string> discover(HarnessKind kind, const std::string& path) {
    return discover_projects(*window, *supervisor, DiscoverProjectsRequest{kind, path}, bridge);
  }
  static std::string projects(const std::string& items) {
    return R"({"type":"projects_discovered","projects":[)" + items + "]}";
  }
  std::string project_entry(const std::string& cwd, const std::string& count = "3",
                            const std::string& kind = "claude_code") const {
    return R"({"kind":")" + kind + R"(","cwd":")" + cwd + R"(","sessionCount":)" + count + "}";
  }

 protected:
  void SetUp() override {
    BridgeReadTest::SetUp();
    claude = executable("home/.local/bin/claude");
  }
};

TEST_F(DiscoverProjectsTest, AnExecutableDetectionDoesNotListStartsNoBridge) {
  EXPECT_EQ(discover(HarnessKind::ClaudeCode, tool),
            error("Project discovery requires a standard detected Harness executable"));
  EXPECT_EQ(discover(HarnessKind::Codex, claude),
            error("Project discovery requires a standard detected Harness executable"))
      << "detected, but for another kind";
  EXPECT_THAT(sidecar.pids(), IsEmpty());
}

TEST_F(DiscoverProjectsTest, ReplyTable) {
  const std::string file = scratch.file("notes.txt", "x");
  std::filesystem::create_directory_symlink(project, scratch / "project-link");
  const std::string link = scratch / "project-link";
  const std::string one = R"([{"kind":"claude_code","cwd":")" + project + R"(","sessionCount":)";
  auto many = [&](int count) {
    std::string items;
    for (int i = 0; i < count; ++i) items += (i ? "," : "") + project_entry(project);
    return projects(items);
  };
  auto padded = [&](std::size_t size) {
    std::string text = projects("");
    return text.insert(1, size - text.size(), ' ');
  };
  const std::string invalid = "Project discovery returned an invalid response";
  Value thirty_two = Value::array();
  for (int i = 0; i < 32; ++i) thirty_two.push_back(Value::parse(project_entry(project)));
  const struct {
    const char* name;
    std::string scenario;
    std::expected<Value, std::string> result;
  } rows[] = {
      {"no projects", "out " + projects("") + "\n", Value::array()},
      {"32 projects, a folder many times", "out " + many(32) + "\n", thirty_two},
      {"33 projects", "out " + many(33) + "\n", error(invalid)},
      {"sessionCount 1 and 200, a link made canonical, a folder twice",
       "out " + projects(project_entry(project, "1") + "," + project_entry(link, "200")) + "\n",
       Value::parse(one + "1}," + R"({"kind":"claude_code","cwd":")" + project +
                    R"(","sessionCount":200}])")},
      {"sessionCount 0", "out " + projects(project_entry(project, "0")) + "\n", error(invalid)},
      {"sessionCount 201", "out " + projects(project_entry(project, "201")) + "\n", error(invalid)},
      {"sessionCount -1", "out " + projects(project_entry(project, "-1")) + "\n", error(invalid)},
      {"sessionCount 1.0", "out " + projects(project_entry(project, "1.0")) + "\n", error(invalid)},
      {"sessionCount 1e2", "out " + projects(project_entry(project, "1e2")) + "\n", error(invalid)},
      {"another kind beside a valid one",
       "out " + projects(project_entry(project) + "," + project_entry(project, "3", "codex")) +
           "\n",
       error(invalid)},
      {"a cwd that is a file", "out " + projects(project_entry(file)) + "\n", error(invalid)},
      {"a missing cwd", "out " + projects(project_entry(scratch / "gone")) + "\n", error(invalid)},
      {"a key twice",
       R"(out {"type":"projects_discovered","type":"projects_discovered","projects":[]})"
       "\n",
       error(invalid)},
      {"text after the object", "out " + projects("") + " x\n", error(invalid)},
      {"wrong type",
       R"(out {"type":"projects","projects":[]})"
       "\n",
       error(invalid)},
      {"unknown keys and the array forms",
       R"(out {"extra":1,"type":"projects_discovered","projects":[["claude_code",")" + project +
           R"(",3],{"kind":"claude_code","cwd":")" + project +
           R"(","sessionCount":4,"name":"p"}]})"
           "\n",
       Value::parse(one + "3}," + R"({"kind":"claude_code","cwd":")" + project +
                    R"(","sessionCount":4}])")},
      {"a valid reply, then exit 1", "out " + projects("") + "\nexit 1\n",
       error("Project discovery failed")},
      {"65,536 bytes", "out " + padded(65'536) + "\n", Value::array()},
      {"65,537 bytes", "out " + padded(65'537) + "\n", error("Project discovery failed")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sidecar.scenario(row.scenario);
    EXPECT_EQ(discover(HarnessKind::ClaudeCode, claude), row.result);
    EXPECT_EQ(sidecar.last_request(), R"({"harness_kind":"claude_code","executable_path":")" +
                                          claude + R"(","channel":"development"})" + "\n");
  }
}

TEST_F(DiscoverProjectsTest, OnlyCodexSendsItsHome) {
  const std::string codex = executable("home/.local/bin/codex");
  const std::string codex_home = scratch.dir("home/.codex");
  reply(projects(""));
  ASSERT_TRUE(discover(HarnessKind::Codex, codex));
  EXPECT_EQ(sidecar.last_request(), R"({"harness_kind":"codex","executable_path":")" + codex +
                                        R"(","channel":"development","codex_home":")" + codex_home +
                                        R"("})" + "\n");

  // A Codex home whose path is not UTF-8 is left out, and the call goes on.
  const std::string odd = scratch.dir("codex-\xff");
  supervisor->select_codex_home(odd);
  ASSERT_TRUE(discover(HarnessKind::Codex, codex));
  EXPECT_EQ(sidecar.last_request(), R"({"harness_kind":"codex","executable_path":")" + codex +
                                        R"(","channel":"development"})" + "\n");
}

TEST(SessionReadReaders, DiscoverRequest) {
  auto object = read_discover_projects_request(
      json::parse_strict(R"({"kind":"grok","executablePath":"/x","other":1})").value());
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (DiscoverProjectsRequest{HarnessKind::Grok, "/x"}));
  EXPECT_EQ(read_discover_projects_request(json::parse_strict(R"(["grok","/x"])").value()),
            *object);
  for (const char* bad : {R"({"kind":"grok"})", R"({"kind":"Grok","executablePath":"/x"})",
                          R"(["grok"])", R"({"kind":"grok","executablePath":7})", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_discover_projects_request(json::parse_strict(bad).value()));
  }
}

// ---- read_session_transcript ----

class TranscriptTest : public BridgeReadTest {
 public:
  std::string worker_id = kWorker;
  std::string native_id = "native-1";
  std::string session_kind = "claude_code";
  std::string session_cwd;
  ReadTranscriptRequest request;

  std::expected<Value, std::string> read() {
    return read_session_transcript(*window, *supervisor, request, bridge);
  }
  // A page for `cwd` with `items` items and `extra` members.
  static std::string page(const std::string& cwd, int items, const std::string& extra = "",
                          const std::string& complete = R"("complete":true,)") {
    std::string list;
    for (int i = 0; i < items; ++i) list += (i ? "," : "") + std::to_string(i);
    return R"({"type":"native_transcript","harnessKind":"claude_code","sessionId":"native-1",)"
           R"("cwd":")" +
           cwd + R"(","source":"local_native",)" + complete + extra + R"("items":[)" + list + "]}";
  }
  // The worker, its executable, the service's session and the request as they were.
  void reset() {
    tool = executable("bin/claude");
    add_worker(HarnessKind::ClaudeCode, tool);
    worker_id = kWorker;
    native_id = "native-1";
    session_kind = "claude_code";
    session_cwd = project;
    request = ReadTranscriptRequest{
        kQuarnSession, HarnessKind::ClaudeCode, "native-1", project, std::nullopt, std::nullopt};
  }
  std::size_t session_requests() const {
    return service.requests("GET", std::string("/api/harness/sessions/") + kQuarnSession).size();
  }

 protected:
  void SetUp() override {
    BridgeReadTest::SetUp();
    reset();
    service.handle("GET", std::string("/api/harness/sessions/") + kQuarnSession,
                   [this](const RecordedRequest& recorded) {
                     if (recorded.header("Cookie") != "sid=session") return Reply::json(401, "{}");
                     Value session = {{"worker_id", worker_id},
                                      {"harness_kind", session_kind},
                                      {"harness_session_id", native_id},
                                      {"cwd", session_cwd}};
                     return Reply::json(200, Value{{"session", session}}.dump());
                   });
  }
};

TEST_F(TranscriptTest, APageOfAProjectSessionComesBackWithItsKeysSorted) {
  reply(page(project, 12,
             R"("zeta":1,"note":"first","note":"last","mcpInventory":{"b":1,"a":2},)"
             R"("unreadableLines":2,)"));
  auto transcript = read();
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(
      json::write_compact(*transcript).value(),
      R"({"complete":true,"cwd":")" + project +
          R"(","harnessKind":"claude_code","items":[0,1,2,3,4,5,6,7,8,9,10,11],)"
          R"("mcpInventory":{"a":2,"b":1},"note":"last","sessionId":"native-1",)"
          R"("source":"local_native","type":"native_transcript","unreadableLines":2,"zeta":1})");
  EXPECT_EQ(sidecar.last_request(), R"({"harness_kind":"claude_code","executable_path":")" + tool +
                                        R"(","session_id":"native-1","cwd":")" + project +
                                        R"(","limit":12})" + "\n");
  EXPECT_EQ(session_requests(), 1u);

  reply(page(project, 13));
  EXPECT_EQ(read(), error("Native transcript response is invalid")) << "12 asked, 13 answered";
}

TEST_F(TranscriptTest, LimitAndCursorAreCheckedAndForwarded) {
  request.limit = 20;
  request.cursor = std::string(255, 'a') + std::string(255, 'Z') + "-_";
  reply(page(project, 20));
  ASSERT_TRUE(read());
  EXPECT_EQ(sidecar.last_request(), R"({"harness_kind":"claude_code","executable_path":")" + tool +
                                        R"(","session_id":"native-1","cwd":")" + project +
                                        R"(","cursor":")" + *request.cursor + R"(","limit":20})" +
                                        "\n");

  const struct {
    std::optional<std::string> cursor;
    std::optional<std::uint64_t> limit;
    std::string_view error;
  } refused[] = {
      {std::nullopt, 21, "Native transcript limit must be between 1 and 20"},
      {std::nullopt, 0, "Native transcript limit must be between 1 and 20"},
      {"a=b", std::nullopt, "Native transcript cursor is invalid"},
      {"a/b", std::nullopt, "Native transcript cursor is invalid"},
      {"", std::nullopt, "Native transcript cursor is invalid"},
      {std::string(513, 'c'), std::nullopt, "Native transcript cursor is invalid"},
  };
  for (const auto& row : refused) {
    request.cursor = row.cursor;
    request.limit = row.limit;
    EXPECT_EQ(read(), error(row.error));
  }
  EXPECT_EQ(session_requests(), 1u) << "refused before the service is asked";
  EXPECT_EQ(sidecar.pids().size(), 1u);
}

TEST_F(TranscriptTest, RefusalsBeforeTheSidecar) {
  std::filesystem::create_directory_symlink(project, scratch / "project-link");
  const struct {
    const char* name;
    std::function<void(TranscriptTest&)> arrange;
    std::string_view error;
  } rows[] = {
      {"antigravity", [](TranscriptTest& t) { t.request.kind = HarnessKind::Antigravity; },
       "Native transcript is unsupported for this Harness"},
      {"a 513-byte session id",
       [](TranscriptTest& t) { t.request.session_id = std::string(513, 'n'); },
       "Native session ID is invalid"},
      {"no worker", [](TranscriptTest& t) { t.request.kind = HarnessKind::Grok; },
       "Configure this Harness before reading its transcript"},
      {"another worker",
       [](TranscriptTest& t) { t.worker_id = "00000000-0000-4000-8000-000000000000"; },
       "Native transcript session is not authorized"},
      {"another kind", [](TranscriptTest& t) { t.session_kind = "codex"; },
       "Native transcript session is not authorized"},
      {"another native session", [](TranscriptTest& t) { t.native_id = "native-2"; },
       "Native transcript session is not authorized"},
      {"a changed executable",
       [](TranscriptTest& t) { std::ofstream(t.tool, std::ios::app) << "echo changed\n"; },
       "Harness executable changed and requires local confirmation"},
      {"a folder outside the roots",
       [](TranscriptTest& t) { t.request.cwd = t.session_cwd = t.scratch.dir("elsewhere"); },
       "Native transcript session is not authorized"},
      {"the marker for a project session", [](TranscriptTest& t) { t.request.cwd = kMarker; },
       "Native transcript session is not authorized"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t asked = session_requests();
    row.arrange(*this);
    EXPECT_EQ(read(), error(row.error));
    if (std::string(row.name) == "antigravity") {
      EXPECT_EQ(session_requests(), asked);
    }
    reset();
  }
  EXPECT_THAT(sidecar.pids(), IsEmpty());
}

TEST_F(TranscriptTest, PageRefusals) {
  std::filesystem::create_directory_symlink(project, scratch / "project-link");
  request.cwd = scratch / "project-link";  // the page's link form of the folder
  const std::string invalid = "Native transcript response is invalid";
  const struct {
    const char* name;
    std::string reply;
  } rows[] = {
      {"complete false", page(project, 1, "", R"("complete":false,)")},
      {"complete missing", page(project, 1, "", "")},
      {"complete as a string", page(project, 1, "", R"("complete":"true",)")},
      {"the link form echoed", page(scratch / "project-link", 1)},
      {"a second value after the object", page(project, 1) + " {}"},
      {"another source", page(project, 1, R"("source":"remote",)")},
      {"not an object", "[1]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reply(row.reply);
    EXPECT_EQ(read(), error(invalid));
  }
  reply(page(project, 1));
  ASSERT_TRUE(read()) << "the canonical folder echoed";
  EXPECT_EQ(sidecar.last_request().find("project-link"), std::string::npos);
}

TEST_F(TranscriptTest, AGlobalSessionIsAnsweredUnderTheMarkerWithItsStoredInventory) {
  const std::string global = scratch.dir("home/.quarn/runtime/claude_code/global");
  const std::string snapshots = scratch.dir("home/.quarn/runtime/claude_code/global/.snapshots");
  harness->runtime_global = std::optional(supervisor::RuntimeGlobalLocalStatus{
      .supported = true, .cwd = global, .snapshot_directory = snapshots});
  request.cwd = kMarker;
  session_cwd = kMarker;

  // Without a stored snapshot the sidecar's inventory stays.
  reply(page(global, 1, R"("mcpInventory":"from the sidecar",)"));
  auto without = read();
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ((*without)["cwd"], kMarker);
  EXPECT_EQ((*without)["mcpInventory"], "from the sidecar");
  EXPECT_NE(sidecar.last_request().find(R"("cwd":")" + global + "\""), std::string::npos);

  std::ofstream(runtime_global::snapshot_path(snapshots, "native-1"))
      << R"({"harnessKind":"claude_code","sessionId":"native-1","cwd":")" << global
      << R"(","checkedAt":"2026-12-16T10:00:00Z","servers":[{"name":"docs","state":"connected"}]})";
  auto with = read();
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ((*with)["cwd"], kMarker);
  EXPECT_EQ((*with)["mcpInventory"],
            Value::parse(R"({"checked_at":"2026-12-16T10:00:00Z","cwd":")" + global +
                         R"(","servers":[{"name":"docs","state":"connected"}]})"));

  // A project session keeps the sidecar's inventory even with a snapshot stored.
  request.cwd = session_cwd = project;
  reply(page(project, 1, R"("mcpInventory":"from the sidecar",)"));
  EXPECT_EQ(read().value()["mcpInventory"], "from the sidecar");

  // No global runtime for the kind.
  harness->runtime_global = std::optional<supervisor::RuntimeGlobalLocalStatus>();
  request.cwd = session_cwd = kMarker;
  EXPECT_EQ(read(), error("Native transcript session is not authorized"));
}

TEST(SessionReadReaders, TranscriptRequest) {
  auto object = read_read_transcript_request(
      json::parse_strict(
          R"({"quarnSessionId":"q","kind":"codex","sessionId":"s","cwd":"/c","cursor":null,)"
          R"("limit":255,"x":1})")
          .value());
  ASSERT_TRUE(object);
  EXPECT_EQ(*object,
            (ReadTranscriptRequest{"q", HarnessKind::Codex, "s", "/c", std::nullopt, 255}));
  auto array = read_read_transcript_request(
      json::parse_strict(R"(["q","codex","s","/c","k",null])").value());
  ASSERT_TRUE(array);
  EXPECT_EQ(array->cursor, "k");
  EXPECT_EQ(array->limit, std::nullopt);
  for (const char* bad :
       {R"(["q","codex","s"])",
        R"({"quarnSessionId":"q","kind":"codex","sessionId":"s","cwd":"/c","limit":256})",
        R"({"quarnSessionId":"q","kind":"codex","sessionId":"s","cwd":"/c","limit":-1})",
        R"({"quarnSessionId":"q","kind":"codex","sessionId":"s","cwd":"/c","limit":1.5})",
        R"({"quarnSessionId":"q","kind":"codex","sessionId":"s","cwd":"/c","cursor":1})",
        R"({"quarnSessionId":"q","kind":"Codex","sessionId":"s","cwd":"/c"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_read_transcript_request(json::parse_strict(bad).value()));
  }
}

// ---- list_cli_mcp ----

class CliMcpTest : public BridgeReadTest {
 public:
  std::expected<Value, std::string> list(ListCliMcpRequest request) {
    return list_cli_mcp(*window, *supervisor, request, bridge);
  }
  static std::string inventory(const std::string& cwd, const std::string& servers,
                               const std::string& checked_at = "2026-12-16T10:00:00Z") {
    return R"({"type":"cli_mcp_inventory","cwd":")" + cwd + R"(","checkedAt":")" + checked_at +
           R"(","servers":[)" + servers + "]}";
  }
  static std::string server(const std::string& name, const std::string& state = "connected") {
    return R"({"name":")" + name + R"(","state":")" + state + R"("})";
  }

 protected:
  void SetUp() override {
    BridgeReadTest::SetUp();
    add_worker(HarnessKind::ClaudeCode, tool);
  }
};

TEST_F(CliMcpTest, AWorkspaceInventoryKeepsOnlyItsDeclaredKeys) {
  reply(R"({"extra":true,"type":"cli_mcp_inventory","cwd":")" + project +
        R"(","checkedAt":"now","servers":[{"name":"docs","state":"configured","url":"x"}]})");
  std::filesystem::create_directory_symlink(project, scratch / "project-link");
  auto listed = list({HarnessKind::ClaudeCode, scratch / "project-link", std::nullopt});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::write_compact(*listed).value(),
            R"({"type":"cli_mcp_inventory","cwd":")" + project +
                R"(","checkedAt":"now","servers":[{"name":"docs","state":"configured"}]})");
  EXPECT_EQ(sidecar.last_request(), R"({"harness_kind":"claude_code","executable_path":")" + tool +
                                        R"(","codex_home":null,"cwd":")" + project +
                                        R"(","channel":"development"})" + "\n");
}

TEST_F(CliMcpTest, RequestRefusals) {
  const struct {
    const char* name;
    ListCliMcpRequest request;
    std::string_view error;
  } rows[] = {
      {"opencode, before its configuration",
       {HarnessKind::Opencode, std::nullopt, std::nullopt},
       "CLI MCP inventory is unsupported for this Harness"},
      {"no Codex worker",
       {HarnessKind::Codex, std::nullopt, std::nullopt},
       "Configure this Harness before listing its MCP servers"},
      {"no folder",
       {HarnessKind::ClaudeCode, std::nullopt, std::nullopt},
       "Project folder is required"},
      {"a missing folder",
       {HarnessKind::ClaudeCode, scratch / "gone", "workspace"},
       "Project folder is unavailable"},
      {"a folder outside the roots",
       {HarnessKind::ClaudeCode, scratch.dir("elsewhere"), std::nullopt},
       "Project folder is outside the allowed folders"},
      {"Global",
       {HarnessKind::ClaudeCode, project, "Global"},
       "CLI MCP inventory scope is invalid"},
      {"workspace and a blank",
       {HarnessKind::ClaudeCode, project, "workspace "},
       "CLI MCP inventory scope is invalid"},
      {"global without a global runtime",
       {HarnessKind::ClaudeCode, std::nullopt, "global"},
       "Global runtime is unavailable for this Harness"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(list(row.request), error(row.error));
  }
  std::ofstream(tool, std::ios::app) << "echo changed\n";
  EXPECT_EQ(list({HarnessKind::ClaudeCode, project, std::nullopt}),
            error("Harness executable changed and requires local confirmation"));
  EXPECT_THAT(sidecar.pids(), IsEmpty());
}

TEST_F(CliMcpTest, TheGlobalScopeAsksInTheRealGlobalDirectory) {
  const std::string global = scratch.dir("home/.quarn/runtime/claude_code/global");
  harness->runtime_global = std::optional(supervisor::RuntimeGlobalLocalStatus{
      .supported = true, .cwd = global, .snapshot_directory = global + "/.snapshots"});
  reply(inventory(global, server("docs")));
  auto listed = list({HarnessKind::ClaudeCode, scratch.dir("outside"), "global"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["cwd"], global) << "no marker in its place";
  EXPECT_NE(sidecar.last_request().find(R"("cwd":")" + global + "\""), std::string::npos);
}

TEST_F(CliMcpTest, InventoryTable) {
  std::string two_byte;
  for (int i = 0; i < 80; ++i) two_byte += "\xc3\xa9";  // é
  auto servers = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + server("s" + std::to_string(i));
    return out;
  };
  const struct {
    const char* name;
    std::string reply;
    bool accepted;
  } rows[] = {
      {"80 two-byte characters", inventory(project, server(two_byte)), true},
      {"letters, digits and - . @ _", inventory(project, server("a-b.c@d_9")), true},
      {"81 ASCII characters", inventory(project, server(std::string(81, 'a'))), false},
      {"a blank in a name", inventory(project, server("a b")), false},
      {"a slash in a name", inventory(project, server("a/b")), false},
      {"an empty name", inventory(project, server("")), false},
      {"64 servers", inventory(project, servers(64)), true},
      {"65 servers", inventory(project, servers(65)), false},
      {"state connecting", inventory(project, server("docs", "connecting")), false},
      {"checkedAt of 64 bytes", inventory(project, "", std::string(64, 't')), true},
      {"checkedAt of 65 bytes", inventory(project, "", std::string(65, 't')), false},
      {"another cwd", inventory(scratch.dir("other"), ""), false},
      {"another type",
       R"({"type":"inventory","cwd":")" + project + R"(","checkedAt":"","servers":[]})", false},
      {"servers missing",
       R"({"type":"cli_mcp_inventory","cwd":")" + project + R"(","checkedAt":""})", false},
      {"a key twice",
       R"({"type":"cli_mcp_inventory","type":"cli_mcp_inventory","cwd":")" + project +
           R"(","checkedAt":"","servers":[]})",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reply(row.reply);
    auto listed = list({HarnessKind::ClaudeCode, project, "workspace"});
    if (row.accepted) {
      EXPECT_TRUE(listed) << listed.error();
    } else {
      EXPECT_EQ(listed, error("CLI MCP inventory response is invalid"));
    }
  }
}

TEST_F(CliMcpTest, ASidecarSlowerThanItsTimeOutIsUnavailable) {
  sidecar.scenario("wait_file never\n");
  BridgeAccess impatient = bridge;
  impatient.run = [this](std::string_view flag, std::string_view request, std::size_t limit,
                         std::chrono::nanoseconds time_out) {
    EXPECT_EQ(time_out, 55s);
    EXPECT_EQ(limit, 65'536u);
    return run_bridge_request(sidecar.executable(), flag, request, limit, 200ms);
  };
  EXPECT_EQ(list_cli_mcp(*window, *supervisor, {HarnessKind::ClaudeCode, project, std::nullopt},
                         impatient),
            error("CLI MCP inventory is unavailable"));
  // On a busy machine the sidecar may be ended before it noted its pid; none noted lives on.
  for (pid_t pid : sidecar.pids()) EXPECT_FALSE(alive(pid));
}

TEST(SessionReadReaders, CliMcpRequest) {
  const struct {
    const char* text;
    std::optional<ListCliMcpRequest> read;
  } rows[] = {
      {R"({"kind":"codex"})", ListCliMcpRequest{HarnessKind::Codex, std::nullopt, std::nullopt}},
      {R"({"kind":"codex","cwd":null,"scope":"global"})",
       ListCliMcpRequest{HarnessKind::Codex, std::nullopt, "global"}},
      {R"(["claude_code","/p"])", ListCliMcpRequest{HarnessKind::ClaudeCode, "/p", std::nullopt}},
      {R"({"kind":"codex","sessionId":"s"})", std::nullopt},
      {R"({"cwd":"/p"})", std::nullopt},
      {R"({"kind":"codex","scope":1})", std::nullopt},
      {R"({"kind":"gpt"})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = read_list_cli_mcp_request(json::parse_strict(row.text).value());
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, row.read);
  }
}

}  // namespace session_reads_test
}  // namespace quarn::harness
