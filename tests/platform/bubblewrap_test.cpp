#include "platform/bubblewrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quarn::platform {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) out += arg + "\n";
  return out;
}

TEST(Bubblewrap, ArgumentLists) {
  const SandboxBase base{{"/usr"}, {{"/bin", "usr/bin"}, {"/lib", "usr/lib"}}};
  const std::string head =
      "--unshare-user\n--disable-userns\n--cap-drop\nALL\n"
      "--unshare-net\n--unshare-pid\n--unshare-ipc\n--die-with-parent\n--new-session\n"
      "--clearenv\n"
      "--setenv\nHOME\n/dev/null\n--setenv\nPATH\n/usr/bin:/bin\n";
  const std::string system =
      "--ro-bind\n/usr\n/usr\n--symlink\nusr/bin\n/bin\n--symlink\nusr/lib\n/lib\n"
      "--ro-bind-try\n/etc/ld.so.cache\n/etc/ld.so.cache\n"
      "--ro-bind-try\n/etc/ld.so.conf\n/etc/ld.so.conf\n"
      "--ro-bind-try\n/etc/ld.so.conf.d\n/etc/ld.so.conf.d\n"
      "--ro-bind-try\n/etc/nsswitch.conf\n/etc/nsswitch.conf\n"
      "--ro-bind-try\n/etc/passwd\n/etc/passwd\n--ro-bind-try\n/etc/group\n/etc/group\n"
      "--ro-bind-try\n/etc/localtime\n/etc/localtime\n"
      "--ro-bind-try\n/etc/alternatives\n/etc/alternatives\n"
      "--tmpfs\n/dev\n--dev-bind\n/dev/null\n/dev/null\n--dev-bind\n/dev/zero\n/dev/zero\n"
      "--dev-bind\n/dev/full\n/dev/full\n--dev-bind\n/dev/random\n/dev/random\n"
      "--dev-bind\n/dev/urandom\n/dev/urandom\n--dir\n/dev/shm\n"
      "--symlink\n/proc/self/fd\n/dev/fd\n--symlink\n/proc/self/fd/0\n/dev/stdin\n"
      "--symlink\n/proc/self/fd/1\n/dev/stdout\n--symlink\n/proc/self/fd/2\n/dev/stderr\n"
      "--proc\n/proc\n";
  struct Case {
    const char* name;
    mcp::SandboxLaunch launch;
    std::string expected;
  };
  const Case cases[] = {
      {"nested roots",
       {"/opt/srv/server", {"--stdio"}, {"/p/a", "/p/a/b"}},
       head + system +
           "--bind\n/p/a\n/p/a\n--bind\n/p/a/b\n/p/a/b\n--ro-bind\n/opt/srv/server\n"
           "/opt/srv/server\n--chdir\n/p/a\n--\n/opt/srv/server\n--stdio\n"},
      {"sibling roots",
       {"/opt/srv/server", {}, {"/p/a", "/p/b"}},
       head + system +
           "--bind\n/p/a\n/p/a\n--bind\n/p/b\n/p/b\n--ro-bind\n/opt/srv/server\n"
           "/opt/srv/server\n--chdir\n/p/a\n--\n/opt/srv/server\n"},
      {"the file-system root",
       {"/opt/srv/server", {}, {"/"}},
       head + "--bind\n/\n/\n" + system +
           "--ro-bind\n/opt/srv/server\n/opt/srv/server\n--chdir\n/\n--\n/opt/srv/server\n"},
      {"quote and backslash, passed as they are",
       {"/opt/it's/ser\\ver", {"a \"b\""}, {"/p/q\"r\\s"}},
       head + system +
           "--bind\n/p/q\"r\\s\n/p/q\"r\\s\n--ro-bind\n/opt/it's/ser\\ver\n/opt/it's/ser\\ver\n"
           "--chdir\n/p/q\"r\\s\n--\n/opt/it's/ser\\ver\na \"b\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined(bubblewrap_arguments(c.launch, base)), c.expected);
  }
  // The seccomp filter's descriptor, and the exec guard bound and run before the server.
  EXPECT_EQ(joined(bubblewrap_arguments({"/opt/srv/server", {"-v"}, {"/p/a"}}, base,
                                        {.seccomp = true, .exec_guard = "/app/guard"})),
            head + "--seccomp\n3\n" + system +
                "--bind\n/p/a\n/p/a\n--ro-bind\n/opt/srv/server\n/opt/srv/server\n"
                "--ro-bind\n/app/guard\n/app/guard\n--chdir\n/p/a\n--\n/app/guard\n"
                "/opt/srv/server\n-v\n");
}

TEST(Bubblewrap, LauncherStartsConfinedOrNotAtAll) {
  const mcp::SandboxLaunch launch{"/opt/srv/server", {}, {"/p/a"}};
  EXPECT_FALSE(BubblewrapLauncher("/nonexistent/bwrap").command(launch).has_value());
  BubblewrapLauncher launcher("/usr/bin/bwrap", SandboxBase{}, "/bin/true");
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "/usr/bin/bwrap is not installed";
  auto command = launcher.command(launch);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, "/usr/bin/bwrap");
  EXPECT_EQ(command->environment,
            (std::vector<std::string>{"HOME=/dev/null", "PATH=/usr/bin:/bin"}));
  EXPECT_EQ(command->working_directory, "/p/a");
  // The filter comes along as the program's descriptor 3.
  ASSERT_EQ(command->descriptors.size(), 1u);
  EXPECT_EQ(::lseek(command->descriptors[0].get(), 0, SEEK_END) % 8, 0);  // BPF instructions
  EXPECT_GT(::lseek(command->descriptors[0].get(), 0, SEEK_END), 0);
  // The guard is used where the kernel can limit execution, and then must be there.
  EXPECT_EQ(launcher.limits_execution(), kernel_limits_execution());
  BubblewrapLauncher no_guard("/usr/bin/bwrap", SandboxBase{}, "/nonexistent/guard");
  EXPECT_EQ(no_guard.command(launch).has_value(), !kernel_limits_execution());
}

}  // namespace
}  // namespace quarn::platform
