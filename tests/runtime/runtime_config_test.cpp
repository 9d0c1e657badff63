#include "runtime/runtime_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::runtime {
namespace {

TEST(HarnessKind, IdentifiersRoundTripAndNothingElseParses) {
  for (HarnessKind kind : kHarnessKinds) {
    EXPECT_EQ(parse_harness_kind(to_string(kind)), kind) << to_string(kind);
  }
  EXPECT_EQ(to_string(HarnessKind::ClaudeCode), "claude_code");
  for (const char* other : {"Codex", "claude-code", "claudeCode", "codex ", ""}) {
    EXPECT_FALSE(parse_harness_kind(other).has_value()) << other;
  }
}

TEST(RuntimeError, FixedMessages) {
  const std::pair<RuntimeError, const char*> cases[] = {
      {RuntimeError::ConfigurationUnavailable, "runtime configuration is unavailable"},
      {RuntimeError::ExecutableNotApproved, "executable is not an approved regular file"},
      {RuntimeError::AllowedRootInvalid, "allowed root is not an existing directory"},
      {RuntimeError::TooManyAllowedRoots, "too many allowed roots"},
      {RuntimeError::CustomManifestInvalid, "custom ACP manifest is invalid"},
      {RuntimeError::LocalMcpInvalid, "local MCP configuration is invalid"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(message(error), text);
}

TEST(CustomHarnessManifest, ValidationTable) {
  const std::string confirmed = "/opt/agent/bin/agent";
  auto base = [&] {
    CustomHarnessManifest m;
    m.executable = confirmed;
    m.args = {"--acp"};
    m.protocol = "acp";
    return m;
  };
  struct Case {
    const char* name;
    CustomHarnessManifest manifest;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", base(), true});
  {
    auto m = base();
    m.protocol = "ACP";
    cases.push_back({"upper-case protocol", m, false});
    m.protocol = "acp ";
    cases.push_back({"protocol with trailing space", m, false});
    m.protocol = "";
    cases.push_back({"empty protocol", m, false});
  }
  {
    auto m = base();
    m.executable = "/opt/agent//bin/agent";
    cases.push_back({"doubled separator", m, true});
    m.executable = "/opt/agent/./bin/agent/";
    cases.push_back({"dot component and trailing slash", m, true});
    m.executable = "/opt/agent/bin/agent2";
    cases.push_back({"other executable", m, false});
    m.executable = "/opt/agent/bin/../bin/agent";
    cases.push_back({"dot-dot is not resolved", m, false});
  }
  {
    auto m = base();
    m.args.assign(32, std::string(1024, 'a'));
    cases.push_back({"32 arguments of 1024 bytes", m, true});
    m.args.push_back("x");
    cases.push_back({"33 arguments", m, false});
  }
  {
    auto m = base();
    m.args = {std::string(1025, 'a')};
    cases.push_back({"1025-byte argument", m, false});
    // 512 two-byte characters: the limit counts bytes, not characters.
    std::string wide;
    for (int i = 0; i < 512; ++i) wide += "\xC3\xA9";
    m.args = {wide};
    cases.push_back({"1024 bytes of two-byte characters", m, true});
    m.args = {wide + "a"};
    cases.push_back({"1025 bytes of mixed characters", m, false});
  }
  const std::string a = "a", b = "b";
  for (const auto& [name, arg, ok] : std::vector<std::tuple<const char*, std::string, bool>>{
           {"tab", a + "\t" + b, false},
           {"newline", a + "\n" + b, false},
           {"NUL", a + '\0' + b, false},
           {"DEL", a + "\x7F" + b, false},
           {"C1 control U+0085", a + "\xC2\x85" + b, false},
           {"no-break space U+00A0", a + "\xC2\xA0" + b, true},
           {"invalid UTF-8", a + "\xFF" + b, false},
           {"overlong encoding of a tab", a + "\xC0\x89" + b, false},
           {"empty argument", "", true},
       }) {
    auto m = base();
    m.args = {arg};
    cases.push_back({name, m, ok});
  }
  {
    auto m = base();
    m.env_allowlist = {"PATH"};
    cases.push_back({"non-empty env allowlist", m, false});
  }
  for (const auto& c : cases) {
    auto result = c.manifest.validate_for_desktop(confirmed);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), RuntimeError::CustomManifestInvalid) << c.name;
    }
  }
}

TEST(WorkerConfiguration, UsesAntigravityHooksOnlyForThatKindAndProtocol) {
  const std::tuple<HarnessKind, const char*, bool> cases[] = {
      {HarnessKind::Antigravity, "antigravity_hooks", true},
      {HarnessKind::Antigravity, "antigravity_sidecar", false},
      {HarnessKind::Antigravity, "Antigravity_hooks", false},
      {HarnessKind::Antigravity, "", false},
      {HarnessKind::ClaudeCode, "antigravity_hooks", false},
  };
  for (const auto& [kind, protocol, expected] : cases) {
    WorkerConfiguration w;
    w.kind = kind;
    w.adapter_protocol = protocol;
    EXPECT_EQ(w.uses_antigravity_hooks(), expected) << to_string(kind) << " " << protocol;
  }
}

// Reading: each document either reads or fails for the stated reason.
constexpr const char* kCaps =
    R"({"listSessions":true,"resumeSession":false,"sendMessage":true,"createSession":false,)"
    R"("interrupt":true,"streamEvents":false})";

std::string worker(const std::string& extra = "", const std::string& kind = "codex") {
  return R"({"workerId":"w1","kind":")" + kind +
         R"(","executablePath":"/bin/x","allowedRoots":["/r"],"capabilities":)" + kCaps + extra +
         "}";
}

