#include "runtime/harness_detection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "harness_tree.h"

namespace quarn::runtime {
namespace {

using testing::HarnessTree;

const std::string kClaudeVersions = "home/Library/Application Support/Claude/claude-code/";
const std::string kClaudeExe = "/claude.app/Contents/MacOS/claude";
const std::string kCodexCli = "Applications/ChatGPT.app/Contents/Resources/codex-cli/";

// Every root inside the tree.
DiscoveryRoots roots_in(const HarnessTree& tree) {
  DiscoveryRoots roots;
  roots.home = tree.path("home");
  roots.applications = tree.path("Applications");
  roots.homebrew = tree.path("opt/homebrew");
  roots.usr_local = tree.path("usr/local");
  roots.linuxbrew = tree.path("linuxbrew");
  roots.usr = tree.path("usr");
  roots.npm_prefix = tree.path("home/.npm-global");
  return roots;
}

std::string compact(const json::Value& value) { return json::write_compact(value).value(); }

// The golden text with "@" standing for the tree's root, in the page's compact form.
std::string golden(const HarnessTree& tree, std::string text) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, tree.root());
    at += tree.root().size();
  }
  return compact(json::parse_strict(text).value());
}

TEST(DetectHarnesses, GoldenResultForATreeOfInstalls) {
  HarnessTree tree;
  // Codex: the desktop application's CLI package with both of its executables, the application's
  // own copies, two package-manager links to one file, and an npm global install.
  tree.file(kCodexCli + "codex-package.json",
            R"({"entrypoint": "bin/codex", "version": "1.2.3-beta+exp", "bundle": {"x": 1}})",
            0644);
  tree.file(kCodexCli + "CodexCLI.app/Contents/MacOS/codex");
  tree.file(kCodexCli + "bin/codex");
  tree.file("Applications/ChatGPT.app/Contents/Resources/codex");
  std::string cellar = tree.file("opt/homebrew/Cellar/codex/1.0/bin/codex");
  tree.link("opt/homebrew/bin/codex", cellar);
  tree.link("usr/local/bin/codex", cellar);
  tree.file("home/.npm-global/bin/codex");
  // Claude Code: version folders of the desktop application; the user's link to the newest is
  // the same file, the older local install is another one; a distribution package.
  for (std::string folder : {"2.0.9", "2.0.10", "latest", "1.0", "1.0.0.1"}) {
    tree.file(kClaudeVersions + folder + kClaudeExe);
  }
  tree.link("home/.local/bin/claude", tree.path(kClaudeVersions + "2.0.10" + kClaudeExe));
  tree.link("home/.claude/local/claude", tree.path(kClaudeVersions + "2.0.9" + kClaudeExe));
  tree.file("usr/bin/claude");
  // opencode: its installer's folder, linked from the user's bin folder, and Homebrew on Linux.
  tree.file("home/.opencode/bin/opencode");
  tree.link("home/.local/bin/opencode", "../../.opencode/bin/opencode");
  tree.file("linuxbrew/bin/opencode");
  // grok: only a file without an execute bit.
  tree.file("usr/local/bin/grok", "x", 0644);
  // Antigravity: the application next to agentapi.
  tree.file("Applications/Antigravity.app/Contents/MacOS/Antigravity");
  tree.file("opt/homebrew/bin/agentapi");

  const char* expected = R"([
    {"kind": "codex", "adapterProtocol": "codex_app_server", "candidates": [
      {"path": "@/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
       "source": "desktop_app", "confirmed": false, "version": "1.2.3-beta+exp"},
      {"path": "@/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex",
       "source": "desktop_app", "confirmed": false, "version": "1.2.3-beta+exp"},
      {"path": "@/Applications/ChatGPT.app/Contents/Resources/codex",
       "source": "desktop_app", "confirmed": false},
      {"path": "@/opt/homebrew/Cellar/codex/1.0/bin/codex", "source": "homebrew", "confirmed": false},
      {"path": "@/home/.npm-global/bin/codex", "source": "standalone", "confirmed": false}],
     "capabilities": {"listSessions": false, "resumeSession": false, "sendMessage": false,
                      "createSession": false, "interrupt": false, "streamEvents": false}},
    {"kind": "claude_code", "adapterProtocol": "claude_cli", "candidates": [
      {"path": "@/home/Library/Application Support/Claude/claude-code/2.0.10/claude.app/Contents/MacOS/claude",
       "source": "desktop_app", "confirmed": false, "version": "2.0.10"},
      {"path": "@/home/Library/Application Support/Claude/claude-code/2.0.9/claude.app/Contents/MacOS/claude",
       "source": "standalone", "confirmed": false},
      {"path": "@/usr/bin/claude", "source": "homebrew", "confirmed": false}],
     "capabilities": {"listSessions": false, "resumeSession": false, "sendMessage": false,
                      "createSession": false, "interrupt": false, "streamEvents": false}},
    {"kind": "opencode", "adapterProtocol": "acp", "candidates": [
      {"path": "@/home/.opencode/bin/opencode", "source": "standalone", "confirmed": false},
      {"path": "@/linuxbrew/bin/opencode", "source": "homebrew", "confirmed": false}],
     "capabilities": {"listSessions": false, "resumeSession": false, "sendMessage": false,
                      "createSession": false, "interrupt": false, "streamEvents": false}},
    {"kind": "grok", "adapterProtocol": "acp", "candidates": [],
     "capabilities": {"listSessions": false, "resumeSession": false, "sendMessage": false,
                      "createSession": false, "interrupt": false, "streamEvents": false}},
    {"kind": "antigravity", "adapterProtocol": "antigravity_hooks", "candidates": [
      {"path": "@/Applications/Antigravity.app/Contents/MacOS/Antigravity",
       "source": "desktop_app", "confirmed": false},
      {"path": "@/opt/homebrew/bin/agentapi", "source": "homebrew", "confirmed": false}],
     "capabilities": {"listSessions": false, "resumeSession": false, "sendMessage": false,
                      "createSession": false, "interrupt": false, "streamEvents": false}},
    {"kind": "custom", "adapterProtocol": "acp", "candidates": [],
     "capabilities": {"listSessions": false, "resumeSession": false, "sendMessage": false,
                      "createSession": false, "interrupt": false, "streamEvents": false}}
  ])";
  EXPECT_EQ(compact(to_json(detect_harnesses(roots_in(tree)))), golden(tree, expected));
}

