// Runs a piece of work in a forked child that this process traces with ptrace, counting the
// child's file-system calls: at the n-th one the child is killed on entry (the call does not
// run), or that one call fails with an error and the child goes on. A first traced run lists the
// calls, so a test can try every n.
//
// The child is forked from the test process (no exec: a run costs a fork and one stop per
// file-system call, which a seccomp filter in the child asks for) and stops itself before the
// work; every call it makes after that is seen. The work must make the
// same calls on every run: whatever it does once per process (a first look at the time zone, a
// random generator's seeding) should have happened in the test process before the first fork.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#if defined(__aarch64__)
#include <elf.h>
#endif

// AddressSanitizer's call that gives its caches and the quarantine of freed memory back to the
// system; absent without the sanitizer.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace quarn::testing {

// The calls counted as file-system calls: every call that names a path or works on a
// descriptor's file, without memory mappings and descriptor polling.
inline const std::map<long, std::string>& file_system_calls() {
  static const std::map<long, std::string> calls = [] {
    std::map<long, std::string> m;
#define QUARN_FS_CALL(name) m[SYS_##name] = #name;
#ifdef SYS_open
    QUARN_FS_CALL(open)
#endif
#ifdef SYS_creat
    QUARN_FS_CALL(creat)
#endif
#ifdef SYS_stat
    QUARN_FS_CALL(stat)
#endif
#ifdef SYS_lstat
    QUARN_FS_CALL(lstat)
#endif
#ifdef SYS_rename
    QUARN_FS_CALL(rename)
#endif
#ifdef SYS_unlink
    QUARN_FS_CALL(unlink)
#endif
#ifdef SYS_mkdir
    QUARN_FS_CALL(mkdir)
#endif
#ifdef SYS_rmdir
    QUARN_FS_CALL(rmdir)
#endif
#ifdef SYS_link
    QUARN_FS_CALL(link)
#endif
#ifdef SYS_symlink
    QUARN_FS_CALL(symlink)
#endif
#ifdef SYS_readlink
    QUARN_FS_CALL(readlink)
#endif
#ifdef SYS_chmod
    QUARN_FS_CALL(chmod)
#endif
#ifdef SYS_access
    QUARN_FS_CALL(access)
#endif
#ifdef SYS_getdents
    QUARN_FS_CALL(getdents)
#endif
#ifdef SYS_dup2
    QUARN_FS_CALL(dup2)
#endif
#ifdef SYS_newfstatat
    QUARN_FS_CALL(newfstatat)
#endif
#ifdef SYS_fstatat64
    QUARN_FS_CALL(fstatat64)
#endif
#ifdef SYS_renameat
    QUARN_FS_CALL(renameat)
#endif
#ifdef SYS_faccessat2
    QUARN_FS_CALL(faccessat2)
#endif
#ifdef SYS_openat2
    QUARN_FS_CALL(openat2)
#endif
    QUARN_FS_CALL(openat)
    QUARN_FS_CALL(read)
    QUARN_FS_CALL(pread64)
    QUARN_FS_CALL(readv)
    QUARN_FS_CALL(write)
    QUARN_FS_CALL(pwrite64)
    QUARN_FS_CALL(writev)
    QUARN_FS_CALL(close)
    QUARN_FS_CALL(fstat)
    QUARN_FS_CALL(statx)
    QUARN_FS_CALL(lseek)
    QUARN_FS_CALL(fsync)
    QUARN_FS_CALL(fdatasync)
    QUARN_FS_CALL(sync_file_range)
    QUARN_FS_CALL(syncfs)
    QUARN_FS_CALL(ftruncate)
    QUARN_FS_CALL(truncate)
    QUARN_FS_CALL(fallocate)
    QUARN_FS_CALL(renameat2)
    QUARN_FS_CALL(unlinkat)
    QUARN_FS_CALL(mkdirat)
    QUARN_FS_CALL(getdents64)
    QUARN_FS_CALL(linkat)
    QUARN_FS_CALL(symlinkat)
    QUARN_FS_CALL(readlinkat)
    QUARN_FS_CALL(fchmod)
    QUARN_FS_CALL(fchmodat)
    QUARN_FS_CALL(fchown)
    QUARN_FS_CALL(fchownat)
    QUARN_FS_CALL(faccessat)
    QUARN_FS_CALL(utimensat)
    QUARN_FS_CALL(fcntl)
    QUARN_FS_CALL(flock)
    QUARN_FS_CALL(dup)
    QUARN_FS_CALL(dup3)
    QUARN_FS_CALL(statfs)
    QUARN_FS_CALL(fstatfs)
    QUARN_FS_CALL(copy_file_range)
    QUARN_FS_CALL(sendfile)
#undef QUARN_FS_CALL
    return m;
  }();
  return calls;
}

enum class Fault { Kill, Fail };

// How a traced run went: the names of the file-system calls the child made (up to the fault),
// and whether it was killed, else the work's result as its exit code.
struct TracedRun {
  std::vector<std::string> calls;
  bool killed = false;
  int exit_code = -1;
};

