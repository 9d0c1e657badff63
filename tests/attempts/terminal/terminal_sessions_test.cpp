#include "attempts/terminal/terminal_sessions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "service/fake_service.h"
#include "poll_until.h"
#include "scratch_dir.h"
#include "stepped_time.h"

extern char** environ;

namespace quarn::terminal {
namespace terminal_sessions_test {

using namespace std::chrono_literals;
using quarn::testing::FakeService;
using quarn::testing::Reply;
using quarn::testing::ScratchDir;
using quarn::testing::SteppedTime;

const SessionOwner kOwner{"registration-1", "7d9f2f1e-5b1a-4c59-9a57-4a2f3c1d0e01",
                          "0b6c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3"};

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

ShellCommand shell(const std::string& script, const std::string& cwd) {
  return ShellCommand{"/bin/sh", {"-c", script}, cwd, own_environment()};
}

class Sessions {
 public:
  Sessions(const Clock& clock, Sleeper& sleeper, std::shared_ptr<TaskRunner> tasks)
      : registry(SessionRegistry::create(clock, sleeper, std::move(tasks))) {}
  // Whatever still runs is killed outright: in virtual time only tasks may sleep, so the
  // registry's own stops (which sleep on the caller's thread) are not used from the test.
  ~Sessions() {
    for (const auto& view : registry->snapshot()) {
      if (!view.finished && view.group > 1) ::kill(-static_cast<pid_t>(view.group), SIGKILL);
    }
  }

  std::string start(const std::string& script, bool tty = false,
                    std::chrono::milliseconds limit = 900s, SessionGuard guard = {}) {
    auto id = registry->start(shell(script, root.path()), std::move(guard), kOwner,
                              root.path().string(), limit, tty);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  Record read(const std::string& id, std::uint64_t cursor = 0) {
    auto r = registry->read(id, kOwner, root.path().string(), cursor);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(Record::object());
  }
  // Reads (in real time, at most 10 s) until the session's output holds `text`.
  bool wait_output(const std::string& id, const std::string& text) {
    return ::quarn::testing::poll_until(
        [&] { return read(id)["output"].get<std::string>().find(text) != std::string::npos; }, 10s);
  }
  // Asks the registry (in real time, at most 10 s) until the session's process has ended; this
  // sees it also while reads are fenced.
  bool wait_ended(const std::string& id) {
    return ::quarn::testing::poll_until(
        [&] {
          for (const auto& view : registry->snapshot()) {
            if (view.id == id && view.finished) return true;
          }
          return false;
        },
        10s);
  }
  // Reads (in real time) until the session has finished.
  Record wait_finished(const std::string& id, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = read(id);
      if (!r.value("running", true) || std::chrono::steady_clock::now() > deadline) return r;
      std::this_thread::sleep_for(20ms);
    }
  }

