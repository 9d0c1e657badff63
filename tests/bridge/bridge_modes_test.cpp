#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include "bridge/hooks/antigravity_hook.h"
#include "bridge/bounded_input.h"
#include "bridge/browser/devtools_pipe.h"
#include "bridge/worker_bootstrap.h"
#include "common/crypto.h"
#include "common/process/process_group.h"
#include "piped_process.h"
#include "scratch_dir.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using json::Value;

// The bridge executable with piped standard streams.
struct Bridge : quarn::testing::PipedProcess {
  static Bridge start(std::vector<std::string> arguments,
                      std::vector<std::string> extra_environment = {}) {
    return {
        PipedProcess::start(QUARN_BRIDGE_PATH, std::move(arguments), std::move(extra_environment))};
  }
};

constexpr const char* kToken = "qwt_secret-token";

std::string nonce() { return std::string(42, 'A') + "Q"; }

// A bootstrap line as the supervisor writes it, for the executable `path`.
std::string bootstrap_line(const std::string& path, const std::string& kind = "claude_code") {
  return R"({"server_url":"https://quarn.one","channel":"production","worker_token":")" +
         std::string(kToken) + R"(","harness_kind":")" + kind + R"(","executable_path":")" + path +
         R"(","allowed_roots":["/w/a","/w/b"],"process_nonce":")" + nonce() +
         R"(","runtime_global":null})";
}

std::string one_line(const std::string& text) {
  return text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1 ? "" : text;
}

TEST(BridgeExecutable, ArgumentsThatNameNoModeExitWithStatusTwoAndWriteNothing) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--no-such-mode"}, {"--browser-session", "extra"}, {"--local-attempt", "extra"}}) {
    SCOPED_TRACE(arguments.front());
    auto [status, out, err] = Bridge::start(arguments).finish();
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
}

TEST(BridgeExecutable, BrowserSessionEndsWithItsInputAndWritesNothing) {
  auto [status, out, err] = Bridge::start({"--browser-session"}).finish();
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(DevToolsMessages, LoneSurrogatesReadAsReplacementAndUnreadableRepliesFailTheirCall) {
  struct Case {
    const char* text;
    const char* read;  // the message as read, compact; "" when nothing is read
  };
  const Case cases[] = {
      {R"({"id":3,"result":{"v":"a\ud800b"}})", "{\"id\":3,\"result\":{\"v\":\"a\xEF\xBF\xBD" "b\"}}"},
      {R"({"id":3,"result":{"v":"\uDC00\ud83d"}})",
       "{\"id\":3,\"result\":{\"v\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}}"},
      // A pair stays the character it encodes; an escaped backslash is not an escape.
      {R"({"id":3,"result":{"v":"\ud83d\ude00\\ud800"}})",
       "{\"id\":3,\"result\":{\"v\":\"\xF0\x9F\x98\x80\\\\ud800\"}}"},
      {R"({"method":"Page.loadEventFired","params":{"t":"\ud800"}})",
       "{\"method\":\"Page.loadEventFired\",\"params\":{\"t\":\"\xEF\xBF\xBD\"}}"},
      // Unreadable for another reason: an error reply to the command it names, or nothing.
      {"{\"result\":{\"v\":\"\xFF\"},\"id\": 12}",
       R"({"id":12,"error":{"message":"Browser sent a reply that could not be read"}})"},
      {"{\"params\":{\"id\":4},\"v\":\"\xFF\"}", ""},
      {R"({"id":5,"result":)", R"({"id":5,"error":{"message":"Browser sent a reply that could not be read"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = bridge::read_devtools_message(c.text);
    EXPECT_EQ(message ? *json::write_compact(*message) : std::string(), c.read);
  }
}

// A browser that answers its first command with a message no reader can take: the call fails
// with that at once instead of waiting out its time limit.
TEST(DevToolsPipe, AnUnreadableReplyFailsItsCall) {
  testing::ScratchDir scratch;
  const auto browser = scratch.file("browser",
                                    "#!/bin/bash\n"
                                    "IFS= read -r -d '' command <&3\n"
                                    "printf '{\"id\":1,\"result\":{\"v\":\"\\xff\"}}\\0' >&4\n"
                                    "IFS= read -r -d '' command <&3\n"
                                    "printf '{\"id\":2,\"result\":{\"v\":\"t\\\\ud800\"}}\\0' >&4\n"
                                    "read -r -d '' command <&3\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  auto pipe = bridge::DevToolsPipe::launch({.executable = browser,
                                            .user_data_directory = scratch.dir("profile"),
                                            .log_file = scratch / "browser.log"});
  ASSERT_TRUE(pipe) << pipe.error();
  auto first = (*pipe)->call("Runtime.evaluate", json::Value::object());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), bridge::kUnreadableReply);
  auto second = (*pipe)->call("Runtime.evaluate", json::Value::object());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["v"], "t\xEF\xBF\xBD");
}