// The error a failed call reports: no space for calls that make or grow something, an I/O
// error for the rest.
inline int failure_for(const std::string& call) {
  for (const char* grows :
       {"write", "pwrite64", "writev", "fallocate", "ftruncate", "truncate", "mkdir", "mkdirat",
        "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "creat"}) {
    if (call == grows) return ENOSPC;
  }
  return EIO;
}

namespace syscall_faults_detail {

#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t kAuditArch = 0;
#endif

// Stops the calling process for its tracer at the calls `numbers` and at no other: a stop costs
// two switches between the processes, which a loaded machine makes slow.
inline bool stop_only_at(const std::vector<long>& numbers) {
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long number : numbers) {
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Skips the call the tracee is entering (it will not run) and makes it return -`error`.
inline bool fail_call(pid_t child, int error) {
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) return false;
  regs.orig_rax = static_cast<unsigned long long>(-1);
  regs.rax = static_cast<unsigned long long>(-static_cast<long long>(error));
  return ::ptrace(PTRACE_SETREGS, child, nullptr, &regs) == 0;
#elif defined(__aarch64__)
  int number = -1;
  iovec call{&number, sizeof number};
  if (::ptrace(PTRACE_SETREGSET, child, NT_ARM_SYSTEM_CALL, &call) != 0) return false;
  user_pt_regs regs{};
  iovec vec{&regs, sizeof regs};
  if (::ptrace(PTRACE_GETREGSET, child, NT_PRSTATUS, &vec) != 0) return false;
  regs.regs[0] = static_cast<std::uint64_t>(-static_cast<std::int64_t>(error));
  return ::ptrace(PTRACE_SETREGSET, child, NT_PRSTATUS, &vec) == 0;
#else
  (void)child;
  (void)error;
  return false;
#endif
}

}  // namespace syscall_faults_detail

// Runs `work` (its result is the child's exit code) in a child that stops at the calls
// `numbers`, handing each stop's call to `on_call`, which answers what to do with it.
enum class Step { Go, Kill, Fail };
inline std::optional<TracedRun> run_stopping_at(
    const std::function<int()>& work, const std::vector<long>& numbers,
    const std::function<Step(const std::string& call)>& on_call) {
  using namespace syscall_faults_detail;
  // A fork copies the page tables of all the memory the process holds, and the sanitizer keeps
  // freed memory for a while: given back now and then, a fork stays several times cheaper.
  static int runs = 0;
  if (__sanitizer_purge_allocator && ++runs % 16 == 0) __sanitizer_purge_allocator();
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    if (!stop_only_at(numbers)) ::_exit(125);
    ::raise(SIGSTOP);
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
  TracedRun run;
  int pass_signal = 0;
  for (;;) {
    if (::ptrace(PTRACE_CONT, child, nullptr, pass_signal) != 0 && errno != ESRCH) break;
    pass_signal = 0;
    if (::waitpid(child, &status, 0) != child) break;
    if (WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
      return run;
    }
    if (WIFSIGNALED(status)) {
      run.killed = WTERMSIG(status) == SIGKILL;
      return run;
    }
    if (!WIFSTOPPED(status)) continue;
    if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      pass_signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_SECCOMP)
      break;
    const auto& calls = file_system_calls();
    auto known = calls.find(static_cast<long>(info.seccomp.nr));
    if (known == calls.end()) continue;
    run.calls.push_back(known->second);
    const Step step = on_call(known->second);
    if (step == Step::Kill) {
      // Stopped on entry: the call does not run.
      ::kill(child, SIGKILL);
    } else if (step == Step::Fail && !fail_call(child, failure_for(known->second))) {
      break;
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

// Runs `work` in a traced child and lists its file-system calls.
inline std::optional<TracedRun> run_traced(const std::function<int()>& work) {
  std::vector<long> numbers;
  for (const auto& [number, name] : file_system_calls()) numbers.push_back(number);
  return run_stopping_at(work, numbers, [](const std::string&) { return Step::Go; });
}

// Runs `work` again and applies `fault` at the `at`-th (from 1) of the calls `listed` by a run
// of it. Only calls of the same kind stop the child; `calls` of the result are those, up to the
// fault when it was reached.
inline std::optional<TracedRun> run_faulted(const std::function<int()>& work,
                                            const std::vector<std::string>& listed, Fault fault,
                                            std::size_t at) {
  const std::string& target = listed.at(at - 1);
  std::size_t occurrence = 0;
  for (std::size_t i = 0; i < at; ++i) occurrence += listed[i] == target;
  long number = -1;
  for (const auto& [n, name] : file_system_calls())
    if (name == target) number = n;
  std::size_t seen = 0;
  return run_stopping_at(work, {number}, [&](const std::string&) {
    if (++seen != occurrence) return Step::Go;
    return fault == Fault::Kill ? Step::Kill : Step::Fail;
  });
}

// Why the machine cannot run these tests, or empty when it can.
inline std::string syscall_faults_unavailable() {
#if !defined(__x86_64__) && !defined(__aarch64__)
  return "failing a call is written for x86-64 and AArch64 only";
#endif
  auto run = run_traced([] { return 7; });
  if (!run) return "a child process cannot be traced here (ptrace refused)";
  if (run->killed || run->exit_code != 7) return "a traced child did not run to its end";
  return {};
}

}  // namespace quarn::testing
