// Which directories the local runtime may touch.
//
// Two kinds of root exist: the allowed roots of one worker or one local MCP server, and the
// project roots the user authorised for all harnesses (`local_project_roots`, counted by
// `local_project_revision`). Roots are compared with common/paths.h (component by component).
// The configuration operations work on the caller's copy and never touch the file system; the
// others resolve paths, read only and lock nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_config.h"

namespace quarn::runtime {

// At most this many roots in one allowed-roots list and in the project roots.
inline constexpr std::size_t kMaxAllowedRoots = 32;
// The longest canonical root and the longest project root, in bytes.
inline constexpr std::size_t kMaxRootBytes = 4096;

// Resolves every root (links, "." and ".." resolved, as realpath does) and returns the canonical
// directories sorted in path order without duplicates. An empty list, an entry that does not
// resolve to an existing directory or resolves to more than 4,096 bytes gives
// AllowedRootInvalid; more than 32 entries give TooManyAllowedRoots before any path is looked
// at. The first failure is returned and no partial list.
std::expected<std::vector<std::string>, RuntimeError> canonical_allowed_roots(
    std::span<const std::string> roots);

// True when `path` resolves and its canonical form lies under (or is) one of `roots`. The roots
// are taken as given and must already be canonical; one that is not absolute allows nothing.
bool is_path_allowed(std::string_view path, std::span<const std::string> roots);

// True when `path` is acceptable as a project root by its form alone: valid UTF-8 of 2 to 4,096
// bytes, beginning with "/", without control characters, and without empty, "." or ".."
// components (so no doubled or trailing separator). The path need not exist.
bool valid_project_root(std::string_view path);

// The outcome of unify_project_folders.
enum class ProjectFolderUnification {
  AlreadyUnified,  // the merge had run before; nothing was done
  Unified,         // the flag was set now; the project roots did not change
  RootsChanged,    // the flag was set now; roots were added and the revision incremented
};

// A copy of the project roots sorted in path order, each path once.
std::vector<std::string> shared_project_roots(const RuntimeConfiguration& configuration);

// The kinds, in kind order, of the workers whose set of allowed roots differs from the set of
// project roots (order and repetition do not matter).
std::vector<HarnessKind> runtimes_out_of_step_with_projects(
    const RuntimeConfiguration& configuration);

// The one-time merge of the workers' roots into the project roots. Only worker roots of valid
// project-root form are merged, in path order, while the project roots hold fewer than 32; the
// revision grows by one when roots were added, and the roots are left untouched when the
// revision has reached its largest value.
ProjectFolderUnification unify_project_folders(RuntimeConfiguration& configuration);

}  // namespace quarn::runtime
