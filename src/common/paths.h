// Component-wise path comparison.
//
// A path is split at "/" into components; empty components and "." components after the first
// are dropped, so "/a//b" equals "/a/b/". Order compares components pairwise by their bytes and
// a proper prefix sorts first (/a/b < /a-b < /a/b/c). A path lies under a root when the root's
// components are a prefix of its own (/a/bc is not under /a/b). Nothing touches the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::paths {

// The components of `path`; an absolute path's first component is "/".
std::vector<std::string_view> components(std::string_view path);

int compare(std::string_view a, std::string_view b);  // <0, 0, >0
bool equal(std::string_view a, std::string_view b);
bool starts_with(std::string_view path, std::string_view root);
// The same paths in the same order, pair by pair.
bool equal_all(const std::vector<std::string>& a, const std::vector<std::string>& b);

struct Less {
  bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
};

// Sorts in path order and drops later paths equal to an earlier one.
void sort_unique(std::vector<std::string>& paths);

// "a/b" joined onto "/x" gives "/x/a/b" (a single separator between them).
std::string join(std::string_view base, std::string_view relative);

}  // namespace quarn::paths
