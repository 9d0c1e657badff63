#include "harness/antigravity.h"

#include <functional>

#include "hook_home.h"
#include "virtual_time.h"

namespace quarn::harness::testing {
namespace antigravity_test {

using antigravity::ensure_hooks;
using antigravity::HookInstallation;
using antigravity::HookRemoval;
using antigravity::preview_hooks;
using antigravity::remove_hooks_transactional;
using supervisor::HookConfigError;

constexpr const char* kHooks = ".gemini/config/hooks.json";

template <typename T>
std::string error_of(const std::expected<T, HookConfigError>& result) {
  return result ? "ok" : std::string(supervisor::message(result.error()));
}

using Antigravity = HookHome;

TEST_F(Antigravity, FreshHomePerChannelAndUndoOfANewFile) {
  const std::pair<Channel, const char*> channels[] = {{Channel::Production, "production"},
                                                      {Channel::Staging, "staging"},
                                                      {Channel::Development, "development"}};
  for (const auto& [channel, name] : channels) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(at(".gemini"));
    auto preview = preview_hooks(home, kBridge, channel);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->path, at(kHooks));
    EXPECT_FALSE(preview->installed);
    EXPECT_EQ(entries(".gemini/config"), std::vector<std::string>{});  // folder only

    {
      auto installed = ensure_hooks(home, kBridge, channel);
      ASSERT_TRUE(installed.has_value() && installed->has_value());
      EXPECT_FALSE((*installed)->previous().has_value());
      EXPECT_FALSE((*installed)->backup_path().has_value());
      EXPECT_EQ((*installed)->mode(), 0600u);
      EXPECT_EQ(read(kHooks), golden(std::string("antigravity-") + name + ".json"));
      EXPECT_EQ(mode(kHooks), 0600u);
      EXPECT_EQ(entries(".gemini/config"), std::vector<std::string>{"hooks.json"});
    }
    // Released uncommitted: the new file is gone, the folder stays.
    EXPECT_EQ(entries(".gemini/config"), std::vector<std::string>{});

    auto installed = ensure_hooks(home, kBridge, channel);
    ASSERT_TRUE(installed.has_value() && installed->has_value());
    EXPECT_EQ((*installed)->commit(), std::nullopt);
    installed->reset();
    EXPECT_EQ(read(kHooks), golden(std::string("antigravity-") + name + ".json"));
    EXPECT_TRUE(preview_hooks(home, kBridge, channel)->installed);

    // Again: nothing to do, nothing written.
    const auto before = mtime(kHooks);
    auto again = ensure_hooks(home, kBridge, channel);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(mtime(kHooks), before);
    EXPECT_EQ(entries(".gemini/config"), std::vector<std::string>{"hooks.json"});
  }
}

TEST_F(Antigravity, ChannelsLiveSideBySideAndRemovalsUndo) {
  quarn::testing::VirtualTime clock(SystemTime(std::chrono::milliseconds(1'700'000'000'000)));
  write(kHooks, R"({"other":{"enabled":false,"Stop":[]},"quarn-desktop":{"enabled":false}})");
  const std::string original = read(kHooks);
  {
    // A definition that differs is replaced whole; the previous file is backed up.
    auto production = ensure_hooks(home, kBridge, Channel::Production, clock);
    ASSERT_TRUE(production.has_value() && production->has_value());
    EXPECT_EQ((*production)->previous(), original);
    EXPECT_EQ((*production)->backup_path(),
              at(".gemini/config/hooks.json.quarn-backup-1700000000000"));
    EXPECT_EQ((*production)->commit(), (*production)->backup_path());
  }
  for (Channel channel : {Channel::Staging, Channel::Development}) {
    auto installed = ensure_hooks(home, kBridge, channel, clock);
    ASSERT_TRUE(installed.has_value() && installed->has_value());
    (*installed)->commit();
  }
  auto all = json::parse_strict(read(kHooks));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
  EXPECT_TRUE(
      json::same_value((*all)["other"], *json::parse_strict(R"({"enabled":false,"Stop":[]})")));
  for (const char* name : {"production", "staging", "development"}) {
    auto single = json::parse_strict(golden(std::string("antigravity-") + name + ".json"));
    for (auto it = single->begin(); it != single->end(); ++it) {
      EXPECT_TRUE(json::same_value((*all)[it.key()], it.value())) << it.key();
    }
  }

  // Each channel removes only its own member; an uncommitted removal puts the bytes back.
  const std::string three = read(kHooks);
  {
    auto removal = remove_hooks_transactional(home, Channel::Staging, clock);
    ASSERT_TRUE(removal.has_value() && removal->has_value());
    EXPECT_EQ((*removal)->previous(), three);
    auto now = json::parse_strict(read(kHooks));
    EXPECT_FALSE(now->contains("quarn-desktop-staging"));
    EXPECT_EQ(now->size(), 3u);
  }
  EXPECT_EQ(read(kHooks), three);

  // An uncommitted installation over an existing file restores it too; backups stay.
  {
    auto changed = ensure_hooks(home, "/elsewhere/quarn-bridge", Channel::Development, clock);
    ASSERT_TRUE(changed.has_value() && changed->has_value());
    EXPECT_NE(read(kHooks), three);
  }
  EXPECT_EQ(read(kHooks), three);
  const auto names = entries(".gemini/config");
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& n) { return n.starts_with("hooks.json.quarn-backup-"); }),
      5);  // three installations, one removal, one undone installation

  for (Channel channel : {Channel::Production, Channel::Staging, Channel::Development}) {
    auto removal = remove_hooks_transactional(home, channel, clock);
    ASSERT_TRUE(removal.has_value() && removal->has_value());
    (*removal)->commit();
  }
  EXPECT_EQ(read(kHooks), "{\n  \"other\": {\n    \"Stop\": [],\n    \"enabled\": false\n  }\n}\n");
  auto last = remove_hooks_transactional(home, Channel::Production, clock);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());

  // Removing the only member leaves an empty object, not a deleted file.
  write(kHooks, golden("antigravity-production.json"));
  auto only = remove_hooks_transactional(home, Channel::Production, clock);
  ASSERT_TRUE(only.has_value() && only->has_value());
  (*only)->commit();
  EXPECT_EQ(read(kHooks), "{}\n");
}

