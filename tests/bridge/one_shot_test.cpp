// The one-shot modes of the real quarn-bridge against fixture homes of each harness.
#include "bridge/one_shot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "common/json/json.h"
#include "common/process/process_group.h"
#include "harness_homes.h"
#include "harness_tree.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr const char* kClaudeSession = "0b5c4a52-1f0e-4b61-9a7d-2c4e6f8a1b01";
constexpr const char* kCodexSession = "019b2fac-0b38-70f0-baff-a394265d8201";
constexpr const char* kEndpoint = "https://quarn.one/mcp/v2";

struct Reply {
  int code = -1;
  std::string out;
  Value json() const { return json::parse_strict(out).value_or(Value()); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const std::string& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class OneShot : public ::testing::Test {
 protected:
  runtime::testing::HarnessTree tree;
  const std::string home = tree.dir("home");

  Reply run(const std::string& flag, const Value& request) const {
    SpawnOptions options;
    options.program = QUARN_BRIDGE_PATH;
    options.arguments = {flag};
    options.environment = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin"};
    options.stdin_mode = ChildStdio::kPipe;
    options.stdout_mode = ChildStdio::kPipe;
    auto child = ChildProcess::spawn(options);
    if (!child) return {};
    const std::string line = request.dump() + "\n";
    EXPECT_TRUE(write_all(child->stdin_pipe().get(), line));
    child->stdin_pipe().reset();
    auto result = wait_for_bounded_child_output(*child, 30s, 8'388'608);
    if (!result) return {};
    return {result->status.code.value_or(-1), result->stdout_bytes};
  }

  std::string path(const std::string& relative) const { return home + "/" + relative; }
  std::string claude_folder(const std::string& project) const {
    return path(".claude/projects/" + testing::claude_folder_of(path(project)));
  }

  Value discover(const std::string& kind) const {
    Value request = {
        {"harness_kind", kind}, {"executable_path", "/usr/bin/" + kind}, {"channel", "production"}};
    if (kind == "codex") request["codex_home"] = path(".codex");
    const Reply reply = run("--discover-projects", request);
    EXPECT_EQ(reply.code, 0) << reply.out;
    return reply.json();
  }

  Reply inventory(const std::string& kind, const std::string& cwd) const {
    return run("--list-cli-mcp", {{"harness_kind", kind},
                                  {"executable_path", "/usr/bin/" + kind},
                                  {"codex_home", kind == "codex" ? Value(path(".codex")) : Value()},
                                  {"cwd", cwd},
                                  {"channel", "production"}});
  }

  Reply transcript(const std::string& kind, const std::string& session, const std::string& cwd,
                   std::optional<std::string> cursor, int limit) const {
    Value request = {{"harness_kind", kind}, {"executable_path", "/usr/bin/" + kind}};
    if (kind == "codex") request["codex_home"] = path(".codex");
    request["session_id"] = session;
    request["cwd"] = cwd;
    if (cursor) request["cursor"] = *cursor;
    request["limit"] = limit;
    return run("--read-transcript", request);
  }

  Value integrate(const std::string& kind) const {
    const Reply reply = run("--ensure-quarn-integration", {{"harness_kind", kind},
                                                           {"executable_path", "/usr/bin/" + kind},
                                                           {"channel", "production"}});
    EXPECT_EQ(reply.code, 0) << reply.out;
    return reply.json();
  }
};

Value project(const std::string& kind, const std::string& cwd, int sessions) {
  return {{"kind", kind}, {"cwd", cwd}, {"sessionCount", sessions}};
}

TEST_F(OneShot, DiscoversTheFoldersWithSessionsNewestFirst) {
  testing::copy_harness_home("claude_code", home);
  testing::copy_harness_home("codex", home);
  set_mtime(claude_folder("project") + "/0b5c4a52-1f0e-4b61-9a7d-2c4e6f8a1b02.jsonl", 1000);
  set_mtime(claude_folder("project") + "/" + kClaudeSession + ".jsonl", 2000);
  set_mtime(claude_folder("other") + "/0b5c4a52-1f0e-4b61-9a7d-2c4e6f8a1b03.jsonl", 3000);
  // The folder of a project since removed is not offered.
  set_mtime(claude_folder("gone") + "/0b5c4a52-1f0e-4b61-9a7d-2c4e6f8a1b04.jsonl", 4000);

  EXPECT_EQ(discover("claude_code"), (Value{{"type", "projects_discovered"},
                                            {"projects",
                                             {project("claude_code", path("other"), 1),
                                              project("claude_code", path("project"), 2)}}}));
  // Codex names its session files by their start time.
  EXPECT_EQ(discover("codex"),
            (Value{{"type", "projects_discovered"},
                   {"projects",
                    {project("codex", path("other"), 1), project("codex", path("project"), 2)}}}));
  EXPECT_EQ(discover("grok"),
            (Value{{"type", "projects_discovered"}, {"projects", Value::array()}}));
}

TEST_F(OneShot, DiscoveryOffersOnlyWhatItCanTrustAndStaysWithinTheReplyBounds) {
  const std::string outside = tree.dir("outside");
  const std::string real = tree.dir("home/real");
  tree.dir("home/.claude/projects");
  const auto session_line = [](const std::string& cwd) {
    return Value{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", "x"}}}}
               .dump() +
           "\n";
  };
  // A folder linked in from outside the home.
  tree.file("outside/s.jsonl", session_line(real), 0644);
  ASSERT_EQ(::symlink(outside.c_str(), (claude_folder("real")).c_str()), 0);
  // A session that claims a folder other than its own.
  tree.file("home/.claude/projects/-elsewhere/s.jsonl", session_line(real), 0644);
  // A session whose first lines do not read: bytes that are not UTF-8, then a broken line.
  tree.file("home/.claude/projects/-bad/s.jsonl", "{\"cwd\":\"\xff\xfe\"}\n{\"cwd\":\n", 0644);
  EXPECT_EQ(discover("claude_code")["projects"], Value::array());

  // 33 projects, the newest with 201 sessions: 32 projects are offered, with at most 200
  // sessions each.
  for (int i = 0; i < 33; ++i) {
    const std::string cwd = tree.dir("home/p" + std::to_string(i));
    const std::string folder = claude_folder("p" + std::to_string(i));
    const int sessions = i == 0 ? 201 : 1;
    for (int s = 0; s < sessions; ++s) {
      const std::string file = folder + "/s" + std::to_string(s) + ".jsonl";
      tree.file(file.substr(tree.root().size() + 1), session_line(cwd), 0644);
      set_mtime(file, i == 0 ? 20'000 : 10'000 + i);
    }
  }
  const Value found = discover("claude_code")["projects"];
  ASSERT_EQ(found.size(), 32u);
  EXPECT_EQ(found.front(), project("claude_code", path("p0"), 200));
  EXPECT_EQ(found[1], project("claude_code", path("p32"), 1));
  EXPECT_EQ(found.back(), project("claude_code", path("p2"), 1)) << "the oldest is left out";
}

TEST_F(OneShot, ListsTheServersEachHarnessWouldLoadWithoutTheirSecrets) {
  testing::copy_harness_home("claude_code", home);
  testing::copy_harness_home("codex", home);
  testing::copy_harness_home("opencode", home);
  const auto servers = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    Value out = Value::array();
    for (const auto& [name, state] : list) out.push_back({{"name", name}, {"state", state}});
    return out;
  };
  const struct {
    std::string kind;
    std::string cwd;
    Value servers;
  } rows[] = {
      // User scope, then the project's .mcp.json, then the local scope, each replacing a
      // server of the same name; a name the inventory cannot carry is left out.
      {"claude_code", path("project"),
       servers({{"docs", "configured"},
                {"shared-name", "configured"},
                {"team-tools", "configured"},
                {"team-off", "disabled"},
                {"local-db", "configured"},
                {"broken", "unavailable"}})},
      {"claude_code", path("other"),
       servers({{"docs", "configured"}, {"shared-name", "configured"}})},
      // A project's own config.toml counts only in a trusted project.
      {"codex", path("project"),
       servers({{"docs", "configured"},
                {"local-db", "configured"},
                {"off", "disabled"},
                {"team-tools", "configured"}})},
      {"codex", path("other"),
       servers({{"docs", "configured"}, {"local-db", "configured"}, {"off", "disabled"}})},
      {"opencode", path("project"),
       servers({{"docs", "configured"}, {"off", "disabled"}, {"team-tools", "configured"}})},
      {"grok", path("project"), Value::array()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind + " " + row.cwd);
    const Reply reply = inventory(row.kind, row.cwd);
    ASSERT_EQ(reply.code, 0) << reply.out;
    const Value inventory = reply.json();
    EXPECT_EQ(inventory["type"], "cli_mcp_inventory");
    EXPECT_EQ(inventory["cwd"], row.cwd);
    EXPECT_LE(inventory["checkedAt"].get<std::string>().size(), 64u);
    EXPECT_EQ(inventory["servers"], row.servers);
    EXPECT_EQ(reply.out.find("secret"), std::string::npos) << reply.out;
  }
}

TEST_F(OneShot, AConfigurationThatDoesNotReadFailsTheInventory) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string kind;
  } rows[] = {
      {"claude json broken", [&] { tree.file("home/.claude.json", "{\"mcpServers\":", 0644); },
       "claude_code"},
      {"claude json too large",
       [&] {
         const std::string file = tree.file("home/.claude.json", "{}", 0644);
         std::filesystem::resize_file(file, 17 * 1024 * 1024);
       },
       "claude_code"},
      {"claude json a link out of the home",
       [&] {
         const std::string target = tree.file("outside.json", "{\"mcpServers\":{}}", 0644);
         ::symlink(target.c_str(), path(".claude.json").c_str());
       },
       "claude_code"},
      {"codex toml broken", [&] { tree.file("home/.codex/config.toml", "[mcp_servers", 0644); },
       "codex"},
      // What the TOML reader mishandles never reaches it.
      {"codex toml with a NUL byte",
       [&] { tree.file("home/.codex/config.toml", std::string("[\0a]\n", 5), 0644); }, "codex"},
      {"codex toml with U+027F after a value",
       [&] { tree.file("home/.codex/config.toml", "x = 1\xC9\xBF\n", 0644); }, "codex"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/project");
    row.prepare();
    const Reply reply = inventory(row.kind, path("project"));
    EXPECT_EQ(reply.code, 1);
    EXPECT_EQ(reply.out, "");
  }
}

TEST_F(OneShot, TheInventoryIsOnlyForAnExistingAbsoluteFolder) {
  testing::copy_harness_home("claude_code", home);
  for (const std::string& cwd : {std::string("project"), path("missing"), path(".claude.json")}) {
    SCOPED_TRACE(cwd);
    const Reply reply = inventory("claude_code", cwd);
    EXPECT_EQ(reply.code, 1);
    EXPECT_EQ(reply.out, "");
  }
  const Reply no_folder = run("--list-cli-mcp", {{"harness_kind", "claude_code"},
                                                 {"executable_path", "/usr/bin/claude"},
                                                 {"codex_home", nullptr},
                                                 {"channel", "production"}});
  EXPECT_EQ(no_folder.code, 1);
  EXPECT_EQ(no_folder.out, "");
}

// The request line is read within the bounds of every line the sidecar reads.
TEST(OneShotRequest, ALineBeyondItsBoundIsRefusedUnread) {
  ignore_sigpipe();  // the sidecar stops reading a line that is too long
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  std::thread writer([fd = UniqueFd(fds[1])] {
    const std::string line =
        R"({"harness_kind":"claude_code","padding":")" + std::string(2 << 20, 'x') + "\"}\n";
    (void)write_all(fd.get(), line);
  });
  std::ostringstream out;
  EXPECT_EQ(bridge::run_one_shot("--discover-projects", read_end.get(), out),
            bridge::kRequestInvalid);
  read_end.reset();
  writer.join();
  EXPECT_EQ(out.str(), "");
}