  ScratchDir root;
  std::shared_ptr<SessionRegistry> registry;
};

class RealTimeSessions : public Sessions {
 public:
  RealTimeSessions()
      : Sessions(system_clock(), system_sleeper(), std::make_shared<ThreadTaskRunner>()) {}
  ~RealTimeSessions() { registry->terminate_all_background(); }
};

// Moves virtual time on in 100 ms steps, giving the real threads a moment after each, until
// `done` holds or `limit` of virtual time has passed.
template <typename Pred>
bool advance_until(SteppedTime& time, Pred done, std::chrono::milliseconds limit) {
  for (auto passed = 0ms; passed < limit; passed += 100ms) {
    if (done()) return true;
    time.advance(100ms);
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(OutputStream, KeepsTheLastMebibyteFromACharacterBoundary) {
  OutputStream ascii;
  ascii.add(std::string(kOutputCapacity - 1, 'a'));
  ascii.add("\xE2\x82\xAC");
  EXPECT_EQ(ascii.total, kOutputCapacity + 2);
  EXPECT_EQ(ascii.dropped, 2u);
  EXPECT_EQ(ascii.buffer.size(), kOutputCapacity);

  OutputStream euros;  // three-byte characters: the front lands inside one and moves on
  std::string all;
  for (std::size_t i = 0; i < kOutputCapacity / 3 + 1; ++i) all += "\xE2\x82\xAC";
  for (std::size_t at = 0; at < all.size(); at += 8192) euros.add(all.substr(at, 8192));
  EXPECT_EQ(euros.total, all.size());
  EXPECT_EQ(euros.dropped + euros.buffer.size(), euros.total);
  EXPECT_EQ(euros.buffer.front(), 0xE2);
  EXPECT_EQ(euros.dropped % 3, 0u);
  EXPECT_EQ(euros.buffer.copy(0, 6), "\xE2\x82\xAC\xE2\x82\xAC");

  euros.suppress();
  euros.add("secret");
  EXPECT_EQ(euros.buffer.size(), 0u);
  EXPECT_EQ(euros.dropped, euros.total);
}

TEST(OutputStream, IncompleteTails) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"abc", 0},          {"a\xE2", 1},    {"a\xE2\x82", 2},    {"a\xE2\x82\xAC", 0},
      {"\xF0\x9F\x98", 3}, {"\xF0\x9F", 2}, {"\xC3", 1},         {"a\xE0\x80", 0},
      {"\xED\xA0", 0},     {"\xF4\x90", 0}, {"\x80\x80\x80", 0}, {"", 0},
  };
  for (const auto& [chunk, tail] : cases) EXPECT_EQ(incomplete_tail(chunk), tail) << chunk.size();
}

TEST(TerminalSessions, LongOutputWithPipesKeepsTheLastMebibyteAndPages) {
  RealTimeSessions s;
  auto id = s.start("head -c 3145728 /dev/zero | tr '\\0' a; exit 3");
  auto r = s.wait_finished(id);
  EXPECT_FALSE(r["running"].get<bool>());
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_TRUE(r["reset"].get<bool>());
  EXPECT_TRUE(r["truncated"].get<bool>());
  const std::uint64_t dropped = 3145728 - kOutputCapacity;
  EXPECT_EQ(r["omittedBytes"], dropped);
  EXPECT_EQ(r["cursor"], dropped + kMaxReadBytes);
  EXPECT_FALSE(r["tty"].get<bool>());

  std::string paged;
  std::uint64_t cursor = r["cursor"];
  paged += r["output"].get<std::string>();
  while (r["truncated"].get<bool>()) {
    r = s.read(id, cursor);
    EXPECT_FALSE(r["reset"].get<bool>());
    EXPECT_EQ(r["omittedBytes"], 0);
    paged += r["output"].get<std::string>();
    cursor = r["cursor"];
  }
  EXPECT_EQ(cursor, 3145728u);
  EXPECT_EQ(paged, std::string(kOutputCapacity, 'a'));

  // A cursor past the end restarts at the first held byte and omits nothing.
  r = s.read(id, 4000000);
  EXPECT_TRUE(r["reset"].get<bool>());
  EXPECT_EQ(r["omittedBytes"], 0);
  EXPECT_EQ(r["cursor"], dropped + kMaxReadBytes);
}

TEST(TerminalSessions, APseudoTerminalOf32By120) {
  RealTimeSessions s;
  auto id = s.start("stty size; test -t 0 && echo tty; echo \"$TERM\"", true);
  auto r = s.wait_finished(id);
  EXPECT_EQ(r["output"], "32 120\r\ntty\r\nxterm-256color\r\n");
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_TRUE(r["tty"].get<bool>());
}

TEST(TerminalSessions, CharacterBoundariesAndTheExactRecord) {
  RealTimeSessions s;
  // A chunk that ends inside a character is cut before it; the next read returns it.
  auto cut = s.start("head -c 65535 /dev/zero | tr '\\0' a; printf '\\342\\202\\254'");
  auto r = s.wait_finished(cut);
  EXPECT_EQ(r["cursor"], 65535);
  EXPECT_TRUE(r["truncated"].get<bool>());
  r = s.read(cut, 65535);
  EXPECT_EQ(r["output"], "\xE2\x82\xAC");

  // An ill-formed byte inside the output is kept and shown as U+FFFD; an unfinished final
  // character after the end is returned and shown as one U+FFFD.
  auto bad = s.start("printf 'a\\377b\\342\\202'");
  r = s.wait_finished(bad);
  r["durationMs"] = 0;
  EXPECT_EQ(json::write_compact(r).value(),
            "{\"cursor\":5,\"durationMs\":0,\"exitCode\":0,\"omittedBytes\":0,\"output\":"
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\",\"outputSuppressedForPrivacy\":false,\"processId\":\"" +
                bad + "\",\"reset\":false,\"running\":false,\"sessionId\":\"" + bad +
                "\",\"stopReason\":null,\"truncated\":false,\"tty\":false}");
}

TEST(TerminalSessions, ABackgroundJobIgnoringTermKeepsTheSessionRunningUntilKilled) {
  RealTimeSessions s;
  // The job survives TERM (its handler only reports it; the note of its killed sleep is
  // silenced) and marks itself ready once the handler is in place; the shell exits only then,
  // so TERM can never reach the job before its handler.
  auto id = s.start(
      "(exec 2>/dev/null; trap 'echo survived' TERM; : >ready; while :; do sleep 1; done) & "
      "while [ ! -e ready ]; do sleep 0.01; done; echo started");
  Record r = s.wait_finished(id, 60s);
  EXPECT_FALSE(r["running"].get<bool>());
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_TRUE(r["stopReason"].is_null());
  // The job was still there, writing into the session, after the shell had gone and TERM had
  // come; the session ended only when the job was killed.
  EXPECT_EQ(r["output"], "started\nsurvived\n");
}

TEST(TerminalSessions, TimeLimitAndAccessChangeInVirtualTime) {
  SteppedTime time;
  Sessions s(time, time, time.tasks());
  auto timed = s.start("exec sleep 60", false, 1000ms);
  std::atomic<bool> changed{false};
  SessionGuard guard;
  guard.access_check = [&] { return changed.load(); };
  auto watched = s.start("exec sleep 60", false, 1000ms, std::move(guard));
  changed = true;  // both the access change and (soon) the time limit hold: the change wins
  time.advance(1100ms);
  EXPECT_TRUE(advance_until(
      time,
      [&] {
        return !s.read(timed)["running"].get<bool>() && !s.read(watched)["running"].get<bool>();
      },
      5000ms));
  EXPECT_EQ(s.read(timed)["stopReason"], "timeout");
  EXPECT_EQ(s.read(watched)["stopReason"], "local_access_changed");
}

TEST(TerminalSessions, ReauthorisationEveryTenSeconds) {
  FakeService service;
  const std::string path(kAuthorizePath);
  auto guard = [&] {
    SessionGuard g;
    g.reauthorization =
        Reauthorization{HttpClient(), service.origin(), SecretBytes::from("dev-token")};
    return g;
  };
  SteppedTime time;
  Sessions s(time, time, time.tasks());

  // A session that ends within 10 s never asks.
  service.on("POST", path, Reply::json(200, R"({"authorized":true})"));
  auto quick = s.start("true", false, 900s, guard());
  EXPECT_TRUE(advance_until(
      time, [&] { return !s.read(quick)["running"].get<bool>(); }, 5000ms));
  time.advance(15s);
  EXPECT_TRUE(service.requests("POST", path).empty());

  // Authorised: the session goes on; the request carries the agent and the root.
  auto kept = s.start("exec sleep 60", false, 900s, guard());
  time.advance(10s);
  auto asked = service.requests("POST", path);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, "{\"agent_id\":\"" + kOwner.agent_id + "\",\"root\":\"" +
                               s.root.path().string() + "\"}");
  EXPECT_EQ(asked[0].header("authorization"), "Bearer dev-token");
  EXPECT_TRUE(s.read(kept)["running"].get<bool>());

