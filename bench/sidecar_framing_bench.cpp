// Framing of one 64 KiB sidecar output line delivered in one chunk against the same line
// delivered a byte at a time, plain and behind a UTF-8 byte-order mark. The framing keeps its
// place between chunks, so the byte-at-a-time run costs a constant factor of the one-chunk run,
// not the square of the line's length. The same holds for 64 KiB lines that are not JSON though
// their quotes and brackets balance, or that start as a scalar that is not JSON, followed by
// blanks up to their line feed: each is parsed a bounded number of times.
#include <benchmark/benchmark.h>

#include <string>

#include "supervisor/sidecar/sidecar_framing.h"

namespace {

std::string line_of(std::size_t bytes) {
  std::string line = "{\"type\":\"probe_ok\",\"pad\":[";
  while (line.size() + 16 < bytes) line += "{\"k\":\"v\\\"}\"},";
  line += "0]";
  line.append(bytes - 2 - line.size(), ' ');
  return line + "}\n";
}

void OneChunk(benchmark::State& state) {
  const std::string line = line_of(65'536);
  for (auto _ : state) {
    quarn::supervisor::SidecarLineBuffer buffer;
    auto out = buffer.push(line);
    if (out.values.size() != 1) state.SkipWithError("no value");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(OneChunk)->Unit(benchmark::kMicrosecond);

void ByteAtATime(benchmark::State& state) {
  // With the mark the line is as long as the buffer holds too.
  const std::string line = state.range(0) ? "\xEF\xBB\xBF" + line_of(65'536 - 3) : line_of(65'536);
  for (auto _ : state) {
    quarn::supervisor::SidecarLineBuffer buffer;
    std::size_t values = 0;
    for (char c : line) values += buffer.push(std::string_view(&c, 1)).values.size();
    if (values != 1) state.SkipWithError("no value");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(ByteAtATime)->ArgName("mark")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 0: a string with a bad escape, 1: an array with a trailing comma, 2: a scalar that is not JSON.
std::string not_json_line(std::int64_t shape) {
  std::string line;
  if (shape == 0) line = "\"" + std::string(32'000, 'a') + "\\q\"";
  if (shape == 1) {
    line = "[";
    while (line.size() < 32'000) line += "1,";
    line += "]";
  }
  if (shape == 2) line = "x" + std::string(32'000, 'a');
  line.append(65'535 - line.size(), ' ');
  return line + "\n";
}

void NotJsonByteAtATime(benchmark::State& state) {
  const std::string line = not_json_line(state.range(0));
  std::size_t parses = 0;
  for (auto _ : state) {
    quarn::supervisor::SidecarLineBuffer buffer;
    bool rejected = false;
    for (char c : line) rejected = buffer.push(std::string_view(&c, 1)).rejected || rejected;
    if (!rejected) state.SkipWithError("the line was not refused");
    parses = buffer.parses();
  }
  state.counters["parses"] = static_cast<double>(parses);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(NotJsonByteAtATime)
    ->ArgName("shape")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
