// The Linux sandbox of local MCP servers: bubblewrap.
//
// A server runs in an empty mount namespace that holds only the system base read-only, a
// minimal /dev (without a terminal) and /proc, its executable read-only and its allowed roots
// read-write; without network, with its own process and IPC namespaces, in a session of its own
// with no controlling terminal, dying with its launcher, and with the environment cleared to HOME
// and PATH. It runs in a user namespace of its own that can make no further one, with every
// capability dropped: a desktop running as root hands its server none of root's rights over
// files it does not own (the server keeps its user id, so it still reads and writes the files
// that user owns). A seccomp filter refuses the two ioctls that write to a terminal's input or
// act on the console (TIOCSTI, TIOCLINUX), opening files by handle (name_to_handle_at,
// open_by_handle_at), mounting, new namespaces (unshare, and clone with a namespace flag; clone3,
// whose flags a filter cannot read, answers ENOSYS so that the C library falls back to clone)
// and device nodes (mknod of a character or block device).
//
// Where the kernel offers Landlock, the exec guard (a helper shipped beside the application)
// runs first inside the sandbox and limits execution to the server's executable and its
// interpreters. The guard covers what the kernel starts through execve and execveat of a file
// beneath those paths, nothing more: a program may still start another file through the allowed
// dynamic loader ("ld-linux-x86-64.so.2 /path/to/program", which maps the file rather than
// executing it), and may execute code it wrote to a memory file (execveat of a memfd). Without
// Landlock a server may execute any program the sandbox shows. Without bwrap there is no
// command: the server is not started, never started unconfined.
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

// What confines a server beyond the mounts.
struct SandboxConfinement {
  bool seccomp = false;                   // the filter comes in as descriptor 3
  std::optional<std::string> exec_guard;  // bound read-only and run before the server
};

// The bwrap arguments that start `launch` on `base`, program and server arguments last.
std::vector<std::string> bubblewrap_arguments(const mcp::SandboxLaunch& launch,
                                              const SandboxBase& base,
                                              const SandboxConfinement& confinement = {});

// Whether this kernel can limit what a process executes (Landlock, with its execute right).
bool kernel_limits_execution();

// The compiled seccomp program (BPF) with the refusals above; empty when it cannot be built.
std::string sandbox_seccomp_filter();

inline constexpr std::string_view kExecGuardName = "quarn-exec-guard";

class BubblewrapLauncher final : public mcp::SandboxLauncher {
 public:
  // `exec_guard`: the helper's path (default: beside the running executable). It is used only
  // where the kernel can limit execution; a guard that is then missing starts nothing.
  explicit BubblewrapLauncher(std::string program = "/usr/bin/bwrap",
                              SandboxBase base = host_sandbox_base(),
                              std::optional<std::string> exec_guard = std::nullopt);
  // None when the bwrap program is not an executable file, or the filter or the guard that
  // this machine calls for is missing.
  std::optional<mcp::LaunchCommand> command(const mcp::SandboxLaunch& launch) const override;
  // False where servers may execute any program of the system base (no Landlock).
  bool limits_execution() const { return limits_execution_; }

 private:
  std::string program_;
  SandboxBase base_;
  std::optional<std::string> exec_guard_;
  bool limits_execution_;
  std::string filter_;
};

}  // namespace quarn::platform
