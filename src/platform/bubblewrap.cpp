#include "platform/bubblewrap.h"

#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/paths.h"
#include "common/process/child_process.h"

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
                                              const SandboxBase& base,
                                              const SandboxConfinement& confinement) {
  std::vector<std::string> args = {"--unshare-user",
                                   "--disable-userns",
                                   "--cap-drop",
                                   "ALL",
                                   "--unshare-net",
                                   "--unshare-pid",
                                   "--unshare-ipc",
                                   "--die-with-parent",
                                   "--new-session",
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
  if (confinement.seccomp) add({"--seccomp", "3"});
  // A root "/" goes first: binding it later would hide every mount made before it.
  for (const std::string& root : launch.roots) {
    if (paths::equal(root, "/")) add({"--bind", "/", "/"});
  }
  for (const std::string& directory : base.directories) add({"--ro-bind", directory, directory});
  for (const auto& [path, target] : base.links) add({"--symlink", target, path});
  for (const std::string& file : sandbox_etc_files()) add({"--ro-bind-try", file, file});
  // The devices a program expects, and no terminal: bwrap's own /dev would bring /dev/tty.
  add({"--tmpfs", "/dev"});
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) {
    add({"--dev-bind", device, device});
  }
  add({"--dir", "/dev/shm", "--symlink", "/proc/self/fd", "/dev/fd", "--symlink",
       "/proc/self/fd/0", "/dev/stdin", "--symlink", "/proc/self/fd/1", "/dev/stdout",
       "--symlink", "/proc/self/fd/2", "/dev/stderr", "--proc", "/proc"});
  for (const std::string& root : launch.roots) {
    if (!paths::equal(root, "/")) add({"--bind", root, root});
  }
  // Last, so a root holding the executable cannot make it writable inside.
  add({"--ro-bind", launch.executable, launch.executable});
  if (confinement.exec_guard) add({"--ro-bind", *confinement.exec_guard, *confinement.exec_guard});
  if (!launch.roots.empty()) add({"--chdir", launch.roots.front()});
  add({"--"});
  if (confinement.exec_guard) add({*confinement.exec_guard});
  add({launch.executable});
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  return args;
}

bool kernel_limits_execution() {
  // Any Landlock version has the execute right.
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0,
                                 LANDLOCK_CREATE_RULESET_VERSION);
  return version >= 1;
}

std::string sandbox_seccomp_filter() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return {};
  // 32-bit programs run too; their system calls get the same rules rather than a bad-arch kill.
  if (::seccomp_arch_native() == SCMP_ARCH_X86_64) {
    (void)::seccomp_arch_add(filter, SCMP_ARCH_X86);
    (void)::seccomp_arch_add(filter, SCMP_ARCH_X32);
  }
  bool built = true;
  const auto refuse = [&](int call) {
    built = built && ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
  };
  const auto refuse_when = [&](int call, scmp_arg_cmp condition) {
    built = built && ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 1, condition) == 0;
  };
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI),
                                static_cast<unsigned long>(TIOCLINUX)}) {
    // The kernel reads the request as 32 bits: the upper half must not hide it from the rule.
    refuse_when(SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request));
  }
  // A handle names any inode of a file system, outside every mount the sandbox shows.
  refuse(SCMP_SYS(open_by_handle_at));
  refuse(SCMP_SYS(name_to_handle_at));
  for (int call :
       {SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(fsopen), SCMP_SYS(fsmount), SCMP_SYS(fspick),
        SCMP_SYS(open_tree), SCMP_SYS(move_mount), SCMP_SYS(mount_setattr), SCMP_SYS(unshare)}) {
    refuse(call);
  }
  for (unsigned long flag : {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWIPC,
                             CLONE_NEWUTS, CLONE_NEWCGROUP}) {
    refuse_when(SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  built = built && ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // Device nodes only: a FIFO made with mknod is an ordinary thing for a program to make.
  for (unsigned long type :
       {static_cast<unsigned long>(S_IFCHR), static_cast<unsigned long>(S_IFBLK)}) {
    refuse_when(SCMP_SYS(mknod), SCMP_A1(SCMP_CMP_MASKED_EQ, S_IFMT, type));
    refuse_when(SCMP_SYS(mknodat), SCMP_A2(SCMP_CMP_MASKED_EQ, S_IFMT, type));
  }
  std::string program;
  UniqueFd memory(::memfd_create("quarn-seccomp", MFD_CLOEXEC));
  if (built && memory.valid() && ::seccomp_export_bpf(filter, memory.get()) == 0) {
    const off_t size = ::lseek(memory.get(), 0, SEEK_CUR);
    if (size > 0) {
      program.resize(static_cast<std::size_t>(size));
      if (::pread(memory.get(), program.data(), program.size(), 0) != size) program.clear();
    }
  }
  ::seccomp_release(filter);
  return program;
}

BubblewrapLauncher::BubblewrapLauncher(std::string program, SandboxBase base,
                                       std::optional<std::string> exec_guard)
    : program_(std::move(program)),
      base_(std::move(base)),
      exec_guard_(exec_guard ? std::move(exec_guard) : sibling_executable(kExecGuardName)),
      limits_execution_(kernel_limits_execution()),
      filter_(sandbox_seccomp_filter()) {}

std::optional<mcp::LaunchCommand> BubblewrapLauncher::command(
    const mcp::SandboxLaunch& launch) const {
  if (::access(program_.c_str(), X_OK) != 0 || filter_.empty()) return std::nullopt;
  SandboxConfinement confinement{.seccomp = true};
  if (limits_execution_) {
    if (!exec_guard_ || ::access(exec_guard_->c_str(), X_OK) != 0) return std::nullopt;
    confinement.exec_guard = exec_guard_;
  }
  // bwrap reads the filter from its descriptor to the end.
  UniqueFd filter(::memfd_create("quarn-seccomp", MFD_CLOEXEC));
  if (!filter.valid() || !write_all(filter.get(), filter_) ||
      ::lseek(filter.get(), 0, SEEK_SET) != 0) {
    return std::nullopt;
  }
  mcp::LaunchCommand command{program_, bubblewrap_arguments(launch, base_, confinement),
                             mcp::sandbox_environment(),
                             launch.roots.empty() ? std::string("/") : launch.roots.front(),
                             {}};
  command.descriptors.push_back(std::move(filter));
  return command;
}

}  // namespace quarn::platform
