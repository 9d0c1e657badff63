#include "attempts/terminal/terminal_session_operation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "scoped_env.h"
#include "scratch_dir.h"
#include "shell_home.h"

namespace quarn::terminal {
namespace terminal_session_operation_test {

// Every login shell this binary's tests start reads the startup files of a scratch home.
const auto* const kShellHome = ::testing::AddGlobalTestEnvironment(new quarn::testing::ShellHome);

using namespace std::chrono_literals;
using quarn::testing::ScratchDir;
namespace fs = std::filesystem;

const SessionOwner kOwner{"registration-1", "7d9f2f1e-5b1a-4c59-9a57-4a2f3c1d0e01",
                          "0b6c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3"};

using quarn::testing::ScopedEnv;

class SessionOperationTest : public ::testing::Test {
 protected:
  SessionOperationTest()
      : registry_(SessionRegistry::create(system_clock(), system_sleeper(),
                                          std::make_shared<ThreadTaskRunner>())),
        tmpdir_("TMPDIR", temporary_.path().c_str()),
        shell_("SHELL", "/bin/sh") {}
  ~SessionOperationTest() override { registry_->terminate_all_background(); }

  ValidatedClaim claim(ProcessRunRequest request) {
    request.root_grant_id = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c11";
    return ValidatedClaim{std::move(request), {}, root_.path().string(), kOwner};
  }
  std::expected<Record, std::string> run(ProcessRunRequest request) {
    SessionServices services{client_, "http://127.0.0.1:9", token_, [] { return false; }};
    return session_operation(*registry_, services, claim(std::move(request)));
  }
  std::expected<Record, std::string> exec(std::string command, std::uint64_t yield_ms = 1000,
                                          bool tty = false, std::optional<std::string> cwd = {}) {
    ProcessRunRequest r;
    r.mode = "exec";
    r.command = std::move(command);
    r.yield_ms = yield_ms;
    r.tty = tty;
    r.cwd = std::move(cwd);
    return run(std::move(r));
  }
  std::expected<Record, std::string> input(const std::string& id, std::string chars,
                                           bool eof = false, bool interrupt = false,
                                           std::uint64_t yield_ms = 0) {
    ProcessRunRequest r;
    r.mode = "stdin";
    r.process_id = id;
    r.chars = std::move(chars);
    r.eof = eof;
    r.interrupt = interrupt;
    r.yield_ms = yield_ms;
    return run(std::move(r));
  }
  Record logs_until_done(const std::string& id) {
    ProcessRunRequest r;
    r.mode = "logs";
    r.process_id = id;
    r.yield_ms = 10000;
    auto record = run(r);
    EXPECT_TRUE(record) << record.error();
    return record.value_or(Record::object());
  }
  std::size_t scratch_directories() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(temporary_.path())) {
      n += entry.path().filename().string().starts_with("quarn-terminal-") ? 1 : 0;
    }
    return n;
  }

  ScratchDir root_;
  ScratchDir temporary_;
  std::shared_ptr<SessionRegistry> registry_;
  HttpClient client_;
  SecretBytes token_ = SecretBytes::from("device-token");
  ScopedEnv tmpdir_;
  ScopedEnv shell_;
};

TEST_F(SessionOperationTest, ExecWaitsForAQuickCommandOrAnswersAtOnce) {
  auto r = exec("echo hi; exit 4");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["output"], "hi\n");
  EXPECT_EQ((*r)["exitCode"], 4);
  EXPECT_FALSE((*r)["running"].get<bool>());

  auto started = std::chrono::steady_clock::now();
  r = exec("sleep 2; echo late", 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE((*r)["running"].get<bool>());
  EXPECT_EQ((*r)["output"], "");
  // Its scratch directory lives as long as the session.
  EXPECT_EQ(scratch_directories(), 1u);
}

TEST_F(SessionOperationTest, WorkingDirectoryStaysInsideTheRoot) {
  fs::create_directories(root_.path() / "src" / "app");
  std::ofstream(root_.path() / "file.txt") << "x";
  fs::create_directory_symlink(temporary_.path(), root_.path() / "out");
  auto r = exec("pwd", 1000, false, "src/app");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["output"], (root_.path() / "src" / "app").string() + "\n");

  for (const char* cwd : {"out", "file.txt"}) {
    auto refused = exec("pwd", 1000, false, cwd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Working directory escapes the granted root");
  }
  auto missing = exec("pwd", 1000, false, "missing");
  EXPECT_EQ(missing.error(), "Working directory is unavailable");
  // The successful exec's session has finished and its watchdog removed its directory.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (scratch_directories() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(scratch_directories(), 0u);
}