TEST_F(OneShot, ReadsASessionInPagesFromItsFirstItem) {
  testing::copy_harness_home("claude_code", home);
  testing::copy_harness_home("codex", home);
  const auto page = [](std::string kind, std::string session, std::string cwd, Value items,
                       Value next) {
    return Value{{"type", "native_transcript"}, {"harnessKind", kind},
                 {"sessionId", session},        {"cwd", cwd},
                 {"source", "local_native"},    {"items", items},
                 {"nextCursor", next},          {"complete", true},
                 {"unreadableLines", 0}};
  };
  const auto item = [](Value id, const char* role, const char* at, Value content) {
    return Value{{"id", id}, {"role", role}, {"timestamp", at}, {"content", content}};
  };
  const auto text = [](const char* type, const std::string& t) {
    return Value{{"type", type}, {"text", t}};
  };
  const std::string project = path("project");
  const Value claude_first =
      page("claude_code", kClaudeSession, project,
           {item("a0000000-0000-4000-8000-000000000001", "user", "2026-01-02T10:00:00.000Z",
                 {text("text", "Why does the parser fail?")}),
            item("a0000000-0000-4000-8000-000000000002", "assistant", "2026-01-02T10:00:05.000Z",
                 {text("text", "Let me read it."),
                  {{"type", "tool_call"},
                   {"name", "Read"},
                   {"input", "{\"file_path\":\"" + project + "/parser.c\"}"}}}),
            item("a0000000-0000-4000-8000-000000000003", "user", "2026-01-02T10:00:06.000Z",
                 {text("tool_result", "int parse(void);")})},
           "3");
  const Value claude_second =
      page("claude_code", kClaudeSession, project,
           {item("a0000000-0000-4000-8000-000000000004", "assistant", "2026-01-02T10:00:09.000Z",
                 {text("text", "The declaration takes no arguments.")})},
           nullptr);
  EXPECT_EQ(transcript("claude_code", kClaudeSession, project, std::nullopt, 3).json(),
            claude_first);
  EXPECT_EQ(transcript("claude_code", kClaudeSession, project, "3", 3).json(), claude_second);

  const Value codex_first = page(
      "codex", kCodexSession, project,
      {item(nullptr, "user", "2026-01-02T10:00:00.100Z",
            {text("text",
                  "<environment_context>\n  <cwd>" + project + "</cwd>\n</environment_context>")}),
       item(nullptr, "user", "2026-01-02T10:00:01.100Z", {text("text", "List the files")}),
       item("call_01", "assistant", "2026-01-02T10:00:03.000Z",
            {{{"type", "tool_call"}, {"name", "shell"}, {"input", "{\"command\":[\"ls\"]}"}}})},
      "3");
  const Value codex_second = page(
      "codex", kCodexSession, project,
      {item("call_01", "tool", "2026-01-02T10:00:04.000Z",
            {text("tool_result", "{\"output\":\"main.rs\\n\",\"metadata\":{\"exit_code\":0}}")}),
       item("msg_01", "assistant", "2026-01-02T10:00:05.000Z",
            {text("text", "There is one file: main.rs.")})},
      nullptr);
  EXPECT_EQ(transcript("codex", kCodexSession, project, std::nullopt, 3).json(), codex_first);
  EXPECT_EQ(transcript("codex", kCodexSession, project, "3", 3).json(), codex_second);
}

