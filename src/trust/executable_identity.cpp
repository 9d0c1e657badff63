#include "trust/executable_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/paths.h"

namespace quarn::trust {
namespace {

// The UTF-8 encodings of the Unicode White_Space characters outside ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes Unicode white space at both ends. Every encoding above starts with a lead byte, so a
// match at either end is a whole character even next to bytes that are not valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  auto wide_prefix = [&]() -> std::size_t {
    for (auto s : kWideSpaces) {
      if (text.starts_with(s)) return s.size();
    }
    return text.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
  };
  auto wide_suffix = [&]() -> std::size_t {
    for (auto s : kWideSpaces) {
      if (text.ends_with(s)) return s.size();
    }
    return text.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
  };
  for (;;) {
    if (!text.empty() && is_ascii_space(text.front())) {
      text.remove_prefix(1);
    } else if (std::size_t n = wide_prefix()) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!text.empty() && is_ascii_space(text.back())) {
      text.remove_suffix(1);
    } else if (std::size_t n = wide_suffix()) {
      text.remove_suffix(n);
    } else {
      break;
    }
  }
  return text;
}

constexpr std::string_view kTeamLine = "TeamIdentifier=";

// The team identifier named by the tool's description, or none when the signature is ad hoc or
// names a team more than once. Matching is on ASCII text only, so bytes that are not valid UTF-8
// need no decoding first: they can neither form nor hide a match.
std::optional<std::string> described_team(std::string_view text) {
  std::optional<std::string_view> team;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);

    if (line == "Signature=adhoc") return std::nullopt;
    if (line.starts_with("CodeDirectory ") && line.find("adhoc") != std::string_view::npos) {
      return std::nullopt;
    }
    if (line.starts_with(kTeamLine)) {
      if (team) return std::nullopt;
      team = trim_white_space(line.substr(kTeamLine.size()));
    }
  }
  if (!team) return std::nullopt;
  return std::string(*team);
}

}  // namespace

bool valid_team_id(std::string_view text) {
  return text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

std::string team_requirement(std::string_view team_id) {
  return "=anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(team_id) +
         "\"";
}

std::optional<std::string> codesign_team_id(const CodeSignatureTool& tool, std::string_view path) {
  // The path becomes a command argument: only absolute, printable text is handed over.
  if (path.empty() || path.front() != '/' || !runtime::is_free_of_control_characters(path)) {
    return std::nullopt;
  }
  const std::string owned(path);
  auto description = tool.describe(owned);
  if (!description) return std::nullopt;
  auto team = described_team(*description);
  if (!team || !valid_team_id(*team)) return std::nullopt;
  if (!tool.verify(owned, team_requirement(*team))) return std::nullopt;
  return team;
}

std::optional<FileStamp> file_stamp(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<std::string> TeamIdCache::cached_team_id(const CodeSignatureTool& tool,
                                                       std::string_view path) {
  auto before = file_stamp(path);
  if (!before) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(path); it != entries_.end() && it->second.stamp == *before) {
      return it->second.team_id;
    }
  }
  auto answer = codesign_team_id(tool, path);
  // An answer about a file that changed meanwhile may describe neither version.
  auto after = file_stamp(path);
  if (!after || *after != *before) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kLimit) entries_.clear();
  entries_.insert_or_assign(std::string(path), Entry{*before, answer});
  return answer;
}

std::size_t TeamIdCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TeamIdCache& team_cache() {
  static TeamIdCache cache;
  return cache;
}

std::optional<std::string> cached_team_id(const CodeSignatureTool& tool, std::string_view path) {
  return team_cache().cached_team_id(tool, path);
}

std::expected<VerifiedExecutable, runtime::RuntimeError> verify_executable_with(
    const CodeSignatureTool& tool, std::string_view path) {
  auto first = runtime::executable_sha256(path);
  if (!first) return std::unexpected(first.error());
  auto team = codesign_team_id(tool, path);
  auto second = runtime::executable_sha256(path);
  if (!second) return std::unexpected(second.error());
  // The signature that was checked must belong to the content that was hashed.
  if (*first != *second) return std::unexpected(runtime::RuntimeError::ExecutableNotApproved);
  return VerifiedExecutable{std::string(path), std::move(*second), std::move(team)};
}

ExecutableFileState executable_file_state(const CodeSignatureTool& tool, std::string_view path,
                                          std::string_view expected_sha256) {
  if (path.find('\0') != std::string_view::npos) return ExecutableFileState::unreadable();
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ExecutableFileState::missing()
                                               : ExecutableFileState::unreadable();
  }
  auto sha256 = runtime::executable_sha256(path);
  if (!sha256) return ExecutableFileState::unreadable();
  if (*sha256 == expected_sha256) return ExecutableFileState::present(std::move(*sha256), {});
  auto verified = verify_executable_with(tool, path);
  if (!verified) return ExecutableFileState::unreadable();
  return ExecutableFileState::present(std::move(verified->sha256), std::move(verified->team_id));
}

ConfiguredIdentity ConfiguredIdentity::of(const runtime::WorkerConfiguration& worker) {
  ConfiguredIdentity out{worker.executable_path, worker.executable_sha256,
                         worker.executable_team_id, std::nullopt};
  if (worker.executable_source)
    out.source = runtime::parse_executable_source(*worker.executable_source);
  return out;
}

ExecutableIdentityDecision decide_executable_identity(
    const CodeSignatureTool& tool, const ConfiguredIdentity& configured,
    const ExecutableFileState& state, const std::vector<runtime::HarnessCandidate>& candidates) {
  using Kind = ExecutableFileState::Kind;
  if (state.kind == Kind::Present && configured.executable_sha256.size() == 64 &&
      state.sha256.size() == 64 && configured.executable_sha256 == state.sha256) {
    return ExecutableIdentityDecision::unchanged();
  }
  // An invalid configured team id cannot be matched by anything, so it requires nothing.
  std::optional<std::string_view> required_team;
  if (configured.team_id && valid_team_id(*configured.team_id)) required_team = *configured.team_id;

  switch (state.kind) {
    case Kind::Unreadable:
      return ExecutableIdentityDecision::rejected();

    case Kind::Present: {
      if (required_team && state.team_id != *required_team) {
        return ExecutableIdentityDecision::rejected();
      }
      auto same_path = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
        return paths::equal(c.path, configured.executable_path);
      });
      std::optional<runtime::ExecutableSource> source = configured.source;
      std::optional<std::string> version;
      if (same_path != candidates.end()) {
        if (!source) source = same_path->source;
        version = same_path->version;
      }
      return ExecutableIdentityDecision::updated(configured.executable_path, state.sha256,
                                                 std::move(version), source);
    }

    case Kind::Missing: {
      std::vector<const runtime::HarnessCandidate*> ordered;
      for (const auto& c : candidates) {
        if (!configured.source || c.source == *configured.source) ordered.push_back(&c);
      }
      if (configured.source) {
        for (const auto& c : candidates) {
          if (c.source != *configured.source) ordered.push_back(&c);
        }
      }
      for (const auto* candidate : ordered) {
        if (paths::equal(candidate->path, configured.executable_path)) continue;
        auto verified = verify_executable_with(tool, candidate->path);
        if (!verified) continue;
        if (required_team && verified->team_id != *required_team) continue;
        return ExecutableIdentityDecision::updated(candidate->path, std::move(verified->sha256),
                                                   candidate->version, candidate->source);
      }
      return ExecutableIdentityDecision::rejected();
    }
  }
  return ExecutableIdentityDecision::rejected();
}

}  // namespace quarn::trust
