#include "common/real_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace quarn::paths {

std::optional<std::string> real_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  const std::string owned(path);
  char* resolved = ::realpath(owned.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quarn::paths