TEST_F(OneShot, ASessionNotFoundIsAnError) {
  testing::copy_harness_home("claude_code", home);
  testing::copy_harness_home("codex", home);
  const std::string project = path("project");
  const std::string session_file = claude_folder("project") + "/" + kClaudeSession + ".jsonl";
  const struct {
    const char* name;
    Reply reply;
  } errors[] = {
      {"unknown session",
       transcript("claude_code", "0b5c4a52-0000-0000-0000-000000000000", project, std::nullopt, 3)},
      {"session of another folder",
       transcript("claude_code", kClaudeSession, path("other"), std::nullopt, 3)},
      {"codex session of another folder",
       transcript("codex", kCodexSession, path("other"), std::nullopt, 3)},
      {"a path for a session id",
       transcript("claude_code", "../" + std::string(kClaudeSession), project, std::nullopt, 3)},
      {"a cursor not made here", transcript("claude_code", kClaudeSession, project, "abc", 3)},
      {"a kind without sessions", transcript("opencode", kClaudeSession, project, std::nullopt, 3)},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.reply.code, 1);
    EXPECT_EQ(row.reply.out, "");
  }

  // A session file that is a link is not read.
  const std::string moved = tree.file("outside.jsonl", slurp(session_file), 0644);
  std::filesystem::remove(session_file);
  ASSERT_EQ(::symlink(moved.c_str(), session_file.c_str()), 0);
  EXPECT_EQ(transcript("claude_code", kClaudeSession, project, std::nullopt, 3).code, 1);
  std::filesystem::remove(session_file);

  // A file beyond the read bound answers at once, incomplete (the desktop shows none of it).
  std::ofstream(session_file, std::ios::binary | std::ios::trunc) << slurp(moved);
  std::filesystem::resize_file(session_file, 300ull * 1024 * 1024);
  const Value page = transcript("claude_code", kClaudeSession, project, std::nullopt, 3).json();
  EXPECT_EQ(page["complete"], false);
  EXPECT_EQ(page["items"], Value::array());
}

