#include "attempts/browser/browser_sessions.h"

#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace quarn::browser_attempts {
namespace {

using json::Value;
using namespace std::chrono_literals;
using testing::FakeBridgeDir;
using testing::VirtualEventWait;

supervisor::BrowserProviderRegistration registration_in(const std::string& root) {
  return {"7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01", "/usr/bin/chromium", std::string(64, 'e'), root};
}

TEST(BrowserFraming, BoundsAndSplitsLines) {
  BrowserSidecar sidecar({}, nullptr);
  JsonLines& lines = sidecar.output();
  // A line split over two chunks completes with the chunk holding its line feed.
  EXPECT_EQ(lines.take_lines(R"({"a":)")->size(), 0u);
  auto done = lines.take_lines("1}\n\n");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::vector<Value>{Value::parse(R"({"a":1})")});
  EXPECT_EQ(lines.pending(), 0u);

  // Pending and chunk together may reach the bound exactly; one byte more appends nothing.
  const std::string half(kMaxPendingOutput / 2, ' ');
  EXPECT_TRUE(lines.take_lines(half));
  EXPECT_EQ(lines.take_lines(half + " ").error(), "Browser sidecar output is too large");
  EXPECT_EQ(lines.pending(), half.size());
  EXPECT_TRUE(lines.take_lines(half));
  EXPECT_EQ(lines.pending(), kMaxPendingOutput);
  // A carriage return before the line feed is white space; a value then more is not one value.
  BrowserSidecar other({}, nullptr);
  EXPECT_EQ(other.output().take_lines("{\"b\":2}\r\n")->size(), 1u);
  EXPECT_EQ(other.output().take_lines("{\"c\":3}\n{} x\n").error(),
            "Browser sidecar output is invalid");
  EXPECT_EQ(other.output().pending(), 0u) << "the bad line is consumed";
}

TEST(BrowserFraming, TerminalValueAllowsOneLinePerChunk) {
  auto none = take_terminal_value({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto one = take_terminal_value({Value(1)});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, Value(1));
  EXPECT_EQ(take_terminal_value({Value(1), Value(2)}).error(),
            "Browser sidecar emitted multiple terminal events");
}

TEST(BrowserLines, WrittenAsTheProtocolSpeaksThem) {
  EXPECT_EQ(json::write_sorted(human_control_line("list", "i-1", "")).value(),
            R"({"command":"list","id":"i-1","type":"browser_human","value":""})");
  EXPECT_EQ(json::write_compact(attempt_control_line("commit", "a", "n")).value(),
            R"({"type":"commit","attempt_id":"a","native_operation_id":"n"})");
}

class BrowserSessionsTest : public ::testing::Test {
 protected:
  FakeBridgeDir bridge;
  quarn::testing::VirtualTime time;
  VirtualEventWait wait{time, 5000ms};
  BrowserSessions sessions;
  std::string root = bridge.scratch.dir("profiles");

  TakenSidecar take(std::string_view worker = "worker-1") {
    auto taken = sessions.take_sidecar(bridge.program(), registration_in(root), worker);
    EXPECT_TRUE(taken) << taken.error();
    return taken ? std::move(*taken) : TakenSidecar{};
  }
  SteadyTime in(std::chrono::seconds d) { return time.steady_now() + d; }
};

TEST_F(BrowserSessionsTest, ReusesTheSidecarOfTheSameIdentityOnly) {
  bridge.scenario("");
  TakenSidecar first = take();
  const pid_t pid = first.sidecar->pid();
  sessions.retain_sidecar(root, first.generation, std::move(first.sidecar));
  EXPECT_EQ(sessions.idle_count(), 1u);

  TakenSidecar again = take();
  EXPECT_EQ(again.sidecar->pid(), pid);
  EXPECT_EQ(sessions.idle_count(), 0u) << "a lent sidecar is not in the map";
  EXPECT_FALSE(sessions.take_idle(root)) << "busy with an attempt";
  sessions.retain_sidecar(root, again.generation, std::move(again.sidecar));

  TakenSidecar other = take("worker-2");
  EXPECT_NE(other.sidecar->pid(), pid);
  EXPECT_TRUE(FakeBridgeDir::gone(pid)) << "the sidecar of the other identity was killed";

  // Stopping every session while one is lent: putting it back kills it.
  const pid_t lent = other.sidecar->pid();
  sessions.stop_all_sessions();
  sessions.retain_sidecar(root, other.generation, std::move(other.sidecar));
  EXPECT_EQ(sessions.idle_count(), 0u);
  EXPECT_TRUE(FakeBridgeDir::gone(lent));
  EXPECT_EQ(sessions.take_sidecar(std::nullopt, registration_in(root), "w").error(),
            "Browser sidecar is unavailable");
  EXPECT_EQ(sessions.take_sidecar(bridge.scratch / "missing", registration_in(root), "w").error(),
            "Browser sidecar failed to start");
}

TEST_F(BrowserSessionsTest, StagedRead) {
  struct Case {
    std::string script;
    std::string expected;  // the attempt id read, or the error
  };
  const std::vector<Case> cases = {
      {R"(out {"type":"other"}\n{"type":"local_attempt_staged","attempt_id":"a1","native_operation_id":"n1"}\n{"type":"lost"}\n)",
       "a1"},
      {R"(out {"type":"local_attempt_staged","attempt_id":"a1"}\n)",
       "Browser staging response is invalid"},
      {"err oops", "Browser sidecar failed before ACK"},
      {"exit 0", "Browser sidecar failed before ACK"},
      {"out not json\\n", "Browser sidecar output is invalid"},
      {"sleep 1", "timed out"},
  };
  for (const Case& c : cases) {
    bridge.scenario(c.script + "\n");
    TakenSidecar taken = take(c.script);
    wait.set_patience(c.expected == "timed out" ? 100ms : 5000ms);
    auto staged = read_staged_event(*taken.sidecar, wait, in(15s));
    std::string got = !staged ? staged.error() : *staged ? (*staged)->attempt_id : "timed out";
    EXPECT_EQ(got, c.expected) << c.script;
  }
}

TEST_F(BrowserSessionsTest, HumanResultRead) {
  struct Case {
    std::string script;
    std::string expected;  // the result written compactly, or the error
  };
  const std::vector<Case> cases = {
      {R"(out {"type":"browser_human_result","id":"{id}","result":{"state":"idle"}}\n)",
       R"({"state":"idle"})"},
      {R"(out {"type":"browser_human_result","id":"{id}"}\n)", "Private browser result missing"},
      {R"(out {"type":"browser_human_result","id":"other","result":1}\n)",
       "Private browser control response invalid"},
      {R"(out {"type":"browser_human_result","id":"{id}","result":1}\n{"type":"browser_human_result","id":"{id}","result":2}\n)",
       "Private browser control response invalid"},
      {"err x", "Private browser interrupted"},
      {"exit 3", "Private browser interrupted"},
  };
  for (const Case& c : cases) {
    bridge.scenario("wait_line\n" + c.script + "\n");
    TakenSidecar taken = take(c.script);
    auto child = taken.sidecar->child();
    ASSERT_TRUE(child);
    ASSERT_TRUE(write_json(**child, human_control_line("status", "id-1", ""), LineOrder::Sorted));
    auto result = read_human_result(*taken.sidecar, wait, in(45s), "id-1");
    std::string got = !result   ? result.error()
                      : *result ? json::write_compact(**result).value()
                                : "timed out";
    EXPECT_EQ(got, c.expected) << c.script;
  }
}

}  // namespace
}  // namespace quarn::browser_attempts