TEST(BridgeExecutable, ShipsBesideTheApplication) {
  auto bridge = std::filesystem::path(QUARN_BRIDGE_PATH);
  EXPECT_TRUE(std::filesystem::exists(bridge.parent_path() / "quarn-desktop"));
  auto sibling = sibling_executable("quarn-bridge");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(std::filesystem::path(*sibling).parent_path(),
            std::filesystem::canonical("/proc/self/exe").parent_path());
}

// ---- Bounded input ----

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(BoundedInput, OneLineWithinItsLimits) {
  struct Case {
    const char* name;
    std::string written;
    bool close_after;
    std::optional<std::string> line;
    std::optional<bridge::InputError> error;
  };
  const Case cases[] = {
      {"a line and more", "abc\ndef", true, "abc", {}},
      {"exactly the limit", "0123456789\n", false, "0123456789", {}},
      {"empty line", "\n", false, "", {}},
      {"one byte over", "0123456789A\n", false, {}, bridge::InputError::kTooLarge},
      {"no line feed before the end", "abc", true, {}, bridge::InputError::kEnded},
      {"nothing in time", "ab", false, {}, bridge::InputError::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_TRUE(write_all(pipe.write.get(), c.written));
    if (c.close_after) pipe.write.reset();
    auto line = bridge::read_secret_line(pipe.read.get(), 10, 200ms);
    if (c.line) {
      ASSERT_TRUE(line.has_value()) << bridge::input_error_text(line.error());
      EXPECT_EQ(line->view(), *c.line);
    } else {
      ASSERT_FALSE(line.has_value());
      EXPECT_EQ(line.error(), *c.error);
    }
  }
}

TEST(BoundedInput, WholeInputIsReadToItsEndEvenPastTheLimit) {
  Pipe pipe;
  std::thread writer([fd = std::move(pipe.write)] {
    (void)write_all(fd.get(), std::string(300'000, 'x'));
  });
  auto read = bridge::read_all_bounded(pipe.read.get(), 1000, 10s);
  writer.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), bridge::InputError::kTooLarge);

  Pipe whole;
  ASSERT_TRUE(write_all(whole.write.get(), "{}"));
  whole.write.reset();
  EXPECT_EQ(bridge::read_all_bounded(whole.read.get(), 2, 1s), std::string("{}"));

  Pipe open;
  EXPECT_EQ(bridge::read_all_bounded(open.read.get(), 2, 100ms),
            std::unexpected(bridge::InputError::kTimedOut));
}

// ---- The worker's bootstrap line ----

TEST(WorkerBootstrap, ReadsTheSupervisorsLine) {
  const std::string path = "/usr/bin/claude";
  auto read = bridge::read_worker_bootstrap(bootstrap_line(path));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->server_url, "https://quarn.one");
  EXPECT_EQ(read->channel, Channel::Production);
  EXPECT_EQ(read->worker_token.view(), kToken);
  EXPECT_EQ(read->harness_kind, runtime::HarnessKind::ClaudeCode);
  EXPECT_EQ(read->executable_path, path);
  EXPECT_EQ(read->allowed_roots, (std::vector<std::string>{"/w/a", "/w/b"}));
  EXPECT_EQ(read->process_nonce, nonce());
  EXPECT_FALSE(read->runtime_global_cwd || read->codex_home || read->manifest);

  std::string full = bootstrap_line(path, "codex");
  full.pop_back();
  full.replace(full.rfind("null"), 4, R"({"supported":true,"cwd":"/h/.quarn/runtime/codex/global"})");
  full += R"(,"codex_home":"/h/.codex","manifest":{"executable":"/x"}})";
  auto codex = bridge::read_worker_bootstrap(full);
  ASSERT_TRUE(codex.has_value()) << codex.error();
  EXPECT_EQ(codex->runtime_global_cwd, "/h/.quarn/runtime/codex/global");
  EXPECT_EQ(codex->codex_home, "/h/.codex");
  EXPECT_EQ((*codex->manifest)["executable"], "/x");
}