  const std::pair<const char*, Reply> refusals[] = {
      {"false", Reply::json(200, R"({"authorized":false})")},
      {"401", Reply::json(401, R"({"authorized":true})")},
      {"text", Reply::json(200, R"({"authorized":"yes"})")},
      {"late",
       [] {
         Reply late = Reply::json(200, R"({"authorized":true})");
         late.delay = 6s;
         return late;
       }()},
  };
  for (const auto& [name, reply] : refusals) {
    SCOPED_TRACE(name);
    service.on("POST", path, reply);
    auto id = s.start("exec sleep 60", false, 900s, guard());
    time.advance(9900ms);
    EXPECT_TRUE(s.read(id)["running"].get<bool>());
    EXPECT_TRUE(advance_until(
        time, [&] { return !s.read(id)["running"].get<bool>(); }, 3000ms));
    EXPECT_EQ(s.read(id)["stopReason"], "authority_revoked_or_unavailable");
  }
}

TEST(TerminalSessions, LimitEvictionPruningAndOwnership) {
  SteppedTime time;
  Sessions s(time, time, time.tasks());
  // 31 sessions that time out after 2 s, and one that ends by itself.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i + 1 < kMaxSessions; ++i) {
    ids.push_back(s.start("exec sleep 60", false, 2000ms));
  }
  auto quick = s.start("true");
  EXPECT_TRUE(s.read(ids[0])["running"].get<bool>());
  EXPECT_TRUE(advance_until(
      time, [&] { return !s.read(quick)["running"].get<bool>(); }, 1000ms));

  // The finished one is evicted to make room.
  auto next = s.start("true");
  EXPECT_EQ(s.registry->read(quick, kOwner, s.root.path().string(), 0).error(),
            "Terminal session is unknown or expired");
  // With 32 running (none finishes while virtual time stands still), the next is refused.
  auto refused =
      s.registry->start(shell("true", s.root.path()), {}, kOwner, s.root.path(), 900s, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many terminal sessions; stop an existing session first");

  // Another agent or another root is refused.
  SessionOwner other = kOwner;
  other.agent_id = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(s.registry->read(next, other, s.root.path().string(), 0).error(),
            "Terminal session belongs to another owner or root");
  EXPECT_EQ(s.registry->read(next, kOwner, "/tmp", 0).error(),
            "Terminal session belongs to another owner or root");

  // Sessions that ended 900 s ago are pruned by the next start.
  EXPECT_TRUE(advance_until(
      time,
      [&] {
        for (const auto& view : s.registry->snapshot()) {
          if (!view.finished) return false;
        }
        return true;
      },
      5000ms));
  EXPECT_EQ(s.read(ids[3])["stopReason"], "timeout");
  time.advance(900s);
  s.start("true");
  EXPECT_EQ(s.registry->read(next, kOwner, s.root.path().string(), 0).error(),
            "Terminal session is unknown or expired");
  EXPECT_EQ(s.registry->snapshot().size(), 1u);
}

