// The sidecar's readers and writers of the harnesses' own files, in process.
#include "bridge/files/harness_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bridge/files/claude_code_files.h"
#include "bridge/files/codex_files.h"
#include "common/json/json.h"
#include "harness_tree.h"

namespace quarn::bridge {
namespace {

using json::Value;

constexpr const char* kEndpoint = "https://quarn.one/mcp/v2";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> backups_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".claude.json.quarn-backup-")) {
      out.push_back(slurp(entry.path()));
    }
  }
  return out;
}

// Claude Code rewrites ~/.claude.json whenever it likes; the hook plays it, writing the file
// between the integration's read and its rename.
class SettingsRewrite : public ::testing::Test {
 protected:
  runtime::testing::HarnessTree tree;
  const std::string home = tree.dir("home");
  const std::string file = tree.file("home/.claude.json", R"({"numStartups":1})", 0600);
  int writes = 0;
};

// What the other writer writes survives: the rewrite starts over from its version.
TEST_F(SettingsRewrite, AChangeByAnotherWriterDuringTheIntegrationIsKept) {
  {
    ScopedSettingsWriterHook other_writer([&] {
      if (writes++ == 0) {
        std::ofstream(file, std::ios::trunc) << R"({"numStartups":2,"tipsHistory":{"a":1}})";
      }
    });
    EXPECT_EQ(claude_code::ensure_integration(home, "quarn", kEndpoint),
              IntegrationState::Installed);
  }
  EXPECT_EQ(writes, 2) << "read again after the other writer";
  EXPECT_EQ(json::parse_strict(slurp(file)).value(),
            (Value{{"mcpServers", {{"quarn", {{"type", "http"}, {"url", kEndpoint}}}}},
                   {"numStartups", 2},
                   {"tipsHistory", {{"a", 1}}}}));
  // Each rewrite kept what it was about to replace.
  auto backups = backups_in(home);
  std::sort(backups.begin(), backups.end());
  EXPECT_EQ(backups, (std::vector<std::string>{R"({"numStartups":1})",
                                               R"({"numStartups":2,"tipsHistory":{"a":1}})"}));
}

TEST_F(SettingsRewrite, AFileThatKeepsChangingIsLeftAsItsWriterLeftIt) {
  ScopedSettingsWriterHook other_writer([&] {
    std::ofstream(file, std::ios::trunc) << R"({"numStartups":)" << 100 + ++writes << "}";
  });
  EXPECT_EQ(claude_code::ensure_integration(home, "quarn", kEndpoint), IntegrationState::Error);
  EXPECT_GT(writes, 1);
  EXPECT_LT(writes, 10) << "a bounded number of tries";
  EXPECT_EQ(slurp(file), R"({"numStartups":)" + std::to_string(100 + writes) + "}");
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// The TOML reader sees a text only when it cannot mishandle it; what TOML allows beyond ASCII
// in comments and strings still reads.
TEST(CodexConfigText, WhatTheTomlReaderMishandlesIsRefusedBeforeIt) {
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } rows[] = {
      {"plain", "[mcp_servers.docs]\nurl = \"https://x\"\n", true},
      {"letters beyond ASCII in comments and strings",
       "# заметка ɿ\nname = \"café ɿ\"\nlit = 'ɿ'\nmulti = \"\"\"\nɿ \\\" ɿ\"\"\"\n"
       "raw = '''\nɿ'''\n",
       true},
      {"a line-ending backslash before ASCII", "m = \"\"\"a \\\n   b ɿ\"\"\"\n", true},
      {"byte-order mark", "\xEF\xBB\xBFx = 1\n", true},
      {"NUL in a table header", std::string("[\0a]\n", 5), false},
      {"NUL in a comment", std::string("# \0\n", 4), false},
      {"U+027F after a value", "x = 1\xC9\xBF\n", false},
      {"bytes that are not UTF-8", "x = \"\xC3\x28\"\n", false},
      {"a surrogate written as UTF-8", "# \xED\xA0\x80\n", false},
      {"U+027F escaped in a multi-line string", "m = \"\"\"\\\xC9\xBF\"\"\"\n", false},
      {"U+027F after a line-ending backslash", "m = \"\"\"a \\\n   \xC9\xBF\"\"\"\n", false},
      {"U+3000 after a line-ending backslash",
       "m = \"\"\"a \\\n\xE3\x80\x80"
       "b\"\"\"\n",
       true},
      {"after the closing quotes of a multi-line string", "m = \"\"\"a\"\"\"\"\" \xC9\xBF\n",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(codex::toml_text_readable(row.text), row.readable);
  }
}

}  // namespace
}  // namespace quarn::bridge