TEST(DetectHarnesses, AntigravityProtocolFollowsWhatWasFound) {
  struct Case {
    std::vector<std::string> files;
    std::string_view protocol;
  };
  const std::vector<Case> cases = {
      {{}, kAntigravitySidecar},
      {{"opt/homebrew/bin/agentapi"}, kAntigravitySidecar},
      {{"home/.local/bin/agentapi", "usr/bin/agentapi"}, kAntigravitySidecar},
      {{"Applications/Antigravity.app/Contents/MacOS/Antigravity"}, kAntigravityHooks},
  };
  for (const auto& c : cases) {
    HarnessTree tree;
    for (const auto& file : c.files) tree.file(file);
    auto detected = detect_harnesses(roots_in(tree));
    ASSERT_EQ(detected.size(), 6u);
    EXPECT_EQ(detected[4].kind, HarnessKind::Antigravity);
    EXPECT_EQ(detected[4].candidates.size(), c.files.size());
    EXPECT_EQ(detected[4].adapter_protocol, c.protocol) << ::testing::PrintToString(c.files);
  }
}

// The package locations of codex as (path below the codex-cli folder, version); fixed locations
// are listed as their path below the tree.
using Found = std::vector<std::pair<std::string, std::optional<std::string>>>;

Found codex_found(const HarnessTree& tree) {
  Found out;
  for (const auto& c : discover_candidates(HarnessKind::Codex, roots_in(tree))) {
    std::string relative = c.path.substr(tree.root().size() + 1);
    if (relative.starts_with(kCodexCli)) relative = relative.substr(kCodexCli.size());
    out.emplace_back(relative, c.version);
  }
  return out;
}

