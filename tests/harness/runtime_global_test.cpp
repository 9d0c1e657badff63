// The global runtime directories, the runtime working directory and the session MCP snapshots
// on a scratch home.
#include "harness/runtime_global.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/crypto.h"
#include "hook_home.h"

namespace quarn::harness::testing {
namespace {

using namespace runtime_global;
using runtime::HarnessKind;
using supervisor::RuntimeGlobalLocalStatus;

class RuntimeGlobal : public HookHome {
 protected:
  std::expected<std::optional<RuntimeGlobalLocalStatus>, std::string> prepare(
      HarnessKind kind, std::optional<std::string> codex_home = std::nullopt) {
    return prepare_runtime_global(home, kind, codex_home);
  }
  RuntimeGlobalLocalStatus prepared(HarnessKind kind) {
    auto status = prepare(kind);
    EXPECT_TRUE(status.has_value() && status->has_value());
    return status && *status ? **status : RuntimeGlobalLocalStatus{};
  }
};

TEST_F(RuntimeGlobal, AFreshHomeGetsFivePrivateDirectories) {
  auto status = prepare(HarnessKind::Codex);
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(status->has_value());
  const std::string global = at(".quarn/runtime/codex/global");
  EXPECT_EQ(**status,
            (RuntimeGlobalLocalStatus{.supported = true,
                                      .cwd = global,
                                      .snapshot_directory = global + "/.session-mcp-snapshots",
                                      .config_source_path = std::nullopt}));
  for (const char* directory :
       {".quarn", ".quarn/runtime", ".quarn/runtime/codex", ".quarn/runtime/codex/global",
        ".quarn/runtime/codex/global/.session-mcp-snapshots"}) {
    EXPECT_EQ(mode(directory), 0700u) << directory;
  }

  // Existing directories keep their mode, except the last two.
  ::chmod(at(".quarn").c_str(), 0755);
  ::chmod(at(".quarn/runtime/codex/global").c_str(), 0755);
  ASSERT_TRUE(prepare(HarnessKind::Codex).has_value());
  EXPECT_EQ(mode(".quarn"), 0755u);
  EXPECT_EQ(mode(".quarn/runtime/codex/global"), 0700u);

  // Kinds without a global runtime make nothing.
  for (HarnessKind kind :
       {HarnessKind::Opencode, HarnessKind::Grok, HarnessKind::Antigravity, HarnessKind::Custom}) {
    auto none = prepare(kind);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_EQ(entries(".quarn/runtime"), std::vector<std::string>{"codex"});
}

TEST_F(RuntimeGlobal, LinksAndFilesInTheChainAreRefused) {
  scratch.dir("elsewhere");
  std::filesystem::create_directory_symlink(scratch / "elsewhere", at(".quarn"));
  EXPECT_EQ(prepare(HarnessKind::ClaudeCode),
            std::unexpected(std::string("Global runtime directory is unsafe")));
  EXPECT_TRUE(std::filesystem::is_empty(scratch / "elsewhere"));

  std::filesystem::remove(at(".quarn"));
  write(".quarn/runtime/claude_code/global/.session-mcp-snapshots", "not a directory");
  EXPECT_EQ(prepare(HarnessKind::ClaudeCode),
            std::unexpected(std::string("Global Session snapshot directory is unsafe")));
}

TEST_F(RuntimeGlobal, TheConfigurationSourceMustBeReadable) {
  write(".claude.json", "{}");
  ::chmod(at(".claude.json").c_str(), 0200);
  EXPECT_EQ(prepared(HarnessKind::ClaudeCode).config_source_path, std::nullopt);
  ::chmod(at(".claude.json").c_str(), 0640);
  EXPECT_EQ(prepared(HarnessKind::ClaudeCode).config_source_path, at(".claude.json"));

  // A given Codex home wins over ~/.codex.
  write(".codex/config.toml", "");
  write("other-codex/config.toml", "");
  EXPECT_EQ(prepared(HarnessKind::Codex).config_source_path, at(".codex/config.toml"));
  auto status = prepare(HarnessKind::Codex, at("other-codex"));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->config_source_path, at("other-codex/config.toml"));
}

TEST_F(RuntimeGlobal, RuntimeWorkingDirectories) {
  const std::string root = scratch.dir("home/projects");
  const std::string project = scratch.dir("home/projects/app");
  const std::string outside = scratch.dir("home/outside");
  std::filesystem::create_directory_symlink(project, at("projects/app-link"));
  const std::vector<std::string> roots = {root};
  const std::optional<std::string> global = "/h/.quarn/runtime/codex/global";
  using R = std::expected<RuntimeWorkingDirectory, std::string>;
  const R unauthorized = std::unexpected(std::string("Runtime cwd is not authorized"));

  const struct {
    const char* name;
    std::string requested;
    std::string session;
    std::optional<std::string> global;
    R expected;
  } rows[] = {
      {"the marker with a slash", std::string(kMarker) + "/", std::string(kMarker), global,
       RuntimeWorkingDirectory{*global, std::string(kMarker)}},
      {"the marker without a global runtime", std::string(kMarker), std::string(kMarker),
       std::nullopt, std::unexpected(std::string("Global runtime is unavailable"))},
      {"the marker on one side only", std::string(kMarker), project, global, unauthorized},
      {"a project reached through a link", project, at("projects/app-link"), global,
       RuntimeWorkingDirectory{project, project}},
      {"a folder outside the roots", outside, outside, global, unauthorized},
      {"two different projects", project, root, global, unauthorized},
      {"a project that does not exist", at("projects/gone"), project, global,
       std::unexpected(std::string("Runtime project is unavailable"))},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(resolve_authorized_runtime_cwd(row.requested, row.session, roots, row.global),
              row.expected)
        << row.name;
  }
}

// ---- Snapshots ----

class Snapshots : public RuntimeGlobal {
 protected:
  RuntimeGlobalLocalStatus status = prepared(HarnessKind::Codex);

