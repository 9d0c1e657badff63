// A scratch directory tree for the search tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "scratch_dir.h"

namespace quarn::file_attempts::testing {

class TempTree {
 public:
  TempTree() : root_(dir_.path().string()) {}

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes a file (making its directories) and gives it a fixed modification time, so that
  // tests do not depend on how fast they run.
  void file(std::string_view rel, std::string_view content, std::int64_t mtime_sec = 1'000'000,
            long mtime_nsec = 0) {
    const std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    set_mtime(rel, mtime_sec, mtime_nsec);
  }

  void dir(std::string_view rel) { std::filesystem::create_directories(path(rel)); }

  void symlink(std::string_view target, std::string_view rel) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    if (::symlink(std::string(target).c_str(), path(rel).c_str()) != 0)
      throw std::runtime_error("symlink failed");
  }

  void fifo(std::string_view rel) {
    if (::mkfifo(path(rel).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }

  void set_mtime(std::string_view rel, std::int64_t sec, long nsec) {
    struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ::utimensat(AT_FDCWD, path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

 private:
  quarn::testing::ScratchDir dir_;
  std::string root_;
};

}  // namespace quarn::file_attempts::testing
