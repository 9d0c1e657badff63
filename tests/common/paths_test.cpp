#include "common/paths.h"

#include <gtest/gtest.h>

namespace quarn::paths {
namespace {

TEST(PathOrder, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"/a/b", "/a-b", -1},    // component order, although bytes say otherwise
      {"/a-b", "/a/b/c", 1},
      {"/a/b", "/a/b/c", -1},  // a proper prefix sorts first
      {"/a//b", "/a/b/", 0},   // repeated and trailing separators do not matter
      {"/a/./b", "/a/b", 0},   // interior "." is dropped
      {"./a", "a", -1},        // a leading "." is kept, and sorts before names
      {"/a/../b", "/b", -1},   // ".." is an ordinary component, nothing is resolved
      {"/", "/a", -1},
      {"", "", 0},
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

}  // namespace
}  // namespace quarn::paths
