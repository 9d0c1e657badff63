// A private temporary directory for one test, removed with everything in it afterwards, and
// the whole-file reads and writes tests make in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file's bytes with `text`, creating it (and its missing parents) when missing.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ScratchDir {
 public:
  // In `base`, by default the temporary directory.
  explicit ScratchDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "quarn-scratch-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical from the start, so that tests can compare resolved paths with it.
    path_ = std::filesystem::canonical(pattern);
  }
  ~ScratchDir() {
    // Tests may take permissions away from directories; give them back so all can be removed.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

  // Creates the directory `relative` (and its parents) and returns its full path.
  std::string dir(const std::string& relative) const {
    std::filesystem::create_directories(path_ / relative);
    return *this / relative;
  }
  // Writes `contents` to the file `relative` and returns its full path.
  std::string file(const std::string& relative, const std::string& contents = "x") const {
    write_text(path_ / relative, contents);
    return *this / relative;
  }
  // Makes `relative` a symbolic link to `target` and returns its full path.
  std::string link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_symlink(target, path_ / relative);
    return *this / relative;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quarn::testing
