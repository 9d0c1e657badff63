#include "supervisor/browser_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/paths.h"

namespace quarn::supervisor {
namespace {

// Valid UTF-8 with no further condition (control characters are fine in a file name here).
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The "chromium-" entries of the cache directory, greatest name first; nothing when the
// directory cannot be listed.
std::vector<std::string> cache_entries(const std::string& directory) {
  std::vector<std::string> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with("chromium-") && is_utf8(name)) {
      entries.push_back(paths::join(directory, name));
    }
  }
  std::sort(entries.begin(), entries.end());
  std::reverse(entries.begin(), entries.end());
  return entries;
}

std::optional<std::string> canonical_regular_file(const std::string& candidate) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(candidate.c_str(), nullptr),
                                                  std::free);
  if (!resolved) return std::nullopt;
  struct stat info {};
  if (::stat(resolved.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

const BrowserSearchLocations& linux_browser_locations() {
  static const BrowserSearchLocations locations{
      .fixed =
          {
              "/opt/google/chrome/chrome",
              "/usr/bin/google-chrome-stable",
              "/usr/bin/google-chrome",
              "/usr/lib/chromium/chromium",
              "/usr/bin/chromium",
              "/usr/bin/chromium-browser",
          },
      .cache_directory = ".cache/ms-playwright",
      .cache_executables = {"chrome-linux64/chrome", "chrome-linux/chrome"},
  };
  return locations;
}

std::optional<std::string> isolated_browser_executable(const std::optional<std::string>& home,
                                                       const BrowserSearchLocations& locations) {
  std::vector<std::string> candidates = locations.fixed;
  if (home) {
    for (const std::string& entry : cache_entries(paths::join(*home, locations.cache_directory))) {
      for (const std::string& executable : locations.cache_executables) {
        candidates.push_back(paths::join(entry, executable));
      }
    }
  }
  for (const std::string& candidate : candidates) {
    if (auto found = canonical_regular_file(candidate)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> isolated_browser_executable(const std::optional<std::string>& home) {
  return isolated_browser_executable(home, linux_browser_locations());
}

}  // namespace quarn::supervisor
