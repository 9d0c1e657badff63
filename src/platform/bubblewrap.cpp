#include "platform/bubblewrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/paths.h"

namespace quarn::platform {

SandboxBase host_sandbox_base() {
  SandboxBase base;
  for (const char* path : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st {};
    if (::lstat(path, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(path, ec);
      if (!ec) base.links.emplace_back(path, target.string());
    } else if (S_ISDIR(st.st_mode)) {
      base.directories.emplace_back(path);
    }
  }
  return base;
}

const std::vector<std::string>& sandbox_etc_files() {
  static const std::vector<std::string> files = {
      "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/nsswitch.conf",
      "/etc/passwd",      "/etc/group",      "/etc/localtime",    "/etc/alternatives"};
  return files;
}

std::vector<std::string> bubblewrap_arguments(const mcp::SandboxLaunch& launch,
                                              const SandboxBase& base) {
  std::vector<std::string> args = {"--unshare-net",
                                   "--unshare-pid",
                                   "--unshare-ipc",
                                   "--die-with-parent",
                                   "--clearenv",
                                   "--setenv",
                                   "HOME",
                                   std::string(mcp::kSandboxHome),
                                   "--setenv",
                                   "PATH",
                                   std::string(mcp::kSandboxPath)};
  auto add = [&](std::initializer_list<std::string_view> items) {
    for (std::string_view item : items) args.emplace_back(item);
  };
  // A root "/" goes first: binding it later would hide every mount made before it.
  for (const std::string& root : launch.roots) {
    if (paths::equal(root, "/")) add({"--bind", "/", "/"});
  }
  for (const std::string& directory : base.directories) add({"--ro-bind", directory, directory});
  for (const auto& [path, target] : base.links) add({"--symlink", target, path});
  for (const std::string& file : sandbox_etc_files()) add({"--ro-bind-try", file, file});
  add({"--dev", "/dev", "--proc", "/proc"});
  for (const std::string& root : launch.roots) {
    if (!paths::equal(root, "/")) add({"--bind", root, root});
  }
  // Last, so a root holding the executable cannot make it writable inside.
  add({"--ro-bind", launch.executable, launch.executable});
  if (!launch.roots.empty()) add({"--chdir", launch.roots.front()});
  add({"--", launch.executable});
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  return args;
}

BubblewrapLauncher::BubblewrapLauncher(std::string program, SandboxBase base)
    : program_(std::move(program)), base_(std::move(base)) {}

std::optional<mcp::LaunchCommand> BubblewrapLauncher::command(
    const mcp::SandboxLaunch& launch) const {
  if (::access(program_.c_str(), X_OK) != 0) return std::nullopt;
  return mcp::LaunchCommand{program_, bubblewrap_arguments(launch, base_),
                            mcp::sandbox_environment(),
                            launch.roots.empty() ? std::string("/") : launch.roots.front()};
}

}  // namespace quarn::platform