  json::Value snapshot(json::Value servers = json::Value::array({{{"name", "notes"},
                                                                  {"state", "connected"}}})) {
    return {{"harnessKind", "codex"},
            {"sessionId", "ignored"},
            {"cwd", status.cwd},
            {"checkedAt", "2026-12-16T10:00:00Z"},
            {"servers", std::move(servers)}};
  }
  static json::Value event(json::Value carried, std::string session = "session-1") {
    return {{"type", "local_attempt_terminal"},
            {"evidence",
             {{"status", "succeeded"},
              {"result",
               {{"harness_session_id", std::move(session)},
                {"_quarn_local_mcp_snapshot", std::move(carried)}}}}}};
  }
  std::string file_of(const std::string& session) const {
    return read_text(snapshot_path(status.snapshot_directory, session));
  }
};

TEST_F(Snapshots, AreTakenOutOfTheEventAndStoredOnceUnderTheSession) {
  // Without a global runtime the snapshot is only removed.
  json::Value line = event(snapshot());
  take_and_store_session_mcp_snapshot(line, std::nullopt);
  EXPECT_FALSE(line["evidence"]["result"].contains("_quarn_local_mcp_snapshot"));
  EXPECT_EQ(line["evidence"]["result"]["harness_session_id"], "session-1");
  EXPECT_TRUE(entries(".quarn/runtime/codex/global/.session-mcp-snapshots").empty());

  json::Value first = snapshot();
  first["servers"][0]["extra"] = 1;  // read, not kept
  line = event(first);
  take_and_store_session_mcp_snapshot(line, status);
  EXPECT_FALSE(line["evidence"]["result"].contains("_quarn_local_mcp_snapshot"));
  const std::string path = snapshot_path(status.snapshot_directory, "session-1");
  EXPECT_EQ(path, status.snapshot_directory + "/" + sha256_hex("session-1") + ".json");
  EXPECT_EQ(
      file_of("session-1"),
      R"({"harnessKind":"codex","sessionId":"session-1","cwd":")" + status.cwd +
          R"(","checkedAt":"2026-12-16T10:00:00Z","servers":[{"name":"notes","state":"connected"}]})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second valid snapshot of the session is dropped; the first is what loads.
  line = event(snapshot(json::Value::array({json::Value::array({"other", "disabled"})})));
  take_and_store_session_mcp_snapshot(line, status);
  auto inventory = load_session_mcp_snapshot(status, HarnessKind::Codex, "session-1");
  ASSERT_TRUE(inventory);
  EXPECT_EQ(json::write_compact(*inventory).value(),
            R"({"checked_at":"2026-12-16T10:00:00Z","cwd":")" + status.cwd +
                R"(","servers":[{"name":"notes","state":"connected"}]})");
  EXPECT_EQ(entries(".quarn/runtime/codex/global/.session-mcp-snapshots").size(), 1u)
      << "no temporary file left";
  EXPECT_FALSE(load_session_mcp_snapshot(status, HarnessKind::ClaudeCode, "session-1"));
  EXPECT_FALSE(load_session_mcp_snapshot(status, HarnessKind::Codex, "session-2"));
}

