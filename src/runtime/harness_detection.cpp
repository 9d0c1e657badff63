#include "runtime/harness_detection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>

#include "common/crypto.h"
#include "common/fd.h"
#include "common/paths.h"
#include "common/real_path.h"

namespace quarn::runtime {
namespace {

const auto kNotApproved = std::unexpected(RuntimeError::ExecutableNotApproved);

bool is_executable_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string_view last_component(std::string_view path) {
  auto parts = paths::components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return {};
  return parts.back();
}

// One place where an executable of a kind may be; not examined yet.
struct Location {
  std::string path;
  std::optional<std::string> version;
  ExecutableSource source;
};

constexpr std::size_t kPackageFileLimit = 65'536;
constexpr std::size_t kEntrypointLimit = 1024;

bool is_kept_package_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
  });
}

// A relative path of ordinary names: not absolute, no leading "." and no ".." anywhere.
bool is_ordinary_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kEntrypointLimit || is_absolute(path)) return false;
  if (!is_free_of_control_characters(path)) return false;
  auto parts = paths::components(path);
  if (parts.empty() || parts.front() == ".") return false;
  return std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p == ".."; });
}

// The Codex CLI that the ChatGPT desktop application carries, described by its package file.
std::vector<Location> chatgpt_codex_cli_locations(const DiscoveryRoots& roots) {
  std::string app = paths::join(roots.applications, "ChatGPT.app");
  auto app_canonical = paths::real_path(app);
  if (!app_canonical) return {};
  auto cli = paths::real_path(paths::join(app, "Contents/Resources/codex-cli"));
  if (!cli || !paths::starts_with(*cli, *app_canonical) || !paths::is_directory(*cli)) return {};

  auto text = read_small_file(paths::join(*cli, "codex-package.json"), kPackageFileLimit,
                              /*follow_links=*/false);
  if (!text) return {};
  auto document = json::parse_strict(*text);
  if (!document || !document->is_object()) return {};
  json::ObjectReader reader(*document, json::Unknown::Ignore, "codex-package.json");
  std::string entrypoint = reader.string("entrypoint");
  std::optional<std::string> version = reader.optional_string("version");
  if (!reader.finish()) return {};
  if (version && !is_kept_package_version(*version)) version.reset();

  std::vector<Location> out;
  if (auto exe =
          contained_executable(*cli, paths::join(*cli, "CodexCLI.app/Contents/MacOS/codex"))) {
    out.push_back({std::move(*exe), version, ExecutableSource::DesktopApp});
  }
  if (is_ordinary_relative_path(entrypoint)) {
    if (auto exe = contained_executable(*cli, paths::join(*cli, entrypoint))) {
      out.push_back({std::move(*exe), version, ExecutableSource::DesktopApp});
    }
  }
  return out;
}

// "MAJOR.MINOR.PATCH", each part decimal with an optional leading "+".
std::optional<std::array<std::uint64_t, 3>> parse_folder_version(std::string_view name) {
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = name.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = name.substr(0, dot);
    name = i < 2 ? name.substr(dot + 1) : std::string_view{};
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  return out;
}

// The newest Claude Code that the Claude desktop application installed for this user.
std::vector<Location> claude_desktop_locations(const DiscoveryRoots& roots) {
  auto root =
      paths::real_path(paths::join(roots.home, "Library/Application Support/Claude/claude-code"));
  if (!root) return {};
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(root->c_str()));
  if (!dir) return {};
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> best_version;
  std::string best_path;
  while (const dirent* entry = ::readdir(dir.get())) {
    auto version = parse_folder_version(entry->d_name);
    if (!version) continue;
    std::string folder = paths::join(*root, entry->d_name);
    auto exe = contained_executable(*root, paths::join(folder, "claude.app/Contents/MacOS/claude"));
    if (!exe) continue;
    auto key = std::make_tuple((*version)[0], (*version)[1], (*version)[2]);
    if (!best_version || key >= *best_version) {  // a later entry wins a tie
      best_version = key;
      best_path = std::move(*exe);
    }
  }
  if (!best_version) return {};
  auto [major, minor, patch] = *best_version;
  return {{best_path,
           std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
           ExecutableSource::DesktopApp}};
}