std::string server(const std::string& drop = "") {
  std::string out = "{";
  const std::pair<const char*, const char*> members[] = {
      {"serverId", R"("s1")"},         {"name", R"("n")"}, {"executablePath", R"("/bin/s")"},
      {"executableSha256", R"("aa")"}, {"args", "[]"},     {"allowedRoots", R"(["/r"])"},
      {"launchDigest", R"("bb")"}};
  for (const auto& [key, value] : members) {
    if (drop == key) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":" + value;
  }
  return out + "}";
}

TEST(RuntimeConfigurationJson, ReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* failure;  // nullptr when the read succeeds; otherwise part of the reason
  };
  const std::string w = worker();
  const Case cases[] = {
      {"only workers", R"({"workers":{}})", nullptr},
      {"surrounding whitespace", " \n\t{\"workers\":{}}\r\n ", nullptr},
      {"empty document", "", "invalid JSON"},
      {"empty object", "{}", "missing object \"workers\""},
      {"not an object", "[]", "expected an object"},
      {"trailing garbage", R"({"workers":{}}x)", "invalid JSON"},
      {"second document", R"({"workers":{}}{})", "invalid JSON"},
      {"byte-order mark", "\xEF\xBB\xBF{\"workers\":{}}", "byte-order mark"},
      {"workers is null", R"({"workers":null})", "must be an object"},
      {"repeated record key", R"({"workers":{},"deviceId":"a","deviceId":"b"})", "duplicate key"},
      {"repeated key inside a worker", R"({"workers":{"codex":{"workerId":"a","workerId":"b"}}})",
       "duplicate key"},
      {"deviceId null", R"({"workers":{},"deviceId":null})", nullptr},
      {"deviceId wrong type", R"({"workers":{},"deviceId":5})", "deviceId"},
      {"cleanupPending null", R"({"workers":{},"cleanupPending":null})", "cleanupPending"},
      {"cleanupPending as string", R"({"workers":{},"cleanupPending":"true"})", "cleanupPending"},
      {"revision negative", R"({"workers":{},"localProjectRevision":-1})", "localProjectRevision"},
      {"revision with fraction", R"({"workers":{},"localProjectRevision":1.0})",
       "localProjectRevision"},
      {"revision beyond 64 bits", R"({"workers":{},"localProjectRevision":18446744073709551616})",
       "localProjectRevision"},
      {"roots hold a number", R"({"workers":{},"localProjectRoots":["/a",1]})",
       "localProjectRoots"},
      {"servers null", R"({"workers":{},"localMcpServers":null})", "localMcpServers"},
      {"unknown kind as map key", R"({"workers":{"Codex":)" + w + "}}", "unknown harness kind"},
      {"unknown kind inside the worker", R"({"workers":{"codex":)" + worker("", "gemini") + "}}",
       "unknown harness kind"},
      {"worker without allowedRoots",
       R"({"workers":{"codex":{"workerId":"w","kind":"codex","executablePath":"/x",)"
       R"("capabilities":)" +
           std::string(kCaps) + "}}}",
       "allowedRoots"},
      {"worker without capabilities",
       R"({"workers":{"codex":{"workerId":"w","kind":"codex","executablePath":"/x",)"
       R"("allowedRoots":[]}}})",
       "capabilities"},
      {"capability missing",
       R"({"workers":{"codex":{"workerId":"w","kind":"codex","executablePath":"/x",)"
       R"("allowedRoots":[],"capabilities":{"listSessions":true}}}})",
       "resumeSession"},
      {"executableSha256 null",
       R"({"workers":{"codex":)" + worker(R"(,"executableSha256":null)") + "}}",
       "executableSha256"},
      {"codexHome wrong type", R"({"workers":{"codex":)" + worker(R"(,"codexHome":1)") + "}}",
       "codexHome"},
      {"manifest wrong type", R"({"workers":{"codex":)" + worker(R"(,"manifest":[])") + "}}",
       "manifest"},
      {"manifest without protocol",
       R"({"workers":{"custom":)" +
           worker(R"(,"manifest":{"executable":"/x","args":[]})", "custom") + "}}",
       "protocol"},
      {"server without launchDigest",
       R"({"workers":{},"localMcpServers":{"s1":)" + server("launchDigest") + "}}", "launchDigest"},
      {"server args null",
       R"({"workers":{},"localMcpServers":{"s1":)" + server("args").insert(1, R"("args":null,)") +
           "}}",
       "args"},
  };
  for (const auto& c : cases) {
    auto read = read_runtime_configuration(c.text);
    if (c.failure == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_NE(read.error().message.find(c.failure), std::string::npos)
          << c.name << ": " << read.error().message;
    }
  }
}

