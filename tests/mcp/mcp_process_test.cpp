// The sandboxed server process under the real bubblewrap, with the fake MCP server.
#include "mcp/mcp_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "loopback_ports.h"
#include "sandbox_fixture.h"

namespace quarn::mcp {
namespace {

using namespace std::chrono_literals;
using platform::BubblewrapLauncher;
using namespace quarn::mcp::testing;
using McpProcessTest = SandboxTest;

TEST_F(McpProcessTest, TheServerSeesOnlyItsRootsAndNoNetwork) {
  const std::string r1 = scratch.dir("roots/one");
  const std::string r2 = scratch.dir("roots/two");
  scratch.file("roots/two/inside.txt", "inside");
  scratch.file("outside/secret.txt", "secret");
  const std::string outside = scratch / "outside";

  const auto loopback = quarn::testing::listen_on_loopback(SOCK_CLOEXEC | SOCK_NONBLOCK);
  const int listener = loopback.fd;
  ASSERT_GE(listener, 0);
  UniqueFd listening(listener);

  auto configuration =
      configure({"--report=" + r1 + "/report.json", "--read=" + outside + "/secret.txt",
                 "--write=" + outside + "/new.txt", "--read=" + r2 + "/inside.txt",
                 "--write=" + r2 + "/new.txt",
                 "--connect=" + std::to_string(loopback.port), "--stderr=1000000"},
                {r2, r1});
  auto process = spawn(configuration, launcher);
  ASSERT_TRUE(process.has_value()) << process.error();
  handshake(*process);  // after a megabyte on standard error, which nobody reads

  auto report = json::parse_strict(read_text(r1 + "/report.json"));
  ASSERT_TRUE(report.has_value());
  std::vector<std::string> environment;
  for (const auto& e : (*report)["environment"]) environment.push_back(e.get<std::string>());
  std::sort(environment.begin(), environment.end());
  // bwrap always sets PWD to the working directory: the first (sorted) root.
  EXPECT_EQ(environment,
            (std::vector<std::string>{"HOME=/dev/null", "PATH=/usr/bin:/bin", "PWD=" + r1}));
  EXPECT_EQ((*report)["cwd"], r1);
  EXPECT_EQ((*report)["reads"][outside + "/secret.txt"], nullptr);
  EXPECT_EQ((*report)["writes"][outside + "/new.txt"], false);
  EXPECT_EQ((*report)["reads"][r2 + "/inside.txt"], "inside");
  EXPECT_EQ((*report)["writes"][r2 + "/new.txt"], true);
  EXPECT_EQ((*report)["connected"], false);
  EXPECT_FALSE(std::filesystem::exists(outside + "/new.txt"));
  EXPECT_EQ(read_text(r2 + "/new.txt"), "written");
  pollfd incoming{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&incoming, 1, 0), 0);  // nothing reached the listener

  // The server leads a process group of its own.
  std::istringstream stat(read_text("/proc/" + std::to_string(process->pid()) + "/stat"));
  std::string field;
  for (int i = 0; i < 5; ++i) stat >> field;
  EXPECT_EQ(field, std::to_string(process->pid()));

  const pid_t leader = process->pid();
  terminate_process_group(*process);
  expect_nothing_left(leader);
}

TEST_F(McpProcessTest, TerminationAndDropEndTheWholeSandbox) {
  const std::string root = scratch.dir("root");
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "terminated");
    pid_t leader = 0;
    {
      auto process = spawn(configure({"--fork=2"}, {root}), launcher);
      ASSERT_TRUE(process.has_value()) << process.error();
      leader = process->pid();
      handshake(*process);
      // Both children (one in another session) run until the sandbox ends.
      EXPECT_GE(live_processes_with(marker).size(), 3u);
      if (!drop) terminate_process_group(*process);
    }
    expect_nothing_left(leader);
  }

  // A server already reaped: termination has nothing left to do.
  auto exited = spawn(configure({"--exit"}, {root}), launcher);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(response(exited->channel(), 30s, 1).error(), "Local MCP process closed its transport");
  ASSERT_TRUE(exited->child().wait().has_value());
  // The launcher reports the server's end at once, while the sandbox's own init may still hold
  // the server's input open until the kernel has torn it down; a write before that lands in the
  // pipe. Once the input has no reader left (the pipe says so), nothing can be delivered.
  const auto input_closed = [&] {
    pollfd input{exited->channel().to_server(), POLLOUT, 0};
    return ::poll(&input, 1, 0) == 1 && (input.revents & POLLERR) != 0;
  };
  for (int i = 0; i < 600 && !input_closed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(input_closed());
  auto delivered = send(exited->channel(), request(1, "echo"), 1s);
  ASSERT_FALSE(delivered.has_value());
  EXPECT_EQ(delivered.error(), "Local MCP request delivery failed");
  terminate_process_group(*exited);
  EXPECT_TRUE(exited->child().reaped());
}

