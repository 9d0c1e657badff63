#include "runtime/project_roots.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "common/paths.h"
#include "common/real_path.h"

namespace quarn::runtime {
namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  paths::sort_unique(paths);
  return paths;
}

bool same_path_sets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!paths::equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, RuntimeError> canonical_allowed_roots(
    std::span<const std::string> roots) {
  if (roots.empty()) return std::unexpected(RuntimeError::AllowedRootInvalid);
  if (roots.size() > kMaxAllowedRoots) return std::unexpected(RuntimeError::TooManyAllowedRoots);
  std::vector<std::string> canonical;
  canonical.reserve(roots.size());
  for (const auto& root : roots) {
    auto resolved = paths::real_path(root);
    if (!resolved || resolved->size() > kMaxRootBytes || !paths::is_directory(*resolved)) {
      return std::unexpected(RuntimeError::AllowedRootInvalid);
    }
    canonical.push_back(std::move(*resolved));
  }
  return sorted_unique(std::move(canonical));
}

bool is_path_allowed(std::string_view path, std::span<const std::string> roots) {
  auto resolved = paths::real_path(path);
  if (!resolved) return false;
  for (const auto& root : roots) {
    // Roots come from runtime.json, which may have been edited by hand: an empty root has no
    // components and would otherwise be a prefix of every path.
    if (root.empty() || root.front() != '/') continue;
    if (paths::starts_with(*resolved, root)) return true;
  }
  return false;
}

bool valid_project_root(std::string_view path) {
  if (path.size() < 2 || path.size() > kMaxRootBytes) return false;
  if (path.front() != '/') return false;
  if (!is_free_of_control_characters(path)) return false;  // also refuses invalid UTF-8
  std::string_view rest = path.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::vector<std::string> shared_project_roots(const RuntimeConfiguration& configuration) {
  return sorted_unique(configuration.local_project_roots);
}

std::vector<HarnessKind> runtimes_out_of_step_with_projects(
    const RuntimeConfiguration& configuration) {
  const auto projects = shared_project_roots(configuration);
  std::vector<HarnessKind> out;
  for (const auto& [kind, worker] : configuration.workers) {
    if (!same_path_sets(sorted_unique(worker.allowed_roots), projects)) out.push_back(kind);
  }
  return out;
}

ProjectFolderUnification unify_project_folders(RuntimeConfiguration& configuration) {
  if (configuration.folders_unified) return ProjectFolderUnification::AlreadyUnified;
  configuration.folders_unified = true;

  std::vector<std::string> merged = shared_project_roots(configuration);
  std::set<std::string, paths::Less> candidates;
  for (const auto& [kind, worker] : configuration.workers) {
    for (const auto& root : worker.allowed_roots) {
      if (valid_project_root(root)) candidates.insert(root);
    }
  }
  bool changed = false;
  for (const auto& candidate : candidates) {
    if (merged.size() >= kMaxAllowedRoots) break;
    bool present = false;
    for (const auto& existing : merged) {
      if (paths::equal(existing, candidate)) {
        present = true;
        break;
      }
    }
    if (present) continue;
    merged.push_back(candidate);
    changed = true;
  }
  if (!changed || configuration.local_project_revision >= kMaxLocalProjectRevision) {
    return ProjectFolderUnification::Unified;
  }
  configuration.local_project_roots = sorted_unique(std::move(merged));
  configuration.local_project_revision += 1;
  return ProjectFolderUnification::RootsChanged;
}

}  // namespace quarn::runtime