// The Linux places of a program, after the ones every platform shares: the user's own bin
// folder, npm's configured global prefix, Homebrew's Linux prefix, then the distribution's.
void add_linux_locations(std::vector<Location>& out, const DiscoveryRoots& roots,
                         std::string_view program, bool user_bin, bool npm) {
  std::string bin_name = "bin/" + std::string(program);
  if (user_bin) {
    out.push_back(
        {paths::join(roots.home, ".local/" + bin_name), {}, ExecutableSource::Standalone});
  }
  if (npm && roots.npm_prefix) {
    bool per_user = !roots.home.empty() && paths::starts_with(*roots.npm_prefix, roots.home);
    out.push_back({paths::join(*roots.npm_prefix, bin_name),
                   {},
                   per_user ? ExecutableSource::Standalone : ExecutableSource::Homebrew});
  }
  out.push_back({paths::join(roots.linuxbrew, bin_name), {}, ExecutableSource::Homebrew});
  out.push_back({paths::join(roots.usr, bin_name), {}, ExecutableSource::Homebrew});
}

std::vector<Location> locations(HarnessKind kind, const DiscoveryRoots& roots) {
  using enum ExecutableSource;
  std::string b1 = paths::join(roots.homebrew, "bin");
  std::string b2 = paths::join(roots.usr_local, "bin");
  auto at = [](std::string_view base, std::string_view relative) {
    return paths::join(base, relative);
  };
  std::vector<Location> out;
  switch (kind) {
    case HarnessKind::Codex:
      out = chatgpt_codex_cli_locations(roots);
      out.push_back(
          {at(roots.applications, "ChatGPT.app/Contents/Resources/codex"), {}, DesktopApp});
      out.push_back({at(roots.applications, "ChatGPT.app/Contents/MacOS/codex"), {}, DesktopApp});
      out.push_back({at(roots.home, ".local/bin/codex"), {}, Standalone});
      out.push_back({at(b1, "codex"), {}, Homebrew});
      out.push_back({at(b2, "codex"), {}, Homebrew});
      add_linux_locations(out, roots, "codex", /*user_bin=*/false, /*npm=*/true);
      break;
    case HarnessKind::ClaudeCode:
      out = claude_desktop_locations(roots);
      out.push_back({at(roots.home, ".local/bin/claude"), {}, Standalone});
      out.push_back({at(roots.home, ".claude/local/claude"), {}, Standalone});
      out.push_back({at(b1, "claude"), {}, Homebrew});
      out.push_back({at(b2, "claude"), {}, Homebrew});
      add_linux_locations(out, roots, "claude", /*user_bin=*/false, /*npm=*/true);
      break;
    case HarnessKind::Opencode:
      out.push_back({at(b1, "opencode"), {}, Homebrew});
      out.push_back({at(b2, "opencode"), {}, Homebrew});
      out.push_back({at(roots.home, ".opencode/bin/opencode"), {}, Standalone});
      add_linux_locations(out, roots, "opencode", /*user_bin=*/true, /*npm=*/true);
      break;
    case HarnessKind::Grok:
      out.push_back({at(b1, "grok"), {}, Homebrew});
      out.push_back({at(b2, "grok"), {}, Homebrew});
      out.push_back({at(roots.home, ".local/bin/grok"), {}, Standalone});
      add_linux_locations(out, roots, "grok", /*user_bin=*/false, /*npm=*/true);
      break;
    case HarnessKind::Antigravity:
      out.push_back(
          {at(roots.applications, "Antigravity.app/Contents/MacOS/Antigravity"), {}, DesktopApp});
      out.push_back({at(b1, "agentapi"), {}, Homebrew});
      out.push_back({at(b2, "agentapi"), {}, Homebrew});
      add_linux_locations(out, roots, "agentapi", /*user_bin=*/true, /*npm=*/false);
      break;
    case HarnessKind::Custom:
      break;
  }
  return out;
}