TEST_F(Snapshots, InvalidOrUnreadableOnesAreNeverStored) {
  auto named = [](std::string name) {
    return json::Value::array({{{"name", std::move(name)}, {"state", "connected"}}});
  };
  auto servers = [](std::size_t count) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back({{"name", "s" + std::to_string(i)}, {"state", "configured"}});
    }
    return list;
  };
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xc3\xa9";  // "é"
  json::Value trailing = snapshot();
  trailing["cwd"] = status.cwd + "/";
  json::Value capital = snapshot();
  capital["servers"][0]["state"] = "Connected";

  const struct {
    const char* name;
    json::Value carried;
    bool stored;
  } rows[] = {
      {"a space in a name", snapshot(named("my notes")), false},
      {"80 two-byte characters", snapshot(named(eighty)), true},
      {"81 two-byte characters", snapshot(named(eighty + "\xc3\xa9")), false},
      {"an empty name", snapshot(named("")), false},
      {"digits and marks", snapshot(named("mcp-2.0_x@y\xd9\xa3")), true},  // Arabic-Indic 3
      {"64 servers", snapshot(servers(64)), true},
      {"65 servers", snapshot(servers(65)), false},
      {"a trailing slash on cwd", trailing, false},
      {"a capital in state", capital, false},
      {"a server as two values", snapshot(json::Value::array({{"notes", "disabled"}})), true},
      {"a server as three values", snapshot(json::Value::array({{"notes", "disabled", "extra"}})),
       false},
      {"a name that is a number",
       snapshot(json::Value::array({{{"name", 7}, {"state", "disabled"}}})), false},
      {"a snapshot in array form",
       json::Value::array({"codex", "x", status.cwd, "now", json::Value::array()}), true},
  };
  int session = 0;
  for (const auto& row : rows) {
    const std::string id = "row-" + std::to_string(session++);
    json::Value line = event(row.carried, id);
    take_and_store_session_mcp_snapshot(line, status);
    EXPECT_EQ(load_session_mcp_snapshot(status, HarnessKind::Codex, id).has_value(), row.stored)
        << row.name;
  }

  // A file written by someone else with a repeated key gives no inventory.
  const std::string path = snapshot_path(status.snapshot_directory, "written");
  std::ofstream(path)
      << (R"({"harnessKind":"codex","sessionId":"written","cwd":")" + status.cwd +
          R"(","checkedAt":"x","servers":[{"name":"a","name":"b","state":"disabled"}]})");
  EXPECT_FALSE(load_session_mcp_snapshot(status, HarnessKind::Codex, "written"));
}

}  // namespace
}  // namespace quarn::harness::testing
