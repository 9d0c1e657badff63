// A page capture as it reaches the desktop: one terminal line holding a 4 MiB base64 PNG,
// framed from 64 KiB chunks of sidecar output, then checked and decoded by `capture_output`.
// Beside it, coreutils `base64 -d` decoding the same base64 text, as a yardstick of the decode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "attempts/browser/browser_attempt_executor.h"
#include "common/ids.h"

namespace {

using quarn::json::Value;

std::string png_text() {
  std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  for (std::uint32_t v : {1280u, 8192u}) {
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  png.resize(quarn::browser_attempts::kMaxCaptureBytes, '\x5a');
  return quarn::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
}

std::string terminal_line(const std::string& base64) {
  return R"({"type":"local_attempt_terminal","worker_instance_id":"w","evidence":{"status":"succeeded","result":{"png":")" +
         base64 + R"(","width":1280,"height":8192,"title":"t"}}})" + "\n";
}

void FrameAndCapture(benchmark::State& state) {
  const std::string line = terminal_line(png_text());
  for (auto _ : state) {
    quarn::browser_attempts::BrowserSidecar sidecar({}, nullptr);
    std::optional<Value> terminal;
    for (std::size_t at = 0; at < line.size(); at += 65'536) {
      auto values = sidecar.output().take_lines(std::string_view(line).substr(at, 65'536));
      if (values && !values->empty()) terminal = std::move(values->front());
    }
    if (!terminal) {
      state.SkipWithError("no line");
      break;
    }
    const Value& result = (*terminal)["evidence"]["result"];
    auto output = quarn::browser_attempts::capture_output(&result);
    if (!output) state.SkipWithError("capture refused");
    benchmark::DoNotOptimize(output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(FrameAndCapture)->Unit(benchmark::kMillisecond);

void CoreutilsBase64Decode(benchmark::State& state) {
  const std::string path = "/tmp/quarn-browser-capture-bench.b64";
  const std::string text = png_text();
  std::ofstream(path) << text;
  const std::string command = "/usr/bin/base64 -d " + path + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("base64 failed");
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(CoreutilsBase64Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
