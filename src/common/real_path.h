// The canonical form of a path on disk. Path text is compared in common/paths.h without touching
// the file system; these two calls read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::paths {

// The canonical absolute form of an existing path, every link resolved; none when it does not
// resolve (errno says why) or holds a NUL byte (which would cut the name short).
std::optional<std::string> real_path(std::string_view path);
// Whether `path` names a directory, following links.
bool is_directory(const std::string& path);

}  // namespace quarn::paths
