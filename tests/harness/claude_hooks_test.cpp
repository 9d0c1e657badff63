#include "harness/claude_hooks.h"

#include <unistd.h>

#include <functional>
#include <regex>

#include "child_wait.h"
#include "hook_home.h"
#include "virtual_time.h"

namespace quarn::harness::testing {
namespace claude_hooks_test {

using claude_hooks::ensure_hooks;
using claude_hooks::remove_hooks;
using supervisor::ClaudeSettingsError;

constexpr const char* kSettings = ".claude/settings.json";

std::string answer(const std::expected<bool, ClaudeSettingsError>& result) {
  if (!result) return std::string(supervisor::message(result.error()));
  return *result ? "true" : "false";
}

// The application's entry for `event`, written out by hand: `channel` is "prod", "stag" or
// "dev".
std::string own(const std::string& channel, const std::string& event,
                const std::string& executable = kBridge, const std::string& timeout = "") {
  std::string command = "'" + executable + "' ";
  command += channel == "stag" ? "--staging-claude-state-hook " : "--claude-hook ";
  command += event;
  if (channel == "dev") command += " --development";
  const std::string t = !timeout.empty() ? timeout : (event == "PermissionRequest" ? "1830" : "5");
  return R"({"hooks":[{"command":")" + command + R"(","timeout":)" + t + R"(,"type":"command"}]})";
}

// Replaces "{prod:Stop}"-style marks by the application's entry.
std::string expand(std::string text) {
  static const std::regex mark(R"(\{(prod|stag|dev):(\w+)\})");
  std::smatch m;
  std::string out;
  while (std::regex_search(text, m, mark)) {
    out += m.prefix().str() + own(m[1].str(), m[2].str());
    text = m.suffix().str();
  }
  return out + text;
}

// Compact text with sorted keys, which keeps 5 and 5.0 apart.
std::string sorted(const json::Value& value) { return *json::write_sorted(value); }
std::string sorted(const std::string& text) { return sorted(*json::parse_strict(text)); }

const std::string kForeign = R"({"hooks":[{"command":"notify-send done","type":"command"}]})";

using ClaudeHooks = HookHome;

TEST_F(ClaudeHooks, FreshHomeGetsTheNineEventsPerChannel) {
  const std::pair<Channel, const char*> channels[] = {{Channel::Production, "production"},
                                                      {Channel::Staging, "staging"},
                                                      {Channel::Development, "development"}};
  for (const auto& [channel, name] : channels) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(at(".claude"));
    EXPECT_EQ(answer(remove_hooks(home, channel)), "false");
    EXPECT_FALSE(std::filesystem::exists(at(".claude")));  // removal creates nothing

    EXPECT_EQ(answer(ensure_hooks(home, kBridge, channel)), "true");
    EXPECT_EQ(read(kSettings), golden(std::string("claude-") + name + ".json"));
    EXPECT_EQ(mode(kSettings), 0600u);
    EXPECT_EQ(entries(".claude"), std::vector<std::string>{"settings.json"});

    // Again: nothing to do, nothing touched.
    const auto before = mtime(kSettings);
    ::usleep(20'000);
    EXPECT_EQ(answer(ensure_hooks(home, kBridge, channel)), "false");
    EXPECT_EQ(read(kSettings), golden(std::string("claude-") + name + ".json"));
    EXPECT_EQ(mtime(kSettings), before);
    EXPECT_EQ(entries(".claude"), std::vector<std::string>{"settings.json"});
  }
}

enum class Op { Ensure, Remove };

struct MergeCase {
  const char* name;
  Channel channel;
  Op op;
  std::string settings;  // with "{prod:Stop}" marks
  std::string answer;
  std::string stop;  // hooks.Stop afterwards, compact; "-" when it must be absent
};

TEST_F(ClaudeHooks, MergeTable) {
  const std::string f = kForeign;
  const std::vector<MergeCase> cases = {
      {"foreign entry stays first, ours goes last", Channel::Production, Op::Ensure,
       R"({"hooks":{"Stop":[{dev:Stop},)" + f + "]}}", "true", "[" + f + ",{prod:Stop}]"},
      {"our entry in place before a foreign one is left there", Channel::Production, Op::Ensure,
       R"({"hooks":{"Stop":[{prod:Stop},)" + f + "]}}", "true", "[{prod:Stop}," + f + "]"},
      {"production replaces development", Channel::Production, Op::Ensure,
       R"({"hooks":{"Stop":[{dev:Stop}]}})", "true", "[{prod:Stop}]"},
      {"development replaces production", Channel::Development, Op::Ensure,
       R"({"hooks":{"Stop":[{prod:Stop},{prod:Stop}]}})", "true", "[{dev:Stop}]"},
      {"staging leaves production alone", Channel::Staging, Op::Ensure,
       R"({"hooks":{"Stop":[{prod:Stop}]}})", "true", "[{prod:Stop},{stag:Stop}]"},
      {"mixed entry replaced whole in production", Channel::Production, Op::Ensure,
       R"({"hooks":{"Stop":[{"hooks":[{"command":"x --claude-hook Stop"},{"command":"y"}]}]}})",
       "true", "[{prod:Stop}]"},
      {"mixed entry loses only our handler in staging", Channel::Staging, Op::Ensure,
       R"({"hooks":{"Stop":[{"hooks":[{"command":"x --staging-claude-state-hook Stop"},{"command":"y"}]}]}})",
       "true", R"([{"hooks":[{"command":"y"}]},{stag:Stop}])"},
      {"two identical staging entries: the first stays", Channel::Staging, Op::Ensure,
       R"({"hooks":{"Stop":[{stag:Stop},)" + f + ",{stag:Stop}]}}", "true",
       "[{stag:Stop}," + f + "]"},
      {"timeout 5.0 is not 5", Channel::Production, Op::Ensure,
       R"({"hooks":{"Stop":[)" + own("prod", "Stop", kBridge, "5.0") + "]}}", "true",
       "[{prod:Stop}]"},
      {"extra key", Channel::Production, Op::Ensure,
       R"({"hooks":{"Stop":[{"extra":1,"hooks":[{"command":"'/opt/quarn/quarn-bridge' --claude-hook Stop","timeout":5,"type":"command"}]}]}})",
       "true", "[{prod:Stop}]"},
      {"another executable path", Channel::Production, Op::Ensure,
       R"({"hooks":{"Stop":[)" + own("prod", "Stop", "/old/quarn-bridge") + "]}}", "true",
       "[{prod:Stop}]"},
      {"hooks a string: ensure", Channel::Production, Op::Ensure, R"({"hooks":"x"})",
       "Claude Code settings are not valid JSON", ""},
      {"hooks a string: remove", Channel::Production, Op::Remove, R"({"hooks":"x"})",
       "Claude Code settings are not valid JSON", ""},
      {"event an object: ensure", Channel::Production, Op::Ensure, R"({"hooks":{"Stop":{}}})",
       "Claude Code settings are not valid JSON", ""},
      {"event an object: remove leaves it", Channel::Production, Op::Remove,
       R"({"hooks":{"Stop":{},"SessionEnd":[{prod:SessionEnd}]}})", "true", "{}"},
      {"top level an array", Channel::Production, Op::Ensure, "[]",
       "Claude Code settings are not valid JSON", ""},
      {"not JSON", Channel::Production, Op::Remove, "{hooks:1}",
       "Claude Code settings are not valid JSON", ""},
      {"a repeated key", Channel::Production, Op::Ensure, R"({"a":1,"a":2})",
       "Claude Code settings are not valid JSON", ""},
      {"an integer beyond 64 bits", Channel::Production, Op::Ensure,
       R"({"n":18446744073709551616})", "Claude Code settings are not valid JSON", ""},
      {"remove keeps foreign entries", Channel::Development, Op::Remove,
       R"({"hooks":{"Stop":[{prod:Stop},)" + f + ",{dev:Stop}]}}", "true", "[" + f + "]"},
      {"staging remove keeps the foreign handler", Channel::Staging, Op::Remove,
       R"({"hooks":{"Stop":[{"hooks":[{"command":"x --staging-claude-state-hook Stop"},{"command":"y"}]},{prod:Stop}]}})",
       "true", R"([{"hooks":[{"command":"y"}]},{prod:Stop}])"},
      {"nothing of ours to remove", Channel::Staging, Op::Remove,
       R"({"hooks":{"Stop":[{prod:Stop}]}})", "false", "[{prod:Stop}]"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(at(".claude"));
    const std::string input = expand(c.settings);
    write(kSettings, input);
    auto result =
        c.op == Op::Ensure ? ensure_hooks(home, kBridge, c.channel) : remove_hooks(home, c.channel);
    EXPECT_EQ(answer(result), c.answer);
    if (!result || !*result) {
      EXPECT_EQ(read(kSettings), input);  // nothing written, not even a backup
      EXPECT_EQ(entries(".claude"), std::vector<std::string>{"settings.json"});
      continue;
    }
    auto written = json::parse_strict(read(kSettings));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(read(kSettings), *json::write_pretty_sorted(*written));
    const json::Value& hooks = (*written)["hooks"];
    if (c.stop == "-") {
      EXPECT_FALSE(hooks.contains("Stop"));
    } else {
      EXPECT_EQ(sorted(hooks["Stop"]), sorted(expand(c.stop)));
    }
    if (c.op == Op::Ensure) {
      // Every other event holds exactly the wanted entry.
      const std::string channel = c.channel == Channel::Staging       ? "stag"
                                  : c.channel == Channel::Development ? "dev"
                                                                      : "prod";
      for (std::string_view event : claude_hooks::kHookEvents) {
        if (event == "Stop") continue;
        EXPECT_EQ(sorted(hooks[std::string(event)]),
                  sorted("[" + own(channel, std::string(event)) + "]"))
            << event;
      }
    }
    // One backup holding the previous bytes.
    auto names = entries(".claude");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("settings.json.quarn-backup-")) << names[1];
    EXPECT_EQ(read(".claude/" + names[1]), input);
  }
}

TEST_F(ClaudeHooks, RemovalThatEmptiesEveryEventDropsHooks) {
  write(kSettings, expand(R"({"zeta":{"b":1,"a":[2.5]},"hooks":{"Stop":[{prod:Stop}],)"
                          R"("PreToolUse":[{dev:PreToolUse}]},"alpha":"x"})"));
  EXPECT_EQ(answer(remove_hooks(home, Channel::Production)), "true");
  EXPECT_EQ(read(kSettings),
            "{\n  \"alpha\": \"x\",\n  \"zeta\": {\n    \"a\": [\n      2.5\n    ],\n"
            "    \"b\": 1\n  }\n}\n");
  // A second removal finds nothing.
  EXPECT_EQ(answer(remove_hooks(home, Channel::Production)), "false");
}

TEST_F(ClaudeHooks, ExistingFileKeepsItsModeAndIsBackedUp) {
  write(kSettings, "  \n\t");  // blank: an empty object, still backed up
  ::chmod(at(kSettings).c_str(), 0640);
  quarn::testing::VirtualTime clock(SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_EQ(answer(ensure_hooks(home, kBridge, Channel::Production, clock)), "true");
  EXPECT_EQ(read(kSettings), golden("claude-production.json"));
  EXPECT_EQ(mode(kSettings), 0640u);
  EXPECT_EQ(read(".claude/settings.json.quarn-backup-1700000000123"), "  \n\t");
  EXPECT_EQ(mode(".claude/settings.json.quarn-backup-1700000000123"), 0640u);

  // Remove then ensure within the same millisecond: the second backup takes the next name.
  EXPECT_EQ(answer(remove_hooks(home, Channel::Production, clock)), "true");
  EXPECT_EQ(answer(ensure_hooks(home, kBridge, Channel::Production, clock)), "true");
  EXPECT_EQ(read(".claude/settings.json.quarn-backup-1700000000124"),
            golden("claude-production.json"));
  EXPECT_EQ(read(".claude/settings.json.quarn-backup-1700000000125"), "{}\n");
  EXPECT_EQ(read(kSettings), golden("claude-production.json"));

  // A temporary file left by a dead process with this process id blocks nothing.
  write(".claude/.settings.json.quarn-" + std::to_string(::getpid()) + ".tmp", "stale");
  EXPECT_EQ(answer(remove_hooks(home, Channel::Production, clock)), "true");
  EXPECT_EQ(read(kSettings), "{}\n");

  // A clock before the epoch cannot name a backup: nothing is written.
  quarn::testing::VirtualTime early(SystemTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(answer(ensure_hooks(home, kBridge, Channel::Production, early)),
            "Claude Code settings are unavailable");
  EXPECT_EQ(read(kSettings), "{}\n");

  // The next rewrite removes a temporary file whose process has ended, and keeps one of a
  // process that still runs (its rewrite may be in progress).
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_TRUE(quarn::testing::wait_child(ended));
  const std::string gone = ".claude/.settings.json.quarn-" + std::to_string(ended) + "-ab.tmp";
  const std::string running =
      ".claude/.settings.json.quarn-" + std::to_string(::getppid()) + "-cd.tmp";
  write(gone, "{\"half");
  write(running, "{\"half");
  EXPECT_EQ(answer(ensure_hooks(home, kBridge, Channel::Production, clock)), "true");
  EXPECT_FALSE(std::filesystem::exists(at(gone)));
  EXPECT_TRUE(std::filesystem::exists(at(running)));
}

TEST_F(ClaudeHooks, QuoteInTheExecutablePath) {
  const std::string executable = "/opt/it's/quarn-bridge";
  EXPECT_EQ(answer(ensure_hooks(home, executable, Channel::Production)), "true");
  auto written = json::parse_strict(read(kSettings));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)["hooks"]["Stop"][0]["hooks"][0]["command"],
            R"('/opt/it'\''s/quarn-bridge' --claude-hook Stop)");
  // A path that is not UTF-8, or that would carry another channel's switch into staging.
  EXPECT_EQ(answer(ensure_hooks(home, "/opt/\xff/quarn-bridge", Channel::Production)),
            "Claude Code settings use an unsafe path");
  EXPECT_EQ(answer(ensure_hooks(home, "/opt/--claude-hook/quarn-bridge", Channel::Staging)),
            "Claude Code settings use an unsafe path");
}

TEST_F(ClaudeHooks, UnsafePathsAndSizes) {
  const std::string unsafe = "Claude Code settings use an unsafe path";
  const std::string own_stop = expand(R"({"hooks":{"Stop":[{prod:Stop}]},"pad":")");
  const std::string large =
      own_stop + std::string(claude_hooks::kMaxSettingsBytes + 1 - own_stop.size() - 2, 'x') +
      "\"}";
  ASSERT_EQ(large.size(), claude_hooks::kMaxSettingsBytes + 1);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string ensure;
    std::string remove;
  };
  const std::vector<Case> cases = {
      {"settings.json a link",
       [&] {
         write("elsewhere.json", "{}");
         scratch.dir("home/.claude");
         scratch.link("home/.claude/settings.json", at("elsewhere.json"));
       },
       unsafe, unsafe},
      {"settings.json a folder", [&] { scratch.dir("home/.claude/settings.json"); }, unsafe,
       unsafe},
      {".claude a link leaving the home",
       [&] {
         scratch.dir("outside");
         scratch.file("outside/settings.json", own_stop + "\"}");
         scratch.link("home/.claude", scratch / "outside");
       },
       unsafe, unsafe},
      {".claude a file", [&] { write(".claude", "x"); }, "Claude Code settings are unavailable",
       "Claude Code settings are unavailable"},
      {"home missing", [&] { std::filesystem::remove_all(home); }, unsafe, unsafe},
      {"4,194,305 bytes", [&] { write(kSettings, large); }, unsafe, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Op op : {Op::Ensure, Op::Remove}) {
      std::filesystem::remove_all(scratch.path());
      std::filesystem::create_directories(home);
      c.arrange();
      const auto before = snapshot();
      auto result = op == Op::Ensure ? ensure_hooks(home, kBridge, Channel::Production)
                                     : remove_hooks(home, Channel::Production);
      EXPECT_EQ(answer(result), op == Op::Ensure ? c.ensure : c.remove);
      if (!result) {
        EXPECT_EQ(snapshot(), before);
      }
    }
  }
  // The large file was processed by the removal: its entry is gone, the rest kept.
  auto written = json::parse_strict(read(kSettings));
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(written->contains("hooks"));
  EXPECT_EQ((*written)["pad"].get<std::string>().size(), large.size() - own_stop.size() - 2);
}

TEST_F(ClaudeHooks, FolderLinkInsideTheHomeIsAccepted) {
  scratch.dir("home/dotfiles/claude");
  scratch.link("home/.claude", at("dotfiles/claude"));
  EXPECT_EQ(answer(ensure_hooks(home, kBridge, Channel::Production)), "true");
  EXPECT_EQ(read("dotfiles/claude/settings.json"), golden("claude-production.json"));
  EXPECT_EQ(answer(remove_hooks(home, Channel::Production)), "true");
  EXPECT_EQ(read("dotfiles/claude/settings.json"), "{}\n");
}

}  // namespace claude_hooks_test
}  // namespace quarn::harness::testing