TEST(RuntimeConfigurationJson, AbsentMembersReadAsDefaults) {
  auto only_workers = read_runtime_configuration(R"({"workers":{}})");
  ASSERT_TRUE(only_workers.has_value());
  EXPECT_EQ(*only_workers, RuntimeConfiguration{});

  auto read = read_runtime_configuration(
      R"({"workers":{"custom":)" +
      worker(R"(,"codexHome":null,"manifest":{"executable":"/x","args":["a"],"protocol":"acp"},)"
             R"("executableTeamId":null,"future":{"nested":[1,2]})",
             "custom") +
      R"(},"localProjectRevision":9007199254740991})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->workers.size(), 1u);
  const WorkerConfiguration& w = read->workers.at(HarnessKind::Custom);
  EXPECT_EQ(w.executable_sha256, "");
  EXPECT_EQ(w.adapter_protocol, "");
  EXPECT_FALSE(w.codex_home.has_value());
  EXPECT_FALSE(w.executable_team_id.has_value());
  ASSERT_TRUE(w.manifest.has_value());
  EXPECT_TRUE(w.manifest->env_allowlist.empty());
  EXPECT_EQ(w.manifest->args, std::vector<std::string>{"a"});
  EXPECT_EQ(w.capabilities, (HarnessCapabilities{true, false, true, false, true, false}));
  EXPECT_EQ(read->local_project_revision, kMaxLocalProjectRevision);
}

TEST(RuntimeConfigurationJson, RepeatedMapKeysKeepTheLaterEntry) {
  auto read = read_runtime_configuration(
      R"({"workers":{"codex":)" + worker(R"(,"executableVersion":"old")") + R"(,"codex":)" +
      worker(R"(,"executableVersion":"new")") + R"(},"localMcpServers":{"s1":)" + server() +
      R"(,"s1":)" + server().replace(server().find(R"("n")"), 3, R"("later")") + "}}");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->workers.at(HarnessKind::Codex).executable_version, "new");
  ASSERT_EQ(read->local_mcp_servers.size(), 1u);
  EXPECT_EQ(read->local_mcp_servers.at("s1").name, "later");
}

