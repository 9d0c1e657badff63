#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "command_fixture.h"
#include "harness/harness_commands.h"

namespace quarn::harness {
namespace {

using json::Value;
using quarn::supervisor::testing::CommandTest;
using quarn::testing::ScriptedDialogs;
using runtime::HarnessKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

}  // namespace
}  // namespace quarn::harness

namespace quarn::harness {
namespace {

class DetectHarnessesTest : public CommandTest {
 public:
  std::string claude;

 protected:
  void SetUp() override {
    CommandTest::SetUp();
    claude = scratch.file("home/.local/bin/claude", "#!/bin/sh\n");
    ::chmod(claude.c_str(), 0755);
  }
  std::expected<Value, std::string> detect(DetectHarnessesRequest request) {
    return detect_harnesses(*window, *supervisor, dialogs, request);
  }
  static std::vector<std::string> kinds(const Value& detected) {
    std::vector<std::string> out;
    for (const auto& entry : detected) out.push_back(entry["kind"]);
    return out;
  }
  static Value candidates(const Value& detected, const std::string& kind) {
    for (const auto& entry : detected) {
      if (entry["kind"] == kind) return entry["candidates"];
    }
    return Value();
  }
};

TEST_F(DetectHarnessesTest, SixKindsInOrderAndAPickAppendedUnconfirmed) {
  auto plain = detect({});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_THAT(kinds(*plain),
              ElementsAre("codex", "claude_code", "opencode", "grok", "antigravity", "custom"));
  const Value found = candidates(*plain, "claude_code");
  ASSERT_GE(found.size(), 1u);
  EXPECT_EQ(found[0]["path"], claude);
  EXPECT_THAT(dialogs.kinds(), IsEmpty()) << "a kind without chooseExecutable shows nothing";

  // The same file picked again is listed a second time, as the user's choice.
  dialogs.queue_choice(ScriptedDialogs::paths({claude}));
  auto picked = detect({HarnessKind::ClaudeCode, true});
  ASSERT_TRUE(picked) << picked.error();
  const Value listed = candidates(*picked, "claude_code");
  ASSERT_EQ(listed.size(), found.size() + 1);
  EXPECT_EQ(listed.back(), Value::parse(R"({"path":")" + claude +
                                        R"(","source":"user_selected","confirmed":false})"));
  ASSERT_EQ(dialogs.file_requests().size(), 1u);
  EXPECT_EQ(dialogs.file_requests()[0].title, "");
  EXPECT_EQ(dialogs.file_requests()[0].start_folder, std::nullopt);

  EXPECT_EQ(detect({HarnessKind::ClaudeCode, true}), plain) << "cancelled: the plain result";
}

TEST_F(DetectHarnessesTest, PickRefusals) {
  EXPECT_EQ(detect({std::nullopt, true}),
            std::unexpected(std::string("Harness kind is required for executable selection")));
  EXPECT_THAT(dialogs.kinds(), IsEmpty());
  dialogs.queue_choice(ScriptedDialogs::paths({scratch.file("notes.txt", "text")}));
  EXPECT_EQ(detect({HarnessKind::Codex, true}),
            std::unexpected(std::string("executable is not an approved regular file")));
}

TEST(HarnessCommandReaders, DetectRequest) {
  const struct {
    const char* text;
    std::optional<DetectHarnessesRequest> read;
  } rows[] = {
      {"null", DetectHarnessesRequest{}},
      {R"({"kind":null,"chooseExecutable":null,"x":1})", DetectHarnessesRequest{}},
      {R"({"kind":"grok","chooseExecutable":true})",
       DetectHarnessesRequest{HarnessKind::Grok, true}},
      {R"(["custom",false])", DetectHarnessesRequest{HarnessKind::Custom, false}},
      {R"({"kind":"Grok"})", std::nullopt},
      {R"({"chooseExecutable":"yes"})", std::nullopt},
      {R"(["grok"])", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = read_detect_harnesses_request(json::parse_strict(row.text).value());
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, row.read);
  }
}

TEST(EffectiveCodexHome, Rules) {
  quarn::testing::ScratchDir scratch;
  const std::string home = scratch.dir("home");
  const std::string selected = scratch.dir("selected");
  const std::string configured = scratch.dir("configured");
  const std::string invalid = "CODEX_HOME must be an existing absolute directory";
  using Result = std::expected<std::optional<std::string>, std::string>;
  const std::optional<std::string> none;

  EXPECT_EQ(effective_codex_home(home, selected, configured, "relative"), Result(selected));
  EXPECT_EQ(effective_codex_home(home, none, configured, "relative"), Result(configured));
  EXPECT_EQ(effective_codex_home(home, none, none, "relative"), std::unexpected(invalid));
  EXPECT_EQ(effective_codex_home(home, none, none, ""), std::unexpected(invalid));
  EXPECT_EQ(effective_codex_home(home, none, none, scratch / "missing"), std::unexpected(invalid));
  EXPECT_EQ(effective_codex_home(home, none, none, none), Result(std::nullopt)) << "no .codex";
  scratch.file("home/.codex", "a file");
  EXPECT_EQ(effective_codex_home(home, none, none, none), std::unexpected(invalid));
  std::filesystem::remove(scratch / "home/.codex");
  std::filesystem::create_directory_symlink(configured, scratch / "home/.codex");
  EXPECT_EQ(effective_codex_home(home, none, none, none), Result(configured));
}

}  // namespace
}  // namespace quarn::harness