// npm's "prefix" setting from an .npmrc text: the last assignment wins; "~/" and "${HOME}" at
// its start stand for the home directory, as npm expands them.
std::optional<std::string> npmrc_prefix(std::string_view text, std::string_view home) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
      v.remove_suffix(1);
    }
    return v;
  };
  std::optional<std::string_view> value;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "prefix") continue;
    value = trim(line.substr(eq + 1));
  }
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string prefix;
  if (v == "~" || v.starts_with("~/")) {
    prefix = std::string(home) + std::string(v.substr(1));
  } else if (v.starts_with("${HOME}")) {
    prefix = std::string(home) + std::string(v.substr(7));
  } else {
    prefix = std::string(v);
  }
  if (!is_absolute(prefix) || !is_free_of_control_characters(prefix)) return std::nullopt;
  return prefix;
}

}  // namespace

std::expected<std::string, RuntimeError> canonical_executable(std::string_view path) {
  auto canonical = paths::real_path(path);
  if (!canonical || canonical->size() > kMaxExecutablePathBytes) return kNotApproved;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !is_executable_file(st)) return kNotApproved;
  return *canonical;
}

std::expected<std::string, RuntimeError> executable_sha256(std::string_view path) {
  auto canonical = canonical_executable(path);
  if (!canonical) return std::unexpected(canonical.error());
  // Equal by components: a doubled separator or a "." step names the same canonical path.
  if (!paths::equal(*canonical, path)) return kNotApproved;
  // The file may have been swapped since the check: never follow a link planted meanwhile, never
  // block opening a FIFO, and hash only what is still a regular executable file.
  UniqueFd fd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return kNotApproved;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !is_executable_file(st)) return kNotApproved;
  auto digest = sha256_hex_of_fd(fd.get());
  if (!digest) return kNotApproved;
  return *digest;
}

bool verify_executable_identity(std::string_view path, std::string_view expected_sha256) {
  if (expected_sha256.size() != 64) return false;
  auto actual = executable_sha256(path);
  return actual && *actual == expected_sha256;
}

std::optional<std::string> contained_executable(std::string_view root, std::string_view candidate) {
  auto canonical = canonical_executable(candidate);
  if (!canonical || !paths::starts_with(*canonical, root)) return std::nullopt;
  return *canonical;
}

namespace {
constexpr std::array<std::string_view, 4> kSourceNames = {"desktop_app", "standalone", "homebrew",
                                                          "user_selected"};
}  // namespace

std::string_view to_string(ExecutableSource source) {
  return kSourceNames[static_cast<std::size_t>(source)];
}

std::optional<ExecutableSource> parse_executable_source(std::string_view text) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == text) return static_cast<ExecutableSource>(i);
  }
  return std::nullopt;
}

ExecutableSource classify_executable_source(std::string_view path, std::string_view home) {
  auto under = [&](std::string_view prefix) { return paths::starts_with(path, prefix); };
  auto under_home = [&](std::string_view relative) { return under(paths::join(home, relative)); };

  if (under_home("Library/Application Support/Claude/claude-code")) {
    auto parts = paths::components(path);
    if (std::find(parts.begin(), parts.end(), "claude.app") != parts.end()) {
      return ExecutableSource::DesktopApp;
    }
  }
  for (std::string_view app :
       {"/Applications/ChatGPT.app", "/Applications/Claude.app", "/Applications/Antigravity.app"}) {
    if (under(app)) return ExecutableSource::DesktopApp;
  }
  for (std::string_view relative : {".local/bin", ".local/share/claude", ".claude/local",
                                    ".codex/packages", ".opencode/bin", ".grok"}) {
    if (under_home(relative)) return ExecutableSource::Standalone;
  }
  // Package-manager prefixes, including Homebrew's and the distribution's on Linux.
  for (std::string_view prefix :
       {"/opt/homebrew", "/usr/local", "/home/linuxbrew/.linuxbrew", "/usr/bin"}) {
    if (under(prefix)) return ExecutableSource::Homebrew;
  }
  return ExecutableSource::UserSelected;
}

std::string_view default_adapter_protocol(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::Codex:
      return kCodexAppServer;
    case HarnessKind::ClaudeCode:
      return kClaudeCli;
    case HarnessKind::Antigravity:
      return kAntigravitySidecar;
    case HarnessKind::Opencode:
    case HarnessKind::Grok:
    case HarnessKind::Custom:
      break;
  }
  return kAcp;
}