// Lines that do not read are left out and counted on the page of the item after them, or on the
// last page when no item follows; every page read is complete.
TEST_F(OneShot, UnreadableLinesAreCountedOnTheirPage) {
  testing::copy_harness_home("claude_code", home);
  const std::string cwd = path("project");
  const std::string session_file = claude_folder("project") + "/" + kClaudeSession + ".jsonl";
  const auto line = [](const char* id) {
    return Value{{"type", "user"}, {"uuid", id}, {"message", {{"role", "user"}, {"content", id}}}}
               .dump() +
           "\n";
  };
  const std::string bad = "{\"type\":\"user\",\n";
  const std::string not_utf8 = "{\"type\":\"user\",\"message\":{\"content\":\"\xc3\x28\"}}\n";
  const std::string torn = "{\"type\":\"user\",\"mess";
  const std::string mixed = line("1") + bad + line("2") + line("3") + not_utf8 + line("4") + torn;
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> cursor;
    int limit;
    std::vector<std::string> ids;
    Value next;
    int unreadable;
  } rows[] = {
      {"bad line inside the first page", mixed, std::nullopt, 2, {"1", "2"}, "2", 1},
      {"bad line before the last page's items and the torn last line",
       mixed,
       "2",
       2,
       {"3", "4"},
       nullptr,
       2},
      {"bad lines outside the page", mixed, "2", 1, {"3"}, "3", 0},
      {"torn last line after a full last page",
       line("1") + line("2") + torn,
       std::nullopt,
       2,
       {"1", "2"},
       nullptr,
       1},
      {"torn last line alone", torn, std::nullopt, 2, {}, nullptr, 1},
      {"empty file", "", std::nullopt, 2, {}, nullptr, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(session_file, std::ios::binary | std::ios::trunc) << row.content;
    const Reply reply = transcript("claude_code", kClaudeSession, cwd, row.cursor, row.limit);
    ASSERT_EQ(reply.code, 0);
    const Value page = reply.json();
    std::vector<std::string> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"].get<std::string>());
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(page["nextCursor"], row.next);
    EXPECT_EQ(page["complete"], true);
    EXPECT_EQ(page["unreadableLines"], row.unreadable);
  }

  // An empty session file is no session: discovery does not count it.
  std::filesystem::remove_all(claude_folder("other"));
  std::filesystem::remove_all(claude_folder("gone"));
  for (const auto& entry : std::filesystem::directory_iterator(claude_folder("project"))) {
    std::filesystem::remove(entry.path());
  }
  tree.file(session_file.substr(tree.root().size() + 1),
            Value{{"type", "user"}, {"cwd", cwd}}.dump() + "\n", 0644);
  tree.file((claude_folder("project") + "/empty.jsonl").substr(tree.root().size() + 1), "", 0644);
  EXPECT_EQ(discover("claude_code")["projects"],
            (Value{project("claude_code", path("project"), 1)}));
}