TEST(WorkerBootstrap, RefusesALineThatBreaksTheTableWithoutQuotingIt) {
  const std::string good = bootstrap_line("/usr/bin/claude");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string line = good;
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "not one JSON object"},
      {good.substr(0, good.size() - 1), "not one JSON object"},
      {with("\"channel\":\"production\",", "\"channel\":\"production\",\"channel\":\"staging\","),
       "not one JSON object"},
      {with("}", ",\"extra\":1}"), "holds an unknown key"},
      {with(",\"runtime_global\":null", ""), "\"runtime_global\" is missing"},
      {with("{\"server_url\":\"https://quarn.one\",\"channel\":\"production\",",
            "{\"channel\":\"production\",\"server_url\":\"https://quarn.one\","),
       "\"server_url\" is out of order"},
      {with("https://quarn.one", "https://quarn.one/"), "\"server_url\" is not an origin"},
      {with("https://quarn.one", "ftp://quarn.one"), "\"server_url\" is not an origin"},
      {with("production", "Production"), "\"channel\" is not a channel"},
      {with(kToken, ""), "\"worker_token\" is not a token"},
      {with("claude_code", "claude"), "\"harness_kind\" is not a harness kind"},
      {with("/usr/bin/claude", "claude"), "\"executable_path\" is not absolute"},
      {with("\"/w/a\"", "\"w/a\""), "\"allowed_roots\" holds a path that is not absolute"},
      {with(nonce(), nonce().substr(1)), "\"process_nonce\" is not a nonce"},
      {with(nonce(), std::string(42, 'A') + "B"), "\"process_nonce\" is not a nonce"},
      {with("null}", "{\"supported\":false,\"cwd\":\"/g\"}}"),
       "\"runtime_global\" is neither null nor a global runtime"},
      {with("null}", "{\"cwd\":\"/g\",\"supported\":true}}"),
       "\"runtime_global\" is neither null nor a global runtime"},
      {with("}", ",\"codex_home\":\"h\"}"), "\"codex_home\" is not absolute"},
      {with("}", ",\"manifest\":[]}"), "\"manifest\" is not an object"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    auto read = bridge::read_worker_bootstrap(line);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), message);
  }
}

// ---- The worker ----

class WorkerTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch;

  // A harness executable: `body` runs after each call is counted in "calls".
  std::string harness(const std::string& body) const {
    const std::string path = scratch.file("bin/claude", "#!/bin/sh\necho \"$*\" >> '" +
                                                            (scratch / "calls") + "'\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::size_t calls() const {
    const std::string text = testing::read_text(scratch / "calls");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  static Bridge worker(const std::string& line) {
    Bridge bridge = Bridge::start({}, {"QUARN_TEST_BRIDGE_PROBE_INTERVAL_MS=50"});
    EXPECT_TRUE(write_all(bridge.in.get(), line));
    return bridge;
  }
};

TEST_F(WorkerTest, ReportsReadyChecksAgainAndEndsWithItsInput) {
  Bridge bridge = worker(bootstrap_line(harness("echo 2.0.0\n")) + "\n");
  EXPECT_EQ(bridge.line(), R"({"type":"bootstrap_accepted"})");
  EXPECT_EQ(bridge.line(), R"({"type":"probe_ok"})");
  EXPECT_EQ(bridge.line(), R"({"type":"worker_ready"})");
  for (int again = 0; again < 3; ++again) EXPECT_EQ(bridge.line(), R"({"type":"probe_ok"})");
  EXPECT_GE(calls(), 4u);
  EXPECT_EQ(testing::read_text(scratch / "calls").substr(0, 10), "--version\n");
  auto [status, out, err] = bridge.finish();
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(err, "");
}

TEST_F(WorkerTest, StopSignalsEndTheWorkerAndTheCheckItRuns) {
  // The check hangs, and leaves a process of its own behind it.
  const std::string pids = scratch / "pids";
  const std::string path =
      harness("sleep 60 &\necho $$ $! >> '" + pids + "'\nsleep 60\n");
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(pids);
    Bridge bridge = worker(bootstrap_line(path) + "\n");
    EXPECT_EQ(bridge.line(), R"({"type":"bootstrap_accepted"})");
    pid_t check = 0, left = 0;
    for (int wait = 0; wait < 1000 && left == 0; ++wait) {
      std::istringstream(testing::read_text(pids)) >> check >> left;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(left, 0);
    ASSERT_TRUE(bridge.child.send_signal(signal));
    auto status = bridge.child.wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
    EXPECT_EQ(::kill(check, 0), -1);
    // The one left behind was reparented: it is gone once its new parent reaped it.
    bool gone = false;
    for (int wait = 0; wait < 500 && !gone; ++wait) {
      gone = ::kill(left, 0) != 0;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(Bridge::drain(bridge.err), "");
  }
}

TEST_F(WorkerTest, ABadBootstrapOrAFailedCheckEndsWithOneLineAndNoToken) {
  const std::string good = harness("echo 2.0.0\n");
  const std::string failing = scratch.file("bin/failing", "#!/bin/sh\nexit 3\n");
  ::chmod(failing.c_str(), 0755);
  const std::string link = scratch.link("bin/linked", good);
  struct Case {
    const char* name;
    std::string input;
    bool close_input;  // the end of the input, as when the desktop lets go of it
    bool accepted;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not JSON", std::string("{\"worker_token\":\"") + kToken + "\",\n", false, false,
       "the bootstrap line is not valid: not one JSON object"},
      {"no line feed", bootstrap_line(good), true, false, "the bootstrap line is ended early"},
      {"too long", std::string(1 << 20, ' ') + bootstrap_line(good) + "\n", false, false,
       "the bootstrap line is too large"},
      {"failing check", bootstrap_line(failing) + "\n", false, true,
       "the harness failed its check"},
      {"not the canonical file", bootstrap_line(link) + "\n", false, true,
       "the harness executable changed"},
  };
  ignore_sigpipe();  // the sidecar stops reading a line that is too long
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge = Bridge::start({});
    std::thread writer([&] {
      (void)write_all(bridge.in.get(), c.input);
      if (c.close_input) bridge.in.reset();
    });
    auto status = bridge.child.wait_for(10s);
    writer.join();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 1);
    EXPECT_EQ(Bridge::drain(bridge.out), c.accepted ? "{\"type\":\"bootstrap_accepted\"}\n" : "");
    const std::string err = Bridge::drain(bridge.err);
    EXPECT_EQ(err, one_line("quarn-bridge: " + c.message + "\n"));
    EXPECT_EQ(err.find(kToken), std::string::npos);
  }
}

