// A fresh directory for a benchmark's files, on the file system named by QUARN_BENCH_DIR (default:
// TMPDIR or /tmp), so a run can be repeated on a disk and on tmpfs. Canonical, as the file
// executors want their roots. The benchmark removes it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string bench_directory() {
  const char* chosen = std::getenv("QUARN_BENCH_DIR");
  if (chosen == nullptr || *chosen == '\0') chosen = std::getenv("TMPDIR");
  std::string pattern =
      std::string(chosen != nullptr && *chosen != '\0' ? chosen : "/tmp") + "/quarn-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return std::filesystem::canonical(pattern).string();
}
