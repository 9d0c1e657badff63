// The Linux sandbox of local MCP servers: bubblewrap.
//
// A server runs in an empty mount namespace that holds only the system base read-only, a
// minimal /dev and /proc, its executable read-only and its allowed roots read-write; without
// network, with its own process and IPC namespaces, dying with its launcher, and with the
// environment cleared to HOME and PATH. Without bwrap there is no command: the server is not
// started, never started unconfined.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/mcp_sandbox.h"

namespace quarn::platform {

// The system part every sandbox holds read-only: directories bound at the same place, and the
// top-level links (a merged /usr's /bin -> usr/bin) made again with the same target.
struct SandboxBase {
  std::vector<std::string> directories;
  std::vector<std::pair<std::string, std::string>> links;  // path, target
};

// /usr, /bin, /sbin and the /lib folders as this machine has them.
SandboxBase host_sandbox_base();

// The /etc files programs need to start (the loader cache, name service and user databases,
// time zone, alternatives), bound read-only when present.
const std::vector<std::string>& sandbox_etc_files();

// The bwrap arguments that start `launch` on `base`, program and server arguments last.
std::vector<std::string> bubblewrap_arguments(const mcp::SandboxLaunch& launch,
                                              const SandboxBase& base);

class BubblewrapLauncher final : public mcp::SandboxLauncher {
 public:
  explicit BubblewrapLauncher(std::string program = "/usr/bin/bwrap",
                              SandboxBase base = host_sandbox_base());
  // None when the bwrap program is not an executable file.
  std::optional<mcp::LaunchCommand> command(const mcp::SandboxLaunch& launch) const override;

 private:
  std::string program_;
  SandboxBase base_;
};

}  // namespace quarn::platform
