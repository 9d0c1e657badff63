// A sidecar directory for the one-shot requests: a link named quarn-bridge to the fake sidecar,
// the scenario it follows, and what each of its runs read on standard input.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/bridge_requests.h"
#include "scratch_dir.h"

namespace quarn::harness {

using quarn::testing::read_text;

// Running or waiting to be reaped.
inline bool alive(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

class FakeSidecar {
 public:
  explicit FakeSidecar(quarn::testing::ScratchDir& scratch, const std::string& name)
      : dir_(scratch.dir(name)) {
    std::filesystem::create_symlink(FAKE_BRIDGE_PATH, dir_ + "/quarn-bridge");
  }
  void scenario(const std::string& text) const { std::ofstream(dir_ + "/scenario") << text; }
  std::string executable() const { return dir_ + "/quarn-bridge"; }
  const std::string& dir() const { return dir_; }
  // The commands' way to this sidecar. The link is run as it is, so that the fake finds its
  // scenario beside it.
  BridgeAccess access() const {
    const std::string link = executable();
    return BridgeAccess{
        .locate = [link]() -> std::expected<std::string, std::string> { return link; },
        .run =
            [link](std::string_view flag, std::string_view request, std::size_t limit,
                   std::chrono::nanoseconds time_out) {
              return run_bridge_request(link, flag, request, limit, time_out);
            },
    };
  }
  // What the last run read on standard input.
  std::string last_request() const {
    auto all = pids();
    return all.empty() ? std::string() : stdin_of(all.back());
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(read_text(dir_ + "/pids"));
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  std::string stdin_of(pid_t pid) const {
    return read_text(dir_ + "/stdin-" + std::to_string(pid));
  }

 private:
  std::string dir_;
};

}  // namespace quarn::harness