std::string_view adapter_protocol_for(HarnessKind kind, std::string_view executable_path) {
  if (kind != HarnessKind::Antigravity) return default_adapter_protocol(kind);
  return last_component(executable_path) == "agentapi" ? kAntigravitySidecar : kAntigravityHooks;
}

DiscoveryRoots DiscoveryRoots::system(std::string_view home) {
  DiscoveryRoots roots;
  roots.home = std::string(home);
  if (is_absolute(home)) {
    // The user's own settings file, which may be a link into a dotfiles folder.
    if (auto text = read_small_file(paths::join(home, ".npmrc"), kPackageFileLimit,
                                    /*follow_links=*/true)) {
      roots.npm_prefix = npmrc_prefix(*text, home);
    }
  }
  return roots;
}

std::vector<HarnessCandidate> discover_candidates(HarnessKind kind, const DiscoveryRoots& roots) {
  std::vector<HarnessCandidate> out;
  for (auto& location : locations(kind, roots)) {
    if (out.size() == kMaxHarnessCandidates) break;
    auto canonical = canonical_executable(location.path);
    if (!canonical) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const HarnessCandidate& c) {
      return paths::equal(c.path, *canonical);
    });
    if (seen) continue;
    out.push_back(
        {std::move(*canonical), location.source, false, std::nullopt, std::move(location.version)});
  }
  return out;
}

std::vector<DetectedHarness> detect_harnesses(const DiscoveryRoots& roots) {
  std::vector<DetectedHarness> out;
  for (HarnessKind kind : kHarnessKinds) {
    DetectedHarness harness;
    harness.kind = kind;
    harness.candidates = discover_candidates(kind, roots);
    harness.adapter_protocol = default_adapter_protocol(kind);
    // The application itself, once present, is reached through its hooks.
    for (const auto& candidate : harness.candidates) {
      if (adapter_protocol_for(kind, candidate.path) == kAntigravityHooks) {
        harness.adapter_protocol = kAntigravityHooks;
      }
    }
    out.push_back(std::move(harness));
  }
  return out;
}

std::vector<DetectedHarness> detect_harnesses(std::string_view home) {
  return detect_harnesses(DiscoveryRoots::system(home));
}

ExecutableProvenance executable_provenance(HarnessKind kind, std::string_view path,
                                           const DiscoveryRoots& roots) {
  for (auto& candidate : discover_candidates(kind, roots)) {
    if (paths::equal(candidate.path, path)) return {candidate.source, std::move(candidate.version)};
  }
  return {classify_executable_source(path, roots.home), std::nullopt};
}

std::vector<HarnessCandidate> candidates_for_protocol(HarnessKind kind,
                                                      std::vector<HarnessCandidate> candidates,
                                                      std::string_view protocol) {
  std::erase_if(candidates, [&](const HarnessCandidate& c) {
    return adapter_protocol_for(kind, c.path) != protocol;
  });
  return candidates;
}

json::Value to_json(const HarnessCandidate& candidate) {
  json::Value out = json::Value::object();
  out["path"] = candidate.path;
  out["source"] = std::string(to_string(candidate.source));
  out["confirmed"] = candidate.confirmed;
  if (candidate.team_id) out["teamId"] = *candidate.team_id;
  if (candidate.version) out["version"] = *candidate.version;
  return out;
}

json::Value to_json(const DetectedHarness& harness) {
  json::Value out = json::Value::object();
  out["kind"] = std::string(to_string(harness.kind));
  out["adapterProtocol"] = harness.adapter_protocol;
  json::Value candidates = json::Value::array();
  for (const auto& candidate : harness.candidates) candidates.push_back(to_json(candidate));
  out["candidates"] = std::move(candidates);
  out["capabilities"] = to_json(harness.capabilities);
  return out;
}

json::Value to_json(const std::vector<DetectedHarness>& harnesses) {
  json::Value out = json::Value::array();
  for (const auto& harness : harnesses) out.push_back(to_json(harness));
  return out;
}

}  // namespace quarn::runtime
