#include "common/paths.h"

#include <algorithm>

namespace quarn::paths {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = end + 1;
  }
  return out;
}

int compare(std::string_view a, std::string_view b) {
  auto ca = components(a);
  auto cb = components(b);
  std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = ca[i].compare(cb[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

bool equal(std::string_view a, std::string_view b) { return compare(a, b) == 0; }

bool equal_all(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const std::string& x, const std::string& y) { return equal(x, y); });
}

bool starts_with(std::string_view path, std::string_view root) {
  auto cp = components(path);
  auto cr = components(root);
  if (cr.size() > cp.size()) return false;
  return std::equal(cr.begin(), cr.end(), cp.begin());
}

void sort_unique(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(), Less{});
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& x, const std::string& y) { return equal(x, y); }),
              paths.end());
}

std::string join(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (relative.empty()) return out;
  if (out.empty() || out.back() != '/') out += '/';
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  out += relative;
  return out;
}

}  // namespace quarn::paths
