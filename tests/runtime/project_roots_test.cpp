#include "runtime/project_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"

namespace quarn::runtime {
namespace {

using quarn::testing::ScratchDir;
using Strings = std::vector<std::string>;

TEST(CanonicalAllowedRoots, ResolvesSortsInPathOrderAndCollapsesDuplicates) {
  ScratchDir tmp;
  const std::string a = tmp.dir("a");
  const std::string ab = tmp.dir("a/b");
  const std::string a_dash_b = tmp.dir("a-b");
  const std::string link1 = tmp.link("l1", ab);
  const std::string link2 = tmp.link("l2", "a/./b");

  // Byte order would put a-b before a/b; path order puts it after.
  auto roots = canonical_allowed_roots(Strings{a_dash_b, link1, ab + "/../b", link2, a, ab});
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(*roots, (Strings{a, ab, a_dash_b}));

  // Thirty-two entries are allowed, even when they name one directory.
  auto same = canonical_allowed_roots(Strings(32, link2));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, Strings{ab});
}

TEST(CanonicalAllowedRoots, Failures) {
  ScratchDir tmp;
  const std::string dir = tmp.dir("d");
  const std::string file = tmp.file("f");
  const std::string dangling = tmp.link("dangling", tmp / "gone");
  const std::string to_file = tmp.link("to-file", file);

  struct Case {
    const char* what;
    Strings roots;
    RuntimeError error;
  };
  const Case cases[] = {
      {"empty list", {}, RuntimeError::AllowedRootInvalid},
      // Checked before any path is looked at: none of these exists.
      {"33 missing roots", Strings(33, tmp / "missing"), RuntimeError::TooManyAllowedRoots},
      {"regular file", {dir, file}, RuntimeError::AllowedRootInvalid},
      {"link to a file", {to_file}, RuntimeError::AllowedRootInvalid},
      {"missing path", {dir, tmp / "missing"}, RuntimeError::AllowedRootInvalid},
      {"dangling link", {dangling}, RuntimeError::AllowedRootInvalid},
      {"empty path", {""}, RuntimeError::AllowedRootInvalid},
      {"NUL inside", {dir + std::string(1, '\0') + "x"}, RuntimeError::AllowedRootInvalid},
  };
  for (const auto& c : cases) {
    auto result = canonical_allowed_roots(c.roots);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  EXPECT_EQ(message(RuntimeError::TooManyAllowedRoots), "too many allowed roots");
  EXPECT_EQ(message(RuntimeError::AllowedRootInvalid), "allowed root is not an existing directory");
}

TEST(IsPathAllowed, ComponentPrefixOfTheResolvedPath) {
  ScratchDir tmp;
  const std::string root = tmp.dir("a/b");
  tmp.file("a/b/file");
  tmp.file("a/bc/file");
  tmp.file("outside/secret");
  tmp.link("a/b/escape", tmp / "outside");
  tmp.link("inward", root);
  const Strings roots = {tmp / "other", root};

  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {root + "/file", true},
      {root, true},
      {root + "/", true},
      {tmp / "inward/file", true},  // a link into the root resolves inside
      {tmp / "a/bc/file", false},   // shares bytes, not components
      {tmp / "a/bc", false},
      {root + "/missing", false},        // does not resolve
      {root + "/escape/secret", false},  // a link out of the root resolves outside
      {root + "/../bc/file", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_allowed(c.path, roots), c.allowed) << c.path;

  EXPECT_FALSE(is_path_allowed(root + "/file", Strings{}));
  // A malformed stored root does not open everything up.
  EXPECT_FALSE(is_path_allowed(tmp / "outside/secret", Strings{""}));
}

TEST(ValidProjectRoot, FormOnly) {
  const std::string long_name(4095, 'x');
  struct Case {
    std::string path;
    bool valid;
  };
  const Case cases[] = {
      {"/Users/me/project", true},
      {"/a", true},
      {"/does/not/exist/anywhere", true},
      {"/" + long_name, true},  // 4,096 bytes
      {"/" + long_name + "y", false},
      {"/", false},
      {"", false},
      {"/Users/me/project/", false},
      {"/Users/me//project", false},
      {"//Users", false},
      {"/Users/./me", false},
      {"/Users/me/..", false},
      {"/Users/..hidden", true},
      {"Users/me/project", false},
      {"./project", false},
      {"/Users/me\tproject", false},
      {"/Users/me\xC2\x85", false},  // U+0085, a C1 control
      {"/Users/\xFF", false},        // not UTF-8
      {"/Users/caf\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_project_root(c.path), c.valid) << c.path;
}

WorkerConfiguration worker(HarnessKind kind, Strings roots) {
  WorkerConfiguration w;
  w.worker_id = "wrk";
  w.kind = kind;
  w.executable_path = "/usr/bin/true";
  w.allowed_roots = std::move(roots);
  return w;
}

TEST(SharedProjectRoots, SortedAndUniqueByPath) {
  RuntimeConfiguration config;
  config.local_project_roots = {"/b", "/a/b/", "/a-b", "/a/b", "/a//b"};
  EXPECT_EQ(shared_project_roots(config), (Strings{"/a/b/", "/a-b", "/b"}));
}

TEST(RuntimesOutOfStep, CompareSetsOfRoots) {
  RuntimeConfiguration config;
  config.local_project_roots = {"/p/one", "/p/two"};
  config.workers[HarnessKind::Grok] = worker(HarnessKind::Grok, {"/p/one"});
  config.workers[HarnessKind::Codex] = worker(HarnessKind::Codex, {"/p/two", "/p/one", "/p/two"});
  config.workers[HarnessKind::Custom] = worker(HarnessKind::Custom, {});
  config.workers[HarnessKind::ClaudeCode] = worker(HarnessKind::ClaudeCode, {"/p/one/", "/p//two"});
  config.workers[HarnessKind::Antigravity] =
      worker(HarnessKind::Antigravity, {"/p/one", "/p/two", "/p/three"});
  EXPECT_EQ(
      runtimes_out_of_step_with_projects(config),
      (std::vector<HarnessKind>{HarnessKind::Grok, HarnessKind::Antigravity, HarnessKind::Custom}));

  // Without project roots every worker holding roots is out of step.
  config.local_project_roots.clear();
  EXPECT_EQ(runtimes_out_of_step_with_projects(config),
            (std::vector<HarnessKind>{HarnessKind::Codex, HarnessKind::ClaudeCode,
                                      HarnessKind::Grok, HarnessKind::Antigravity}));
}

Strings numbered_roots(std::size_t count) {
  Strings out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("/p/" + std::to_string(100 + i));
  return out;
}

TEST(UnifyProjectFolders, AlreadyUnifiedChangesNothing) {
  RuntimeConfiguration config;
  config.folders_unified = true;
  config.local_project_roots = {"/p/b", "/p/a"};
  config.workers[HarnessKind::Codex] = worker(HarnessKind::Codex, {"/w/new"});
  const RuntimeConfiguration before = config;
  EXPECT_EQ(unify_project_folders(config), ProjectFolderUnification::AlreadyUnified);
  EXPECT_EQ(config, before);
}

TEST(UnifyProjectFolders, MergesValidWorkerRootsInPathOrder) {
  RuntimeConfiguration config;
  config.local_project_roots = {"/p/b", "/p/a", "/p/b/"};
  config.local_project_revision = 7;
  config.workers[HarnessKind::Codex] =
      worker(HarnessKind::Codex, {"/w/z", "/p/a", "/w/trailing/", "/w/a-b"});
  // Only the form is checked: a root that no longer exists is merged all the same.
  config.workers[HarnessKind::Grok] =
      worker(HarnessKind::Grok, {"/w/a/b", "/no/longer/there", "/w/z", "relative/dir"});

  EXPECT_EQ(unify_project_folders(config), ProjectFolderUnification::RootsChanged);
  EXPECT_TRUE(config.folders_unified);
  EXPECT_EQ(config.local_project_revision, 8u);
  EXPECT_EQ(config.local_project_roots,
            (Strings{"/no/longer/there", "/p/a", "/p/b", "/w/a/b", "/w/a-b", "/w/z"}));
  // A second call is a no-op.
  EXPECT_EQ(unify_project_folders(config), ProjectFolderUnification::AlreadyUnified);
}

TEST(UnifyProjectFolders, StopsAtThirtyTwoRoots) {
  RuntimeConfiguration config;
  config.local_project_roots = numbered_roots(31);
  config.workers[HarnessKind::Opencode] = worker(HarnessKind::Opencode, {"/z/3", "/z/1", "/z/2"});
  EXPECT_EQ(unify_project_folders(config), ProjectFolderUnification::RootsChanged);
  EXPECT_EQ(config.local_project_revision, 1u);
  ASSERT_EQ(config.local_project_roots.size(), 32u);
  EXPECT_EQ(config.local_project_roots.back(), "/z/1");  // the first in path order

  RuntimeConfiguration full;
  full.local_project_roots = numbered_roots(32);
  full.workers[HarnessKind::Opencode] = worker(HarnessKind::Opencode, {"/z/1"});
  EXPECT_EQ(unify_project_folders(full), ProjectFolderUnification::Unified);
  EXPECT_TRUE(full.folders_unified);
  EXPECT_EQ(full.local_project_roots, numbered_roots(32));
  EXPECT_EQ(full.local_project_revision, 0u);
}

TEST(UnifyProjectFolders, UnifiedLeavesRootsExactlyAsTheyWere) {
  struct Case {
    const char* what;
    std::uint64_t revision;
    Strings worker_roots;
    bool has_worker;
  };
  const Case cases[] = {
      {"no workers", 3, {}, false},
      {"worker roots already present", 3, {"/p/a", "/p/b/"}, true},
      {"only roots of invalid form", 3, {"/w/x/", "/w//y", "w"}, true},
      {"revision at its largest value", kMaxLocalProjectRevision, {"/w/new"}, true},
  };
  for (const auto& c : cases) {
    RuntimeConfiguration config;
    config.local_project_roots = {"/p/b", "/p/a", "/p/b"};  // unsorted, repeated: kept as is
    config.local_project_revision = c.revision;
    if (c.has_worker)
      config.workers[HarnessKind::Codex] = worker(HarnessKind::Codex, c.worker_roots);
    EXPECT_EQ(unify_project_folders(config), ProjectFolderUnification::Unified) << c.what;
    EXPECT_TRUE(config.folders_unified) << c.what;
    EXPECT_EQ(config.local_project_roots, (Strings{"/p/b", "/p/a", "/p/b"})) << c.what;
    EXPECT_EQ(config.local_project_revision, c.revision) << c.what;
  }
}

}  // namespace
}  // namespace quarn::runtime
