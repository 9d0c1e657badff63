#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "harness_tree.h"
#include "runtime/harness_detection.h"

namespace quarn::runtime {
namespace {

using testing::HarnessTree;

TEST(ExecutableCheck, AcceptsOnlyRegularFilesWithAnExecuteBit) {
  HarnessTree tree;
  struct Case {
    std::string path;
    bool approved;
  };
  std::string fifo = tree.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
  std::string exec_dir = tree.dir("tool.d");
  ::chmod(exec_dir.c_str(), 0755);
  const std::vector<Case> cases = {
      {tree.file("rwx", "x", 0755), true},
      {tree.file("owner-only", "x", 0744), true},
      {tree.file("other-only", "x", 0701), true},
      {tree.file("group-only", "x", 0650), true},
      {tree.file("plain", "x", 0644), false},
      {tree.file("private", "x", 0600), false},
      {exec_dir, false},
      {fifo, false},  // a FIFO neither passes nor blocks the check
      {tree.path("missing"), false},
      {tree.path("rwx/below-a-file"), false},
      {"", false},
      {tree.path("rwx") + std::string("\0x", 2), false},
  };
  for (const auto& c : cases) {
    auto result = canonical_executable(c.path);
    EXPECT_EQ(result.has_value(), c.approved) << c.path;
    EXPECT_EQ(result, c.approved ? decltype(result)(c.path)
                                 : std::unexpected(RuntimeError::ExecutableNotApproved));
    // The fingerprint applies the same check first.
    EXPECT_EQ(executable_sha256(c.path).has_value(), c.approved) << c.path;
  }
}

TEST(ExecutableCheck, ResolvesLinksAndDotsToTheTarget) {
  HarnessTree tree;
  std::string target = tree.file("opt/tool/bin/tool");
  tree.link("bin/tool", "../opt/tool/bin/tool");
  tree.link("bin/dangling", "../nowhere");
  EXPECT_EQ(canonical_executable(tree.path("bin/tool")), target);
  EXPECT_EQ(canonical_executable(tree.path("bin/../opt/./tool//bin/tool")), target);
  EXPECT_FALSE(canonical_executable(tree.path("bin/dangling")));
}

TEST(ExecutableFingerprint, HashesOnlyCanonicalPaths) {
  HarnessTree tree;
  const std::string content = "#!/bin/sh\necho tool\n";
  std::string target = tree.file("opt/tool", content);
  std::string link = tree.link("bin/tool", target);

  // Paths equal to the canonical one by components (doubled separators, "." steps) hash it.
  for (const std::string& path : {target, tree.path("opt//tool"), tree.path("opt/./tool")}) {
    EXPECT_EQ(executable_sha256(path), sha256_hex(content)) << path;
  }
  // Each of these names the same executable but needs resolving first.
  for (const std::string& path :
       {link, tree.path("bin/../opt/tool"), std::filesystem::relative(target).string()}) {
    auto result = executable_sha256(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), RuntimeError::ExecutableNotApproved);
  }
}

TEST(ExecutableFingerprint, UnreadableFileFails) {
  HarnessTree tree;
  std::string path = tree.file("tool", "x", 0111);
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  auto check = [&] { return canonical_executable(path).has_value() && !executable_sha256(path); };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Permission bits do not bind root: check from a child that runs as an unprivileged user.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExecutableIdentity, MatchesOnlyTheExactLowercaseDigest) {
  HarnessTree tree;
  std::string path = tree.file("tool", "payload");
  std::string link = tree.link("tool-link", path);
  const std::string digest = sha256_hex(std::string("payload"));
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string path;
    std::string expected;
    bool matches;
  };
  const std::vector<Case> cases = {
      {path, digest, true},
      {path, upper, false},
      {path, digest.substr(0, 63), false},
      {path, digest + "0", false},
      {path, sha256_hex(std::string("other")), false},
      {link, digest, false},
      {tree.path("missing"), digest, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_executable_identity(c.path, c.expected), c.matches)
        << c.path << " " << c.expected;
  }
}

std::string run_sha256sum(const std::string& path) {
  // The path comes from mkdtemp under the temporary directory: no quote can occur in it.
  std::string command = "sha256sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

TEST(ExecutableFingerprint, LargeFileMatchesSha256sum) {
  HarnessTree tree;
  const std::string path = tree.path("large-tool");
  {
    // 200 MiB of cheap pseudo-random bytes, different in every block.
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 200; ++i) {
      for (auto& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
    // A tail that is not a multiple of the read size.
    out.write("tail", 4);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_EQ(std::filesystem::file_size(path), 200ULL * 1024 * 1024 + 4);

  auto ours = executable_sha256(path);
  ASSERT_TRUE(ours);
  std::string reference = run_sha256sum(path);
  ASSERT_EQ(reference.size(), 64u) << "sha256sum did not run";
  EXPECT_EQ(*ours, reference);
  EXPECT_TRUE(verify_executable_identity(path, reference));
}

}  // namespace
}  // namespace quarn::runtime
