// Whether a process is still listed in /proc (a zombie not yet waited for included).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quarn::testing {

inline bool process_exists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

}  // namespace quarn::testing