// Codex's lines are read by what they hold: a response item without its time is still an item.
TEST_F(OneShot, CodexItemsLackingOptionalMembersAreRead) {
  const std::string session = "019b2fac-0b38-70f0-baff-a394265d8299";
  const std::string project = tree.dir("home/project");
  const Value meta = {{"type", "session_meta"}, {"payload", {{"id", session}, {"cwd", project}}}};
  const std::string lines =
      meta.dump() + "\n" +
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})"
      "\n" +
      R"({"type":"response_item","payload":{"type":"function_call_output","output":[1]}})"
      "\n";
  tree.file("home/.codex/sessions/2026/01/04/rollout-2026-01-04T08-00-00-" + session + ".jsonl",
            lines, 0644);
  const Reply reply = transcript("codex", session, project, std::nullopt, 5);
  ASSERT_EQ(reply.code, 0);
  EXPECT_EQ(
      reply.json()["items"],
      (Value{
          {{"id", nullptr}, {"role", "user"}, {"timestamp", nullptr}, {"content", Value::array()}},
          {{"id", nullptr},
           {"role", "tool"},
           {"timestamp", nullptr},
           {"content", {{{"type", "tool_result"}, {"text", ""}}}}}}));
}

TEST_F(OneShot, IntegrationAddsTheServiceOnceAndLeavesWhatItCannotEditUnchanged) {
  testing::copy_harness_home("claude_code", home);
  testing::copy_harness_home("codex", home);
  const Value installed = {{"type", "quarn_integration"},
                           {"state", "installed"},
                           {"kind", "mcp"},
                           {"endpoint", kEndpoint}};
  Value present = installed;
  present["state"] = "present";

  const std::string before = slurp(path(".claude.json"));
  EXPECT_EQ(integrate("claude_code"), installed);
  const Value claude = json::parse_strict(slurp(path(".claude.json"))).value();
  EXPECT_EQ(claude["mcpServers"]["quarn"], (Value{{"type", "http"}, {"url", kEndpoint}}));
  EXPECT_EQ(claude["numStartups"], 12) << "the rest of the file is kept";
  EXPECT_EQ(claude["mcpServers"]["docs"]["url"], "https://docs.example.com/mcp");
  EXPECT_EQ(integrate("claude_code"), present);
  std::size_t backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    if (entry.path().filename().string().starts_with(".claude.json.quarn-backup-")) {
      ++backups;
      EXPECT_EQ(slurp(entry.path()), before);
    }
  }
  EXPECT_EQ(backups, 1u);

  const std::string toml_before = slurp(path(".codex/config.toml"));
  EXPECT_EQ(integrate("codex"), installed);
  const std::string toml_after = slurp(path(".codex/config.toml"));
  EXPECT_TRUE(toml_after.starts_with(toml_before)) << "appended, the rest kept as written";
  EXPECT_EQ(toml_after.substr(toml_before.size()),
            "\n[mcp_servers.quarn]\nurl = \"https://quarn.one/mcp/v2\"\n");
  EXPECT_EQ(integrate("codex"), present);

  // opencode's configuration is made when there is none.
  EXPECT_EQ(integrate("opencode"), installed);
  EXPECT_EQ(
      json::parse_strict(slurp(path(".config/opencode/opencode.json"))).value(),
      (Value{{"mcp", {{"quarn", {{"enabled", true}, {"type", "remote"}, {"url", kEndpoint}}}}}}));
  EXPECT_EQ(integrate("grok"), (Value{{"type", "quarn_integration"},
                                      {"state", "unsupported"},
                                      {"kind", nullptr},
                                      {"endpoint", kEndpoint}}));
}

