// Throughput of the track timeline: two sources delivering 10 ms buffers, the system source's
// buffers arriving up to 30 ms late, each push followed by a drain as the capture worker does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "recording/capture/recording_capture_timeline.h"

namespace {

using quarn::recording::CaptureEvent;
using quarn::recording::CaptureTime;
using quarn::recording::TimelineAssembler;
using quarn::recording::TrackKind;

constexpr std::uint64_t kCaptureSeconds = 60;

std::vector<CaptureEvent> make_events(std::uint32_t rate, std::uint16_t channels) {
  const std::uint64_t frames = rate / 100;  // 10 ms
  const std::uint64_t buffers = kCaptureSeconds * 100;
  std::vector<float> tone(frames * channels);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
  }
  auto event = [&](TrackKind source, std::uint64_t b) {
    return CaptureEvent{
        CaptureEvent::Audio{tone, CaptureTime::from_millis(b * 10), rate, channels, source}};
  };
  std::vector<CaptureEvent> events;
  std::uint32_t lcg = 12345;
  std::uint64_t system_next = 0;
  for (std::uint64_t b = 0; b < buffers; ++b) {
    events.push_back(event(TrackKind::Mic, b));
    lcg = lcg * 1664525u + 1013904223u;
    const std::uint64_t lag = (lcg >> 24) % 4;  // 0 to 3 buffers behind
    while (system_next + lag <= b) events.push_back(event(TrackKind::System, system_next++));
  }
  while (system_next < buffers) events.push_back(event(TrackKind::System, system_next++));
  return events;
}

void BM_TimelineThroughput(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  const std::vector<CaptureEvent> source = make_events(rate, channels);
  std::uint64_t output = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CaptureEvent> events = source;  // the sources hand over fresh buffers
    state.ResumeTiming();
    TimelineAssembler timeline;
    for (CaptureEvent& e : events) {
      if (!timeline.push(std::move(e))) state.SkipWithError("push failed");
      auto ready = timeline.drain_ready();
      if (!ready) state.SkipWithError("drain failed");
      output += ready->mic.size();
    }
    auto rest = timeline.finish();
    if (!rest) state.SkipWithError("finish failed");
    output += rest->mic.size();
    benchmark::DoNotOptimize(output);
  }
  const double iterations = static_cast<double>(state.iterations());
  // Input samples of both sources, all channels.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                          static_cast<std::int64_t>(kCaptureSeconds * rate * channels));
  state.counters["x_realtime"] =
      benchmark::Counter(iterations * kCaptureSeconds, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TimelineThroughput)
    ->Args({48'000, 2})
    ->Args({44'100, 2})
    ->Args({16'000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