TEST(RuntimeConfigurationJson, KindAndServerIdAreNotComparedWithTheirMapKeys) {
  // The stored record keeps its own kind and id; writing puts each back where it was.
  const std::string stored_worker =
      R"({"workerId":"w1","kind":"codex","executablePath":"/bin/x","executableSha256":"",)"
      R"("adapterProtocol":"","codexHome":null,"allowedRoots":["/r"],"capabilities":)" +
      std::string(kCaps) + "}";
  const std::string text = R"({"deviceId":null,"cleanupPending":false,"workers":{"grok":)" +
                           stored_worker + R"(},"localMcpServers":{"other":)" + server() +
                           R"(},"localProjectRoots":[],"localProjectRevision":0,)"
                           R"("foldersUnified":false})";
  auto read = read_runtime_configuration(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->workers.at(HarnessKind::Grok).kind, HarnessKind::Codex);
  EXPECT_EQ(read->local_mcp_servers.at("other").server_id, "s1");
  EXPECT_EQ(write_runtime_configuration(*read).value(), text);
}

TEST(RuntimeConfigurationJson, WritingOrdersMapsAndOmitsAbsentOptionals) {
  RuntimeConfiguration c;
  WorkerConfiguration w;
  w.worker_id = "w";
  w.kind = HarnessKind::Antigravity;
  w.executable_path = "/a";
  c.workers[HarnessKind::Antigravity] = w;
  w.kind = HarnessKind::Codex;
  w.codex_home = "/home/u/.codex";
  c.workers[HarnessKind::Codex] = w;
  c.local_mcp_servers["b"].server_id = "b";
  c.local_mcp_servers["B"].server_id = "B";  // byte order: "B" (0x42) before "b" (0x62)
  c.local_project_revision = 3;
  const std::string caps =
      R"({"listSessions":false,"resumeSession":false,"sendMessage":false,"createSession":false,)"
      R"("interrupt":false,"streamEvents":false})";
  const std::string server_rest =
      R"(","name":"","executablePath":"","executableSha256":"","args":[],"allowedRoots":[],)"
      R"("launchDigest":""})";
  EXPECT_EQ(write_runtime_configuration(c).value(),
            R"({"deviceId":null,"cleanupPending":false,"workers":{"codex":{"workerId":"w",)"
            R"("kind":"codex","executablePath":"/a","executableSha256":"","adapterProtocol":"",)"
            R"("codexHome":"/home/u/.codex","allowedRoots":[],"capabilities":)" +
                caps +
                R"(},"antigravity":{"workerId":"w","kind":"antigravity","executablePath":"/a",)"
                R"("executableSha256":"","adapterProtocol":"","codexHome":null,"allowedRoots":[],)"
                R"("capabilities":)" +
                caps + R"(}},"localMcpServers":{"B":{"serverId":"B)" + server_rest +
                R"(,"b":{"serverId":"b)" + server_rest +
                R"(},"localProjectRoots":[],"localProjectRevision":3,"foldersUnified":false})");
}

TEST(RuntimeConfigurationJson, StringsThatAreNotUtf8CannotBeWritten) {
  RuntimeConfiguration c;
  c.local_project_roots = {"/home/u/caf\xE9"};  // Latin-1, as a file name may be
  EXPECT_FALSE(write_runtime_configuration(c).has_value());
  c.local_project_roots = {"/home/u/caf\xC3\xA9"};
  EXPECT_TRUE(write_runtime_configuration(c).has_value());
}

}  // namespace
}  // namespace quarn::runtime