TEST_F(OneShot, IntegrationThatCannotEditAConfigurationAnswersErrorAndChangesNothing) {
  Value error = {
      {"type", "quarn_integration"}, {"state", "error"}, {"kind", "mcp"}, {"endpoint", kEndpoint}};
  const std::string outside = tree.file("outside.json", "{\"mcpServers\":{}}", 0644);
  const struct {
    const char* name;
    std::string kind;
    std::string file;
    std::function<void()> prepare;
  } rows[] = {
      {"claude json broken", "claude_code", ".claude.json",
       [&] { tree.file("home/.claude.json", "{\"mcpServers\": [", 0600); }},
      {"claude json a link out of the home", "claude_code", ".claude.json",
       [&] { ::symlink(outside.c_str(), path(".claude.json").c_str()); }},
      {"codex server of that name set otherwise", "codex", ".codex/config.toml",
       [&] {
         tree.file("home/.codex/config.toml", "[mcp_servers.quarn]\nurl = \"https://other\"\n",
                   0600);
       }},
      {"codex toml with a NUL byte", "codex", ".codex/config.toml",
       [&] { tree.file("home/.codex/config.toml", std::string("[\0a]\n", 5), 0600); }},
      {"codex toml with U+027F after a value", "codex", ".codex/config.toml",
       [&] { tree.file("home/.codex/config.toml", "x = 1\xC9\xBF\n", 0600); }},
      {"opencode kept with comments", "opencode", ".config/opencode/opencode.jsonc",
       [&] { tree.file("home/.config/opencode/opencode.jsonc", "{ // mine\n}\n", 0600); }},
      {"claude json in a folder that cannot be written", "claude_code", ".claude.json",
       [&] {
         tree.file("home/.claude.json", "{}", 0600);
         ::chmod(home.c_str(), 0500);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::chmod(home.c_str(), 0700);
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    row.prepare();
    if (std::string(row.name).find("cannot be written") != std::string::npos && ::geteuid() == 0) {
      // The superuser writes through the folder's mode: there is nothing to show then.
      std::cout << "[ NOTE ] running as root: the unwritable folder case is not shown\n";
      continue;
    }
    const std::string content = slurp(path(row.file));
    EXPECT_EQ(integrate(row.kind), error);
    EXPECT_EQ(slurp(path(row.file)), content);
    EXPECT_EQ(slurp(outside), "{\"mcpServers\":{}}");
  }
  ::chmod(home.c_str(), 0700);
}

}  // namespace
}  // namespace quarn