TEST(DiscoverCandidates, CodexPackageRules) {
  const Found both = {{"CodexCLI.app/Contents/MacOS/codex", "1.0"},
                      {"bin/codex", "1.0"},
                      {"home/.local/bin/codex", std::nullopt}};
  const Found fixed_only = {{"home/.local/bin/codex", std::nullopt}};
  auto package = [](std::string entrypoint, std::string version = "\"1.0\"") {
    return "{\"entrypoint\": \"" + entrypoint + "\", \"version\": " + version + "}";
  };
  struct Case {
    std::string name;
    std::function<void(const HarnessTree&)> setup;
    Found expected;
  };
  auto write = [](std::string text) {
    return [text](const HarnessTree& t) { t.file(kCodexCli + "codex-package.json", text, 0644); };
  };
  auto padded = [&](std::size_t size) {
    std::string text = package("bin/codex");
    text.append(size - text.size(), ' ');
    return write(text);
  };
  const std::vector<Case> cases = {
      {"plain", write(package("bin/codex")), both},
      {"largest accepted file", padded(65'536), both},
      {"file one byte too large", padded(65'537), fixed_only},
      {"package file is a link",
       [](const HarnessTree& t) {
         t.file("elsewhere.json", R"({"entrypoint": "bin/codex"})", 0644);
         t.link(kCodexCli + "codex-package.json", t.path("elsewhere.json"));
       },
       fixed_only},
      {"missing entrypoint", write(R"({"version": "1.0"})"), fixed_only},
      {"not JSON", write("entrypoint=bin/codex"), fixed_only},
      {"repeated key", write(R"({"entrypoint": "bin/codex", "entrypoint": "bin/codex"})"),
       fixed_only},
      {"version with a space is dropped",
       write(package("bin/codex", "\"1.0 beta\"")),
       {{"CodexCLI.app/Contents/MacOS/codex", std::nullopt},
        {"bin/codex", std::nullopt},
        {"home/.local/bin/codex", std::nullopt}}},
      {"null version",
       write(package("bin/codex", "null")),
       {{"CodexCLI.app/Contents/MacOS/codex", std::nullopt},
        {"bin/codex", std::nullopt},
        {"home/.local/bin/codex", std::nullopt}}},
      {"65-byte version is dropped",
       write(package("bin/codex", "\"" + std::string(65, '1') + "\"")),
       {{"CodexCLI.app/Contents/MacOS/codex", std::nullopt},
        {"bin/codex", std::nullopt},
        {"home/.local/bin/codex", std::nullopt}}},
      {"interior dot and double separator", write(package("bin/.//codex")), both},
      {"leading dot", write(package("./bin/codex")), {both[0], both[2]}},
      {"parent component", write(package("bin/../bin/codex")), {both[0], both[2]}},
      {"absolute",
       [&](const HarnessTree& t) { write(package(t.path(kCodexCli + "bin/codex")))(t); },
       {both[0], both[2]}},
      {"control character", write(package("bin/codex\\u0085")), {both[0], both[2]}},
      {"entrypoint linked outside the folder",
       [&](const HarnessTree& t) {
         write(package("bin/outside"))(t);
         t.link(kCodexCli + "bin/outside", t.path("home/.local/bin/codex"));
       },
       {both[0], fixed_only[0]}},
      {"folder linked outside the application",
       [&](const HarnessTree& t) {
         // Move the folder out and link it back in.
         std::filesystem::rename(t.path(kCodexCli.substr(0, kCodexCli.size() - 1)), t.path("cli"));
         t.link(kCodexCli.substr(0, kCodexCli.size() - 1), t.path("cli"));
         write(package("bin/codex"))(t);
       },
       fixed_only},
  };
  for (const auto& c : cases) {
    HarnessTree tree;
    tree.file(kCodexCli + "CodexCLI.app/Contents/MacOS/codex");
    tree.file(kCodexCli + "bin/codex");
    tree.file("home/.local/bin/codex");
    c.setup(tree);
    EXPECT_EQ(codex_found(tree), c.expected) << c.name;
  }
}

TEST(DiscoverCandidates, ClaudeDesktopVersionChoice) {
  struct Case {
    std::vector<std::string> folders;  // with an executable each
    std::optional<std::string> winner_folder;
    std::string version;
  };
  const std::vector<Case> cases = {
      {{"2.0.9", "2.0.10", "latest"}, "2.0.10", "2.0.10"},
      {{"1.0", "1.0.0.1", "1..0", ".1.0", "1.0.", "v1.0.0"}, std::nullopt, ""},
      {{"+2.01.3", "2.1.2"}, "+2.01.3", "2.1.3"},
      {{"++1.0.0", "+.1.1", "-1.0.0", "1.0.-1", "1.0.0 "}, std::nullopt, ""},
      {{"18446744073709551616.0.0", "18446744073709551615.0.0", "3.0.0"},
       "18446744073709551615.0.0",
       "18446744073709551615.0.0"},
      {{"10.0.0", "9.99.99"}, "10.0.0", "10.0.0"},
  };
  for (const auto& c : cases) {
    HarnessTree tree;
    for (const auto& folder : c.folders) tree.file(kClaudeVersions + folder + kClaudeExe);
    auto found = discover_candidates(HarnessKind::ClaudeCode, roots_in(tree));
    if (!c.winner_folder) {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(c.folders);
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(c.folders);
    EXPECT_EQ(found[0].path, tree.path(kClaudeVersions + *c.winner_folder + kClaudeExe));
    EXPECT_EQ(found[0].version, c.version);
    EXPECT_EQ(found[0].source, ExecutableSource::DesktopApp);
  }
}

TEST(DiscoverCandidates, ClaudeVersionWithoutAUsableExecutableIsPassedOver) {
  HarnessTree tree;
  tree.file(kClaudeVersions + "1.0.0" + kClaudeExe);
  tree.file(kClaudeVersions + "3.0.0" + kClaudeExe, "x", 0644);  // not executable
  tree.dir(kClaudeVersions + "4.0.0");                           // empty
  std::string outside = tree.file("elsewhere/claude");
  tree.link(kClaudeVersions + "5.0.0" + kClaudeExe, outside);  // leads out of the folder
  auto found = discover_candidates(HarnessKind::ClaudeCode, roots_in(tree));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].version, "1.0.0");
}

TEST(ExecutableChecks, ContainmentComparesComponents) {
  HarnessTree tree;
  std::string inside = tree.file("root/tool");
  std::string beside = tree.file("root-other/tool");
  tree.link("root/escape", beside);
  const std::string root = tree.path("root");
  EXPECT_EQ(contained_executable(root, inside), inside);
  EXPECT_EQ(contained_executable(root + "/", tree.path("root/./tool")), inside);
  EXPECT_EQ(contained_executable(root, beside), std::nullopt);
  EXPECT_EQ(contained_executable(root, tree.path("root/escape")), std::nullopt);
  EXPECT_EQ(contained_executable(root, tree.file("root/data", "x", 0644)), std::nullopt);
}

TEST(ExecutableChecks, ClassifiesBySourceLocation) {
  const std::string home = "/home/ada";
  struct Case {
    std::string path;
    ExecutableSource source;
  };
  using enum ExecutableSource;
  const std::vector<Case> cases = {
      {"/home/ada/Library/Application Support/Claude/claude-code/2.0.1/claude.app/x", DesktopApp},
      {"/home/ada/Library/Application Support/Claude/claude-code/2.0.1/claude", UserSelected},
      {"/home/ada/Library/Application Support/Claude/claude-code/claude.apps/x", UserSelected},
      {"/Applications/ChatGPT.app/Contents/Resources/codex", DesktopApp},
      {"/Applications/Claude.app", DesktopApp},
      {"/Applications/Antigravity.app/Contents/MacOS/Antigravity", DesktopApp},
      {"/Applications/ChatGPT.apps/codex", UserSelected},
      {"/home/ada/.local/bin/claude", Standalone},
      {"/home/ada//.local/share/claude/versions/2", Standalone},
      {"/home/ada/.claude/local/claude", Standalone},
      {"/home/ada/.codex/packages/x/codex", Standalone},
      {"/home/ada/.opencode/bin/opencode", Standalone},
      {"/home/ada/.grok/bin/grok", Standalone},
      {"/home/bob/.local/bin/claude", UserSelected},
      {"/opt/homebrew/bin/codex", Homebrew},
      {"/usr/local/bin/codex", Homebrew},
      {"/usr/localbin/tool", UserSelected},
      {"/home/linuxbrew/.linuxbrew/bin/opencode", Homebrew},
      {"/usr/bin/claude", Homebrew},
      {"/usr/lib/node_modules/x/cli.js", UserSelected},
      {"/srv/tools/codex", UserSelected},
      // Used as given: a relative path or ".." is not resolved.
      {"/usr/local/../../srv/tool", Homebrew},
      {"usr/local/bin/codex", UserSelected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_executable_source(c.path, home), c.source) << c.path;
  }
}

TEST(ExecutableChecks, AdapterProtocolForAnExecutable) {
  struct Case {
    HarnessKind kind;
    std::string path;
    std::string_view protocol;
  };
  using enum HarnessKind;
  const std::vector<Case> cases = {
      {Codex, "/x/agentapi", kCodexAppServer},
      {ClaudeCode, "/x/claude", kClaudeCli},
      {Opencode, "/x/opencode", kAcp},
      {Grok, "/x/grok", kAcp},
      {Custom, "/x/agent", kAcp},
      {Antigravity, "/usr/bin/agentapi", kAntigravitySidecar},
      {Antigravity, "/usr/bin/agentapi/", kAntigravitySidecar},
      {Antigravity, "/usr/bin/agentapi.exe", kAntigravityHooks},
      {Antigravity, "/usr/bin/AgentAPI", kAntigravityHooks},
      {Antigravity, "/x/Antigravity", kAntigravityHooks},
      {Antigravity, "/x/agentapi/..", kAntigravityHooks},
      {Antigravity, "/", kAntigravityHooks},
      {Antigravity, "", kAntigravityHooks},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapter_protocol_for(c.kind, c.path), c.protocol) << c.path;
  }
  EXPECT_EQ(default_adapter_protocol(Antigravity), kAntigravitySidecar);
}

TEST(ExecutableProvenance, DiscoveryFirstThenClassification) {
  HarnessTree tree;
  tree.file(kClaudeVersions + "2.0.1" + kClaudeExe);
  std::string homebrew = tree.file("opt/homebrew/bin/claude");
  std::string picked = tree.file("picked/claude");
  DiscoveryRoots roots = roots_in(tree);

  EXPECT_EQ(executable_provenance(HarnessKind::ClaudeCode,
                                  tree.path(kClaudeVersions + "2.0.1//" + kClaudeExe), roots),
            (ExecutableProvenance{ExecutableSource::DesktopApp, "2.0.1"}));
  EXPECT_EQ(executable_provenance(HarnessKind::ClaudeCode, homebrew, roots),
            (ExecutableProvenance{ExecutableSource::Homebrew, std::nullopt}));
  // Not found for this kind: classified by location alone.
  EXPECT_EQ(executable_provenance(HarnessKind::Codex, homebrew, roots),
            (ExecutableProvenance{ExecutableSource::UserSelected, std::nullopt}));
  EXPECT_EQ(executable_provenance(HarnessKind::ClaudeCode, picked, roots),
            (ExecutableProvenance{ExecutableSource::UserSelected, std::nullopt}));
  roots.home = tree.path("picked/..");
  EXPECT_EQ(executable_provenance(HarnessKind::Grok, tree.path("picked/../.grok/grok"), roots),
            (ExecutableProvenance{ExecutableSource::Standalone, std::nullopt}));
}

TEST(ExecutableProvenance, CandidatesFilteredByProtocol) {
  HarnessTree tree;
  std::string app = tree.file("Applications/Antigravity.app/Contents/MacOS/Antigravity");
  std::string agentapi = tree.file("usr/local/bin/agentapi");
  auto found = discover_candidates(HarnessKind::Antigravity, roots_in(tree));
  ASSERT_EQ(found.size(), 2u);
  auto hooks = candidates_for_protocol(HarnessKind::Antigravity, found, kAntigravityHooks);
  auto sidecar = candidates_for_protocol(HarnessKind::Antigravity, found, kAntigravitySidecar);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].path, app);
  ASSERT_EQ(sidecar.size(), 1u);
  EXPECT_EQ(sidecar[0].path, agentapi);
  EXPECT_TRUE(
      candidates_for_protocol(HarnessKind::Antigravity, found, "ANTIGRAVITY_HOOKS").empty());
  EXPECT_EQ(candidates_for_protocol(HarnessKind::Codex, found, kCodexAppServer), found);
}