// ---- Hook arguments and the Antigravity session file ----

TEST(HookModes, BadArgumentsEndWithStatusZeroAndOneLine) {
  const std::vector<std::vector<std::string>> invocations = {
      {"--claude-hook"},
      {"--claude-hook", "NoSuchEvent"},
      {"--claude-hook", "Stop", "--staging"},
      {"--staging-claude-state-hook", "Stop", "--development"},
      {"--antigravity-hook", "PreToolUse"},
      {"--antigravity-hook", "Stop", "--production"},
      {"--antigravity-hook", "Stop", "--staging", "--development"},
  };
  for (const auto& arguments : invocations) {
    SCOPED_TRACE(arguments.size() > 1 ? arguments[1] : arguments[0]);
    Bridge bridge = Bridge::start(arguments);
    (void)write_all(bridge.in.get(), R"({"session_id":"s"})");
    auto [status, out, err] = bridge.finish();
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("quarn-bridge: the ") && one_line(err) == err) << err;
  }
}

TEST(AntigravitySessionFile, TheEventSetsTheStatusAndToolUse) {
  const Value input = {{"conversationId", "conv-1"},
                       {"workspacePaths", Value::array({"/w/project", "/w/other"})},
                       {"stepIdx", 3}};
  const SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
  const std::string head = R"({"cwd":"/w/project","harness_session_id":"conv-1",)"
                           R"("last_activity_at":"2027-01-15T08:00:00Z","normalized_status":)";
  const std::vector<std::pair<std::string, std::string>> events = {
      {"PreInvocation", head + R"("running"})"},
      {"PostToolUse", R"({"activity_kind":"tool",)" + head.substr(1) + R"("running"})"},
      {"PostInvocation", head + R"("idle"})"},
      {"Stop", head + R"("idle"})"},
  };
  for (const auto& [event, content] : events) {
    SCOPED_TRACE(event);
    auto file = bridge::antigravity_session_file(event, input, now);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->name, sha256_hex(std::string("conv-1")) + ".json");
    EXPECT_EQ(file->content, content);
  }
}

TEST(AntigravitySessionFile, InputLackingWhatTheRelayNeedsWritesNothing) {
  const SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
  const std::vector<Value> inputs = {
      Value{{"workspacePaths", Value::array({"/w"})}},
      Value{{"conversationId", "c"}},
      Value{{"conversationId", "c"}, {"workspacePaths", Value::array()}},
      Value{{"conversationId", "c"}, {"workspacePaths", Value::array({"w"})}},
      Value{{"conversationId", 7}, {"workspacePaths", Value::array({"/w"})}},
      Value{{"conversationId", ""}, {"workspacePaths", Value::array({"/w"})}},
      Value{{"conversationId", std::string(129, 'c')}, {"workspacePaths", Value::array({"/w"})}},
      Value{{"conversationId", "a\tb"}, {"workspacePaths", Value::array({"/w"})}},
      Value{{"conversationId", "c"}, {"workspacePaths", Value::array({"/" + std::string(4096, 'w')})}},
  };
  for (const Value& input : inputs) {
    SCOPED_TRACE(input.dump().substr(0, 80));
    EXPECT_FALSE(bridge::antigravity_session_file("Stop", input, now).has_value());
  }
  EXPECT_TRUE(bridge::antigravity_session_file(
                  "Stop", Value{{"conversationId", std::string(128, 'c')}, {"workspacePaths", Value::array({"/w"})}},
                  now)
                  .has_value());
}

}  // namespace
}  // namespace quarn
