// A scratch directory tree for executable and harness-detection tests: files with given modes,
// symbolic links, removed as a whole at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "scratch_dir.h"

namespace quarn::runtime::testing {

class HarnessTree {
 public:
  // Canonical from the start, so that expected paths equal resolved ones.
  HarnessTree() : root_(dir_.path().string()) {}

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Writes a file (creating its folders) and sets its mode; returns its absolute path.
  std::string file(const std::string& relative, const std::string& content = "#!/bin/sh\n",
                   mode_t mode = 0755) const {
    std::string p = path(relative);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << content;
    }
    if (::chmod(p.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
    return p;
  }

  std::string dir(const std::string& relative) const {
    std::string p = path(relative);
    std::filesystem::create_directories(p);
    return p;
  }

  // A symbolic link at `relative` whose content is `target` as given (absolute or relative).
  std::string link(const std::string& relative, const std::string& target) const {
    std::string p = path(relative);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::filesystem::create_symlink(target, p);
    return p;
  }

 private:
  quarn::testing::ScratchDir dir_;
  std::string root_;
};

}  // namespace quarn::runtime::testing