TEST(DiscoveryRootsSystem, ReadsTheNpmPrefixOfTheUser) {
  struct Case {
    std::optional<std::string> npmrc;
    std::optional<std::string> prefix;  // "~" stands for the home directory
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"prefix=/opt/npm\n", "/opt/npm"},
      {"; comment\nregistry=https://r.example\n  prefix = ~/.npm-global \r\n", "~/.npm-global"},
      {"prefix=\"${HOME}/npm\"\n", "~/npm"},
      {"prefix=/first\nprefix=/second", "/second"},
      {"prefix=relative/npm\n", std::nullopt},
      {"# prefix=/commented\n", std::nullopt},
      {"prefix=/opt/n\x01pm\n", std::nullopt},
  };
  for (const auto& c : cases) {
    HarnessTree tree;
    std::string home = tree.dir("home");
    if (c.npmrc) tree.file("home/.npmrc", *c.npmrc, 0644);
    DiscoveryRoots roots = DiscoveryRoots::system(home);
    std::optional<std::string> expected = c.prefix;
    if (expected && expected->starts_with("~")) expected = home + expected->substr(1);
    EXPECT_EQ(roots.npm_prefix, expected) << c.npmrc.value_or("(none)");
    EXPECT_EQ(roots.home, home);
    EXPECT_EQ(roots.applications, "/Applications");
    EXPECT_EQ(roots.homebrew, "/opt/homebrew");
    EXPECT_EQ(roots.usr_local, "/usr/local");
    EXPECT_EQ(roots.usr, "/usr");
  }
}

TEST(DiscoveryRootsSystem, NpmPrefixSourceDependsOnWhereItIs) {
  HarnessTree tree;
  tree.file("npm/bin/grok");
  tree.file("home/npm/bin/opencode");
  DiscoveryRoots roots = roots_in(tree);
  roots.npm_prefix = tree.path("npm");
  auto grok = discover_candidates(HarnessKind::Grok, roots);
  ASSERT_EQ(grok.size(), 1u);
  EXPECT_EQ(grok[0].source, ExecutableSource::Homebrew);
  roots.npm_prefix = tree.path("home/npm");
  auto opencode = discover_candidates(HarnessKind::Opencode, roots);
  ASSERT_EQ(opencode.size(), 1u);
  EXPECT_EQ(opencode[0].source, ExecutableSource::Standalone);
}

}  // namespace
}  // namespace quarn::runtime