TEST_F(Antigravity, RemovalWithNothingToRemoveCreatesNothing) {
  const std::function<void()> arrangements[] = {
      [] {},                                                      // no configuration folder
      [&] { scratch.dir("home/.gemini/config"); },                // no hooks.json
      [&] { write(kHooks, R"({"quarn-desktop-staging":{}})"); },  // no member of this channel
  };
  for (const auto& arrange : arrangements) {
    std::filesystem::remove_all(at(".gemini"));
    arrange();
    const auto before = snapshot();
    auto removal = remove_hooks_transactional(home, Channel::Production);
    ASSERT_TRUE(removal.has_value());
    EXPECT_FALSE(removal->has_value());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(Antigravity, RefusalsWriteNothing) {
  const std::string unsafe = "Antigravity Hooks configuration uses an unsafe path";
  const std::string not_object = "Antigravity Hooks configuration is not a JSON object";
  const std::string member = R"({"quarn-desktop":{},"pad":")";
  const std::string large =
      member + std::string(antigravity::kMaxHooksBytes + 1 - member.size() - 2, 'x') + "\"}";
  ASSERT_EQ(large.size(), antigravity::kMaxHooksBytes + 1);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string answer;  // the same for installation, removal and preview
  };
  const std::vector<Case> cases = {
      {"1,048,577 bytes", [&] { write(kHooks, large); }, unsafe},
      {"hooks.json a link",
       [&] {
         write("real.json", R"({"quarn-desktop":{}})");
         scratch.dir("home/.gemini/config");
         scratch.link("home/" + std::string(kHooks), at("real.json"));
       },
       unsafe},
      {"config a link leaving the home",
       [&] {
         scratch.file("outside/hooks.json", R"({"quarn-desktop":{}})");
         scratch.dir("home/.gemini");
         scratch.link("home/.gemini/config", scratch / "outside");
       },
       unsafe},
      {"empty file", [&] { write(kHooks, ""); }, not_object},
      {"blank file", [&] { write(kHooks, " \n"); }, not_object},
      {"an array", [&] { write(kHooks, R"([{"quarn-desktop":{}}])"); }, not_object},
      {"an integer beyond 64 bits",
       [&] { write(kHooks, R"({"quarn-desktop":{},"n":99999999999999999999})"); }, not_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int op = 0; op < 3; ++op) {
      std::filesystem::remove_all(scratch.path());
      std::filesystem::create_directories(home);
      c.arrange();
      const auto before = snapshot();
      std::string answer;
      if (op == 0) answer = error_of(ensure_hooks(home, kBridge, Channel::Production));
      if (op == 1) answer = error_of(remove_hooks_transactional(home, Channel::Production));
      if (op == 2) answer = error_of(preview_hooks(home, kBridge, Channel::Production));
      EXPECT_EQ(answer, c.answer) << "operation " << op;
      EXPECT_EQ(snapshot(), before) << "operation " << op;
    }
  }
}

TEST_F(Antigravity, HandlersQuoteThePathAndEndPerChannel) {
  const std::pair<Channel, const char*> cases[] = {
      {Channel::Production, R"('/opt/it'\''s/quarn-bridge' --antigravity-hook Stop)"},
      {Channel::Staging, R"('/opt/it'\''s/quarn-bridge' --antigravity-hook Stop --staging)"},
      {Channel::Development,
       R"('/opt/it'\''s/quarn-bridge' --antigravity-hook Stop --development)"},
  };
  for (const auto& [channel, command] : cases) {
    auto handler = antigravity::hook_handler("/opt/it's/quarn-bridge", "Stop", channel);
    ASSERT_TRUE(handler.has_value());
    EXPECT_EQ((*handler)["command"], command);
  }
  EXPECT_EQ(error_of(antigravity::hook_definition("/opt/\xc3/quarn-bridge", Channel::Production)),
            "Antigravity Hooks configuration uses an unsafe path");
}

}  // namespace antigravity_test
}  // namespace quarn::harness::testing