TEST_F(SessionOperationTest, TheEnvironmentGainsExactlySixVariables) {
  ScopedEnv marker("QUARN_MARKER", "kept");
  ScopedEnv pager("PAGER", "less");
  ScopedEnv term("TERM", nullptr);
  auto environment_of = [&](bool tty) {
    auto r = exec("env", 2000, tty);
    EXPECT_TRUE(r) << r.error();
    std::string text = r ? (*r)["output"].get<std::string>() : "";
    std::erase(text, '\r');
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  };
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  auto piped = environment_of(false);
  for (const char* line : {"CI=1", "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat", "PAGER=cat",
                           "FORCE_COLOR=0", "NO_COLOR=1", "QUARN_MARKER=kept"}) {
    EXPECT_TRUE(has(piped, line)) << line;
  }
  EXPECT_FALSE(has(piped, "PAGER=less"));
  EXPECT_FALSE(std::any_of(piped.begin(), piped.end(),
                           [](const std::string& l) { return l.starts_with("TERM="); }));
  auto in_terminal = environment_of(true);
  EXPECT_TRUE(has(in_terminal, "TERM=xterm-256color"));
  EXPECT_TRUE(has(in_terminal, "NO_COLOR=1"));
}

TEST_F(SessionOperationTest, InputEchoEndOfInputAndFinishedSessions) {
  auto r = exec("cat", 0);
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["processId"];
  r = input(id, "hello\n", false, false, 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["output"], "hello\n");
  r = input(id, "", true);
  ASSERT_TRUE(r) << r.error();
  auto done = logs_until_done(id);
  EXPECT_FALSE(done["running"].get<bool>());
  EXPECT_EQ(done["exitCode"], 0);

  // Finished: an empty write is a read; input, end of input or an interrupt are refused.
  r = input(id, "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["output"], "hello\n");
  EXPECT_EQ(input(id, "", true).error(), "Terminal session has exited");
  EXPECT_EQ(input(id, "more").error(), "Terminal session has exited");
  EXPECT_EQ(input(id, "", false, true).error(), "Terminal session has exited");
  EXPECT_EQ(input(id, std::string(16385, 'x')).error(), "Terminal input exceeds limit");

  ProcessRunRequest no_id;
  no_id.mode = "logs";
  EXPECT_EQ(run(no_id).error(), "Session id missing");
}

TEST_F(SessionOperationTest, InterruptReachesTheWholeGroupBeforeTheInput) {
  // cat would echo the input had the interrupt not ended it first; the shell reads it instead.
  auto r = exec("trap 'echo shell-int' INT; cat; echo after-cat; read x; echo \"read $x\"", 0);
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["processId"];
  // cat echoes a first line: it is reading.
  ASSERT_TRUE(input(id, "first\n"));
  ProcessRunRequest logs;
  logs.mode = "logs";
  logs.process_id = id;
  logs.yield_ms = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((r = run(logs)) && (*r)["output"] != "first\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << (*r)["output"];
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(r) << r.error();
  r = input(id, "late\n", false, true);
  ASSERT_TRUE(r) << r.error();
  // The input can reach cat in the instant between the signal and its delivery; cat then ends
  // before echoing it, and the end of input lets the shell's read return empty.
  (void)input(id, "", true);
  auto done = logs_until_done(id);
  const std::string output = done["output"].get<std::string>();
  EXPECT_TRUE(output == "first\nshell-int\nafter-cat\nread late\n" ||
              output == "first\nshell-int\nafter-cat\nread \n")
      << output;
}

TEST_F(SessionOperationTest, AProcessThatNeverReadsIsStoppedWhenItsInputBlocks) {
  auto r = exec("exec sleep 60", 0);
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["processId"];
  std::expected<Record, std::string> fed;
  for (int i = 0; i < 16; ++i) {
    fed = input(id, std::string(kMaxInputBytes, 'x'));
    if (!fed) break;
  }
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "Terminal input blocked; process stopped");
  auto done = logs_until_done(id);
  EXPECT_EQ(done["stopReason"], "input_backpressure");
  EXPECT_FALSE(done["running"].get<bool>());
}

TEST_F(SessionOperationTest, TheFenceRefusesExecAndLeavesNoScratchDirectory) {
  ASSERT_TRUE(registry_->prepare_private_input());
  auto r = exec("echo hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Terminal is fenced for private input");
  EXPECT_EQ(scratch_directories(), 0u);
  registry_->clear_private_mode();
}

TEST_F(SessionOperationTest, KillStopsTheSession) {
  auto r = exec("exec sleep 60", 0);
  ASSERT_TRUE(r) << r.error();
  ProcessRunRequest kill;
  kill.mode = "kill";
  kill.process_id = (*r)["processId"].get<std::string>();
  auto stopped = run(kill);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE((*stopped)["stopped"].get<bool>());
  EXPECT_EQ((*stopped)["stopReason"], "stopped");
}

TEST(LoginShell, FallsBackWhenShellIsUnusable) {
  for (const char* value : {static_cast<const char*>(nullptr), "bash", "/nonexistent/shell"}) {
    ScopedEnv shell("SHELL", value);
    EXPECT_EQ(login_shell(), fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/bash");
  }
  ScopedEnv shell("SHELL", "/bin/sh");
  EXPECT_EQ(login_shell(), "/bin/sh");
}

}  // namespace terminal_session_operation_test
}  // namespace quarn::terminal
