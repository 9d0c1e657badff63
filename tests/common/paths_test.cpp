#include "common/paths.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/real_path.h"
#include "scratch_dir.h"

namespace quarn::paths {
namespace {

TEST(PathOrder, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"/a/b", "/a-b", -1},  // component order, although bytes say otherwise
      {"/a-b", "/a/b/c", 1}, {"/a/b", "/a/b/c", -1},  // a proper prefix sorts first
      {"/a//b", "/a/b/", 0},  // repeated and trailing separators do not matter
      {"/a/./b", "/a/b", 0},  // interior "." is dropped
      {"./a", "a", -1},       // a leading "." is kept, and sorts before names
      {"/a/../b", "/b", -1},  // ".." is an ordinary component, nothing is resolved
      {"/", "/a", -1},       {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(PathOrder, StartsWithByComponents) {
  EXPECT_TRUE(starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(starts_with("/a/b", "/a/b/"));
  EXPECT_TRUE(starts_with("/a//b/c", "/a/b"));
  EXPECT_FALSE(starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(starts_with("/usr/localbin/x", "/usr/local"));
  EXPECT_FALSE(starts_with("a/b", "/a"));
}

TEST(PathOrder, SortUniqueUsesComponentOrder) {
  std::vector<std::string> roots = {"/a-b", "/a/b/c", "/a/b/", "/a//b"};
  sort_unique(roots);
  EXPECT_EQ(roots, (std::vector<std::string>{"/a/b/", "/a/b/c", "/a-b"}));
}

TEST(RealPath, ResolvesLinksAndRefusesWhatNamesNothing) {
  quarn::testing::ScratchDir dir;
  const std::string target = dir.dir("a/b");
  const std::string file = dir.file("a/f");
  dir.link("l", "a/./b");
  EXPECT_EQ(real_path(dir / "l"), target);
  EXPECT_EQ(real_path(dir / "a/../a/b/"), target);
  EXPECT_TRUE(is_directory(dir / "l"));
  EXPECT_FALSE(is_directory(file));

  errno = 0;
  EXPECT_EQ(real_path(dir / "missing"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(is_directory(dir / "missing"));
  // A NUL would cut the name short and name "a" instead.
  EXPECT_EQ(real_path(std::string(dir / "a") + std::string("\0/b", 3)), std::nullopt);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace quarn::paths
