#include "supervisor/sidecar/sidecar_framing.h"

#include <gtest/gtest.h>

#include "supervisor/sidecar/sidecar_process.h"

namespace quarn::supervisor {
namespace {

std::vector<std::string> texts(const std::vector<json::Value>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) out.push_back(value.dump());
  return out;
}

struct Step {
  std::string chunk;
  std::vector<std::string> values;
  bool rejected = false;
};

struct FramingCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(SidecarLineBuffer, FramesChunksIntoValues) {
  const std::string big(65'537, 'x');
  const std::vector<FramingCase> cases = {
      {"line over several chunks",
       {{"{\"type\":", {}}, {"\"probe_ok\"", {}}, {"}\n", {"{\"type\":\"probe_ok\"}"}}}},
      {"complete last line without line feed", {{"{\"a\":1}", {"{\"a\":1}"}}}},
      {"incomplete last line waits", {{"{\"a\":[1,", {}}, {"2]}", {"{\"a\":[1,2]}"}}}},
      {"brackets inside strings do not close",
       {{"{\"a\":\"}]\\\"\"", {}}, {"}", {"{\"a\":\"}]\\\"\"}"}}}},
      {"several lines and an empty one", {{"1\n\n{\"b\":2}\n[3]", {"1", "{\"b\":2}", "[3]"}}}},
      {"65,537 bytes in one chunk", {{big, {}, true}, {"{}\n", {"{}"}}}},
      {"a chunk that fits after a partial line",
       {{"{\"a\":\"" + std::string(60'000, 'y'), {}},
        {std::string(5'000, 'y') + "\"}\n", {"{\"a\":\"" + std::string(65'000, 'y') + "\"}"}}}},
      {"overflow after a partial line",
       {{"{\"a\":\"" + std::string(60'000, 'y'), {}},
        {std::string(6'000, 'y'), {}, true},
        {"7\n", {"7"}}}},
      {"good line then bad line keeps the rest",
       {{"{\"a\":1}\nnot json\n{\"b\":", {}, true}, {"2}\n", {"{\"b\":2}"}}}},
      {"white space around a value", {{"  {\"a\":1} \r\n", {"{\"a\":1}"}}}},
      {"repeated key is not one value", {{"{\"a\":1,\"a\":2}\n", {}, true}}},
      {"only blanks is not a value", {{"   \n", {}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarLineBuffer buffer;
    for (const Step& step : c.steps) {
      FramedOutput out = buffer.push(step.chunk);
      EXPECT_EQ(texts(out.values), step.values);
      EXPECT_EQ(out.rejected, step.rejected);
    }
  }
}

TEST(SidecarLineBuffer, ByteAtATimeGivesTheSameValues) {
  const std::string text = "{\"type\":\"probe_ok\",\"n\":[1,{\"x\":\"a\\\"b\"}]}\n7\n{\"t\":true}";
  SidecarLineBuffer buffer;
  std::vector<std::string> seen;
  for (char c : text) {
    FramedOutput out = buffer.push(std::string_view(&c, 1));
    EXPECT_FALSE(out.rejected);
    for (auto& value : texts(out.values)) seen.push_back(value);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"type\":\"probe_ok\",\"n\":[1,{\"x\":\"a\\\"b\"}]}",
                                            "7", "{\"t\":true}"}));
}

TEST(SidecarLineBuffer, LinesBehindAByteOrderMarkAreFramedInAnyChunking) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string text = mark + "{\"type\":\"probe_ok\",\"s\":\"\\u00e9\"}\n" + mark + "[1,2]";
  for (std::size_t size : {1u, 2u, 4u, 64u}) {
    SCOPED_TRACE(size);
    SidecarLineBuffer buffer;
    std::vector<std::string> seen;
    for (std::size_t at = 0; at < text.size(); at += size) {
      FramedOutput out = buffer.push(std::string_view(text).substr(at, size));
      EXPECT_FALSE(out.rejected);
      for (auto& value : texts(out.values)) seen.push_back(value);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"probe_ok","s":"é"})", "[1,2]"}));
    EXPECT_EQ(buffer.buffered(), 0u);
  }
  // Half a mark is not one: the line is refused at its end.
  SidecarLineBuffer buffer;
  EXPECT_TRUE(buffer.push("\xEF\xBB{}").values.empty());
  EXPECT_TRUE(buffer.push("\n").rejected);
}

// Lines whose quotes and brackets balance but which are not JSON, or scalars that are not,
// arriving a byte at a time and followed by blanks that do too: each is handed to the reader a
// bounded number of times, not once per byte.
TEST(SidecarLineBuffer, ALineThatIsNotJsonIsNotParsedAgainForEveryByte) {
  const auto padded = [](std::string line) {
    line.append(kSidecarLineBufferBytes - 1 - line.size(), ' ');
    return line + "\n";
  };
  std::string array = "[";
  while (array.size() < 32'000) array += "1,";
  array += "]";
  const struct {
    const char* name;
    std::string head;  // pushed whole
    std::string line;  // pushed a byte at a time after the head
    std::size_t parses;
  } cases[] = {
      {"string with a bad escape", "", padded("\"" + std::string(32'000, 'a') + "\\q\""), 2},
      {"array with a trailing comma", "", padded(array), 2},
      {"scalar that is no JSON", "", padded("x" + std::string(32'000, 'a')), 1},
      {"number that outgrows a double", "1e999", padded(std::string(32'000, '9')), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarLineBuffer buffer;
    bool rejected = buffer.push(c.head).rejected;
    std::size_t values = 0;
    for (char byte : c.line) {
      FramedOutput out = buffer.push(std::string_view(&byte, 1));
      rejected = rejected || out.rejected;
      values += out.values.size();
    }
    EXPECT_EQ(values, 0u);
    EXPECT_TRUE(rejected) << "the line is refused at its line feed";
    EXPECT_EQ(buffer.parses(), c.parses);
    EXPECT_EQ(buffer.buffered(), 0u);
  }
}

// The scanner lets through every value that parses, whatever the chunking.
TEST(SidecarLineBuffer, ScalarsAndValuesThatFailedOnceStillFrame) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> values;
  } cases[] = {
      {"numbers over chunks", {"-", "1", "2.5e", "+", "3"}, {"-1", "2500.0"}},
      {"number in one chunk then a line feed", {"-12.5e+3\n"}, {"-12500.0"}},
      {"literals", {"t", "ru", "e", "nul", "l"}, {"true", "null"}},
      {"number behind a mark", {"\xEF\xBB\xBF", "0", "\n"}, {"0"}},
      {"a failed value ends the line, the next one frames", {"[1,]", "  ", "\n{}", "\n"}, {"{}"}},
      {"an overflowing number mended by its exponent",
       {"1" + std::string(400, '0'), "0", "e-", "2000"},
       {"0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarLineBuffer buffer;
    std::vector<std::string> seen;
    for (const auto& chunk : c.chunks) {
      for (auto& value : texts(buffer.push(chunk).values)) seen.push_back(value);
    }
    EXPECT_EQ(seen, c.values);
  }
}

TEST(SidecarForwarder, TurnsChildEventsIntoLifecycleEvents) {
  using Kind = SidecarLifecycleEvent::Kind;
  SidecarEventChannel channel;
  SidecarLineBuffer buffer;
  TerminationReceipt receipt;
  auto child_event = [](ChildEvent::Kind kind, std::string bytes = {}) {
    return ChildEvent{kind, std::move(bytes), {}};
  };
  EXPECT_TRUE(forward_sidecar_command_event(child_event(ChildEvent::Kind::kStdout, "{\"a\":"),
                                            buffer, channel, receipt));
  EXPECT_TRUE(forward_sidecar_command_event(child_event(ChildEvent::Kind::kStdout, "1}\n"), buffer,
                                            channel, receipt));
  EXPECT_TRUE(forward_sidecar_command_event(child_event(ChildEvent::Kind::kStderr, "secret"),
                                            buffer, channel, receipt));
  EXPECT_TRUE(forward_sidecar_command_event(child_event(ChildEvent::Kind::kError, "x"), buffer,
                                            channel, receipt));
  EXPECT_TRUE(forward_sidecar_command_event(child_event(ChildEvent::Kind::kStdout, "nope\n"),
                                            buffer, channel, receipt));
  EXPECT_FALSE(receipt.wait(std::chrono::nanoseconds::zero()));
  EXPECT_FALSE(forward_sidecar_command_event(child_event(ChildEvent::Kind::kTerminated), buffer,
                                             channel, receipt));
  EXPECT_TRUE(receipt.wait(std::chrono::nanoseconds::zero()));
  channel.close_sender();

  std::vector<Kind> kinds;
  while (auto event = channel.receive()) {
    kinds.push_back(event->kind);
    if (event->kind == Kind::Values) {
      EXPECT_EQ(texts(event->values), std::vector<std::string>{"{\"a\":1}"});
    }
  }
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Values, Kind::Stderr, Kind::ProcessStatusUnknown,
                                      Kind::OutputRejected, Kind::Terminated}));

  // Once the event thread is gone, forwarding stops.
  SidecarEventChannel gone;
  gone.close_receiver();
  EXPECT_FALSE(forward_sidecar_command_event(child_event(ChildEvent::Kind::kStderr, "x"), buffer,
                                             gone, receipt));
}

}  // namespace
}  // namespace quarn::supervisor