TEST_F(McpProcessTest, AServerThatNeverReadsCannotHoldASend) {
  auto process = spawn(configure({"--no-read"}, {scratch.dir("root")}), launcher);
  ASSERT_TRUE(process.has_value());
  json::Value large = request(1, "echo");
  large["params"]["pad"] = std::string(200'000, 'x');
  EXPECT_EQ(send(process->channel(), large, 200ms).error(), "Local MCP request delivery failed");
}

TEST_F(McpProcessTest, NothingStartsWhenTheChecksFail) {
  const std::string root = scratch.dir("root");
  std::filesystem::create_directories(scratch / "bin");
  const std::string copy = scratch / "bin/server";
  std::filesystem::copy_file(QUARN_FAKE_MCP_SERVER, copy);

  auto rewritten = configure({}, {root}, copy);
  std::ofstream(copy, std::ios::app) << "changed";
  auto tampered = configure({}, {root});
  tampered.launch_digest[0] = tampered.launch_digest[0] == 'a' ? 'b' : 'a';
  auto bad_hash = configure({}, {root});
  bad_hash.executable_sha256.pop_back();
  auto gone_root = configure({}, {scratch.dir("gone")});
  std::filesystem::remove(scratch / "gone");
  auto tab_root = configure({}, {scratch.dir("a\tb")});
  BubblewrapLauncher missing("/nonexistent/bwrap");
  BubblewrapLauncher no_guard("/usr/bin/bwrap", platform::host_sandbox_base(),
                              "/nonexistent/quarn-exec-guard");

  struct Case {
    const char* name;
    runtime::LocalMcpConfiguration configuration;
    const SandboxLauncher* launcher;
    std::string error;
  };
  std::vector<Case> cases = {
      {"executable rewritten", rewritten, &launcher, "Local MCP executable identity changed"},
      {"launch digest tampered", tampered, &launcher, "Local MCP executable identity changed"},
      {"stored hash malformed", bad_hash, &launcher, "Local MCP executable identity changed"},
      {"root gone", gone_root, &launcher, "Local MCP configuration changed"},
      {"tab in a root", tab_root, &launcher, "Local MCP path is invalid"},
      {"no bwrap", configure({}, {root}), &missing, "Local MCP process could not start"},
  };
  if (platform::kernel_limits_execution()) {
    cases.push_back({"no exec guard where the kernel can limit execution",
                     configure({}, {root}), &no_guard, "Local MCP process could not start"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = spawn(c.configuration, *c.launcher);
    ASSERT_FALSE(process.has_value());
    EXPECT_EQ(process.error(), c.error);
    EXPECT_EQ(remaining_processes_with(marker), std::vector<pid_t>{});
  }
}

// Runs `body` in a child process on a new pseudo-terminal, as a desktop started from a terminal
// would run, and answers what reached the terminal's input meanwhile (empty: nothing).
std::optional<std::string> typed_into_terminal(const std::function<bool()>& body) {
  int primary = -1;
  const pid_t pid = ::forkpty(&primary, nullptr, nullptr, nullptr);
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Raw input: a typed character is readable at once, and nothing is echoed.
    termios mode{};
    ::tcgetattr(0, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(0, TCSANOW, &mode);
    if (!body()) ::_exit(2);
    ::fcntl(0, F_SETFL, O_NONBLOCK);
    char typed[64];
    const ssize_t n = ::read(0, typed, sizeof typed);
    // What was typed goes back through the terminal's output, after a marker.
    if (n > 0) {
      (void)!::write(1, "TYPED:", 6);
      (void)!::write(1, typed, static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  std::string output;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(primary, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(primary);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const std::size_t marker = output.find("TYPED:");
  return marker == std::string::npos ? std::string() : output.substr(marker + 6);
}

TEST_F(McpProcessTest, NothingReachesTheTerminalOfTheDesktop) {
  const std::string root = scratch.dir("root");
  // The same server started plainly from the terminal types into it: the attack works here.
  const std::string plain_report = root + "/plain.json";
  auto plain = typed_into_terminal([&] {
    SpawnOptions options;
    options.program = QUARN_FAKE_MCP_SERVER;
    options.arguments = {"--inject=id", "--report=" + plain_report, "--exit"};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = ChildStdio::kInherit;
    auto child = ChildProcess::spawn(options);
    return child && child->wait().has_value();
  });
  ASSERT_TRUE(plain.has_value());
  if (plain->empty()) GTEST_SKIP() << "this kernel refuses TIOCSTI to everyone";
  // Typed once through each descriptor that is the terminal, and through /dev/tty.
  EXPECT_TRUE(plain->starts_with("idid")) << *plain;

  const std::string report_path = root + "/sandboxed.json";
  auto configuration = configure({"--inject=id", "--report=" + report_path, "--exit"}, {root});
  auto sandboxed = typed_into_terminal([&] {
    auto process = spawn(configuration, launcher);
    if (!process) return false;
    const bool ended = process->child().wait().has_value();
    terminate_process_group(*process);
    return ended;
  });
  ASSERT_TRUE(sandboxed.has_value());
  EXPECT_EQ(*sandboxed, "");
  auto report = json::parse_strict(read_text(report_path));
  ASSERT_TRUE(report.has_value()) << "the sandboxed server did not run";
  const json::Value& injected = (*report)["injected"];
  ASSERT_TRUE(injected.contains("/dev/tty") && injected.contains("0") && injected.contains("2"))
      << injected;
  for (const auto& [target, error] : injected.items()) {
    EXPECT_NE(error, 0) << target << " took the typed input";
  }
}

TEST_F(McpProcessTest, AServerExecutesOnlyItsOwnProgram) {
  if (!platform::kernel_limits_execution()) {
    GTEST_SKIP() << "this kernel cannot limit execution (no Landlock)";
  }
  const std::string root = scratch.dir("root");
  auto process = spawn(configure({"--report=" + root + "/report.json", "--exec=/usr/bin/id"},
                                 {root}),
                       launcher);
  ASSERT_TRUE(process.has_value()) << process.error();
  handshake(*process);  // the server itself runs, with its loader
  auto report = json::parse_strict(read_text(root + "/report.json"));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["exec"], EACCES);
  terminate_process_group(*process);

  // A script runs with its interpreter, and no further.
  const std::string script = scratch.file("bin/server.sh",
                                          "#!/bin/sh\n"
                                          "echo started > \"$1/started\"\n"
                                          "/usr/bin/id > /dev/null 2>&1\n"
                                          "echo $? > \"$1/id-status\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto configured = runtime::validated_local_mcp(uuid_v4(), "Script", script, {root}, {root});
  ASSERT_TRUE(configured.has_value());
  auto scripted = spawn(*configured, launcher);
  ASSERT_TRUE(scripted.has_value()) << scripted.error();
  ASSERT_TRUE(scripted->child().wait().has_value());
  EXPECT_EQ(read_text(root + "/started"), "started\n");
  EXPECT_EQ(read_text(root + "/id-status"), "126\n");  // found, not executable
}

// The file handle of `path` as the fake server's --handle argument; none where its file system
// gives no handles.
std::optional<std::string> handle_of(const std::string& path) {
  std::vector<unsigned char> bytes(sizeof(file_handle) + MAX_HANDLE_SZ);
  auto* handle = reinterpret_cast<file_handle*>(bytes.data());
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mount_id, 0) != 0) return std::nullopt;
  std::string text = std::to_string(handle->handle_type) + ":";
  for (unsigned i = 0; i < handle->handle_bytes; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    text += kHex[handle->f_handle[i] >> 4];
    text += kHex[handle->f_handle[i] & 15];
  }
  return text;
}

// Runs `body` in a child process as the user and group `id` (as this process's own user when
// that is `id` already) and answers its exit status.
std::optional<int> as_user(uid_t id, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (id != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
                              ::setresuid(id, id, id) != 0)) {
      ::_exit(3);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

TEST_F(McpProcessTest, TheServerHoldsNoCapabilityAndMakesNoNamespaceAsRootOrAsAUser) {
  // The host's root folder by handle, through a descriptor of a file the sandbox shows on the
  // same file system (the server's own executable).
  const std::optional<std::string> root_handle = handle_of("/");
  struct stat host_root {
  }, executable{};
  const bool same_file_system = ::stat("/", &host_root) == 0 &&
                                ::stat(QUARN_FAKE_MCP_SERVER, &executable) == 0 &&
                                host_root.st_dev == executable.st_dev;
  std::vector<std::string> handle_args;
  if (root_handle && same_file_system) {
    handle_args = {"--handle=" + *root_handle,
                   std::string("--handle-mount=") + QUARN_FAKE_MCP_SERVER};
  } else {
    std::cout << "[  NOTE    ] open_by_handle_at not tried: the root file system gives no "
                 "handles, or the server is on another file system\n";
  }
  struct User {
    std::string name;
    uid_t id;
  };
  std::vector<User> users;
  if (::geteuid() == 0) {
    users = {{"root", 0}, {"nobody", 65534}};
  } else {
    std::cout << "[  SKIPPED ] as root: the tests do not run as root\n";
    users = {{"this user", ::geteuid()}};
  }
  // The other user must reach the roots through the scratch folder.
  ::chmod(scratch.path().c_str(), 0711);
  for (const User& user : users) {
    SCOPED_TRACE(user.name);
    const std::string root = scratch.dir("roots/" + user.name);
    ASSERT_EQ(::chown(root.c_str(), user.id, user.id), 0);
    std::vector<std::string> args = {"--report=" + root + "/report.json", "--confinement"};
    args.insert(args.end(), handle_args.begin(), handle_args.end());
    const auto configuration = configure(args, {root});
    constexpr int kUnreachable = 77, kNoNamespaces = 78;
    const auto status = as_user(user.id, [&] {
      if (::access(QUARN_FAKE_MCP_SERVER, X_OK) != 0 || ::access(QUARN_EXEC_GUARD, X_OK) != 0) {
        return kUnreachable;
      }
      if (!sandbox_namespaces_available()) return kNoNamespaces;
      auto process = spawn(configuration, launcher);
      if (!process) return 4;
      const bool served = send(process->channel(), request(1, "echo"), 5s).has_value() &&
                          response(process->channel(), 10s, 1).has_value();
      terminate_process_group(*process);
      return served ? 0 : 5;
    });
    if (status == kUnreachable) {
      std::cout << "[  SKIPPED ] as " << user.name << ": the test programs are not reachable\n";
      continue;
    }
    if (status == kNoNamespaces) {
      std::cout << "[  SKIPPED ] as " << user.name << ": bubblewrap cannot make its namespaces\n";
      continue;
    }
    ASSERT_EQ(status, 0);
    auto report = json::parse_strict(read_text(root + "/report.json"));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["capabilities"], "0000000000000000");
    EXPECT_EQ((*report)["unshare_user"], EPERM);
    if (!handle_args.empty()) {
      EXPECT_EQ((*report)["open_by_handle"], EPERM);
      EXPECT_FALSE(report->contains("handle_inode"));
    }
  }
}

TEST(McpSandboxPaths, SeatbeltStrings) {
  EXPECT_EQ(seatbelt_string(R"(/a "b"\c)").value_or("failed"), R"(/a \"b\"\\c)");
  EXPECT_EQ(seatbelt_string("/a\nb").error(), "Local MCP path is invalid");
  EXPECT_EQ(seatbelt_string("/a\xc2\x85").error(), "Local MCP path is invalid");  // U+0085
  EXPECT_EQ(seatbelt_string("/a\xff").error(), "Local MCP path is not UTF-8");
}

}  // namespace
}  // namespace quarn::mcp