TEST(TerminalSessions, PrivateInputFence) {
  RealTimeSessions s;
  auto old = s.start("echo before; read line; echo after $line");
  ASSERT_TRUE(s.wait_output(old, "before\n"));
  auto session = s.registry->resolve(old, kOwner, s.root.path().string());
  ASSERT_TRUE(session);
  auto doomed = s.start("exec sleep 60");
  ASSERT_TRUE(s.registry->prepare_private_input());

  const std::string fence(kFencedForPrivateInput);
  EXPECT_EQ(s.registry->read(old, kOwner, s.root.path().string(), 0).error(), fence);
  EXPECT_EQ(s.registry->start(shell("true", s.root.path()), {}, kOwner, s.root.path(), 900s, false)
                .error(),
            fence);
  EXPECT_EQ(s.registry->stop(doomed, kOwner, s.root.path().string()).error(), fence);
  ASSERT_TRUE(s.registry->write_input(**session, "secret\n", false));
  ASSERT_TRUE(s.wait_ended(old)) << "the line was read and answered while fenced";

  s.registry->clear_private_mode();
  auto r = s.wait_finished(old);
  EXPECT_TRUE(r["outputSuppressedForPrivacy"].get<bool>());
  EXPECT_EQ(r["output"], "");
  EXPECT_GT(r["cursor"].get<std::uint64_t>(), 7u);  // counted, not kept
  EXPECT_EQ(s.read(doomed)["stopReason"], "stopped");
  EXPECT_FALSE(s.read(doomed)["running"].get<bool>());

  auto fresh = s.start("echo visible");
  r = s.wait_finished(fresh);
  EXPECT_FALSE(r["outputSuppressedForPrivacy"].get<bool>());
  EXPECT_EQ(r["output"], "visible\n");
}

TEST(TerminalSessions, TerminatingAllStopsResistingSessionsTogetherAndRemovesScratch) {
  RealTimeSessions s;
  std::vector<std::string> ids;
  std::vector<std::filesystem::path> scratches;
  for (int i = 0; i < 3; ++i) {
    auto scratch = s.root.path() / ("scratch-" + std::to_string(i));
    std::filesystem::create_directory(scratch);
    scratches.push_back(scratch);
    SessionGuard guard;
    guard.scratch.emplace(scratch);
    ids.push_back(
        s.start("trap '' TERM; echo armed; while :; do sleep 1; done", false, 900s,
                std::move(guard)));
  }
  for (const auto& id : ids) ASSERT_TRUE(s.wait_output(id, "armed\n"));
  auto started = std::chrono::steady_clock::now();
  s.registry->terminate_all_background();
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 2000ms);
  EXPECT_LT(elapsed, 5000ms);  // together, not one after another
  for (const auto& id : ids) {
    auto r = s.wait_finished(id);
    EXPECT_FALSE(r["running"].get<bool>());
    EXPECT_EQ(r["stopReason"], "local_access_changed");
  }
  for (const auto& scratch : scratches) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::filesystem::exists(scratch) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(scratch));
  }
}

}  // namespace terminal_sessions_test
}  // namespace quarn::terminal
