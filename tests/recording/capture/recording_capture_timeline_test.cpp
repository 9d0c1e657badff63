#include "recording/capture/recording_capture_timeline.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace quarn::recording {
namespace recording_capture_timeline_test {

constexpr TrackKind Mic = TrackKind::Mic;
constexpr TrackKind System = TrackKind::System;

CaptureTime ms(std::uint64_t v) { return CaptureTime::from_millis(v); }
CaptureTime us(std::uint64_t v) { return CaptureTime::from_nanos(v * 1000); }
// The capture time of output position p.
CaptureTime at_pos(std::uint64_t p) { return CaptureTime::from_nanos(p * 62'500); }

CaptureEvent audio(TrackKind source, CaptureTime ts, std::uint32_t rate, std::uint16_t channels,
                   std::vector<float> samples) {
  return {CaptureEvent::Audio{std::move(samples), ts, rate, channels, source}};
}
CaptureEvent mono16k(TrackKind source, CaptureTime ts, std::vector<float> samples) {
  return audio(source, ts, 16'000, 1, std::move(samples));
}
CaptureEvent dropped(TrackKind source, CaptureTime ts, std::uint64_t frames, std::uint32_t rate) {
  return {CaptureEvent::Dropped{ts, frames, rate, source}};
}
CaptureEvent failed(TrackKind source, std::string message) {
  return {CaptureEvent::Failed{std::move(message), source}};
}

std::vector<float> same(std::size_t n, float v) { return std::vector<float>(n, v); }
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Float runs compared bit for bit (so -0.0 and +0.0 differ), reporting the first difference.
::testing::AssertionResult same_bits(const std::vector<float>& got,
                                     const std::vector<float>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << got[i] << " != " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// Scenario table: a script of pushes, drains and pause changes, then the end the capture worker
// would choose (finish, or finish_valid_prefix once something failed).

struct Drain {};
struct SetPauses {
  PauseMap map;
};
using Op = std::variant<CaptureEvent, Drain, SetPauses>;
enum class End { Finish, ValidPrefix };

struct TrackState {
  std::uint64_t end = 0, drained = 0, gap_run = 0, synthetic_total = 0;
  bool reached_limit = false;
};
TrackState state_of(const TrackTimeline& t) {
  return {t.end(), t.drained(), t.gap_run(), t.synthetic_total(), t.reached_limit()};
}

struct Outcome {
  std::vector<float> mic, system;  // every hand-out, concatenated
  std::vector<std::size_t> handouts;
  bool reached_limit = false;  // in any hand-out
  std::optional<CaptureError> error;
  std::size_t failed_op = 0;                 // ops.size() when finish failed
  TrackState mic_state, system_state;        // after the script (and its failure), before the end
  TrackState mic_finished, system_finished;  // after a successful finish
};

struct Scenario {
  std::string name;
  std::vector<Op> ops;
  End end = End::Finish;
  std::optional<std::string> error;  // expected message of the first failure
  std::function<void(const Outcome&)> check;
};

Outcome run(const Scenario& s) {
  TimelineAssembler timeline;
  Outcome o;
  auto collect = [&](const AlignedTracks& t) {
    EXPECT_EQ(t.mic.size(), t.system.size()) << "hand-out " << o.handouts.size();
    o.mic.insert(o.mic.end(), t.mic.begin(), t.mic.end());
    o.system.insert(o.system.end(), t.system.begin(), t.system.end());
    o.handouts.push_back(t.mic.size());
    o.reached_limit = o.reached_limit || t.reached_limit;
  };
  for (std::size_t i = 0; i < s.ops.size() && !o.error; ++i) {
    const Op& op = s.ops[i];
    std::expected<void, CaptureError> result;
    if (const auto* e = std::get_if<CaptureEvent>(&op)) {
      result = timeline.push(*e);
    } else if (std::holds_alternative<Drain>(op)) {
      auto drained = timeline.drain_ready();
      if (drained) {
        collect(*drained);
      } else {
        result = std::unexpected(drained.error());
      }
    } else {
      timeline.pauses() = std::get<SetPauses>(op).map;
    }
    if (!result) {
      o.error = result.error();
      o.failed_op = i;
    }
  }
  o.mic_state = state_of(timeline.mic());
  o.system_state = state_of(timeline.system());
  if (!o.error && s.end == End::Finish) {
    auto finished = timeline.finish();
    if (finished) {
      collect(*finished);
      o.mic_finished = state_of(timeline.mic());
      o.system_finished = state_of(timeline.system());
      return o;
    }
    o.error = finished.error();
    o.failed_op = s.ops.size();
  }
  collect(std::move(timeline).finish_valid_prefix());
  return o;
}

// Values that exercise bit-exactness: signed zeros, tiny values after huge ones, subnormals.
std::vector<float> awkward_values(std::size_t n) {
  const float specials[] = {-0.0f, 1.0f,   1e-20f, 0.0f,
                            1e30f, 3e-30f, -1.0f,  std::numeric_limits<float>::denorm_min(),
                            0.3f,  -0.7f,  -0.0f};
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = i < std::size(specials) ? specials[i]
                                   : static_cast<float>(std::sin(static_cast<double>(i) * 0.37));
  }
  return v;
}

// 48 kHz stereo frames whose mono mix and three-sample means are exact in binary.
std::vector<float> stereo_frames(std::size_t first, std::size_t n) {
  std::vector<float> v;
  for (std::size_t i = first; i < first + n; ++i) {
    v.push_back(static_cast<float>(i % 97) / 256.0f);
    v.push_back(static_cast<float>(i % 7) / 128.0f - 0.5f);
  }
  return v;
}
float stereo_mono(std::size_t i) {
  return (static_cast<float>(i % 97) / 256.0f + (static_cast<float>(i % 7) / 128.0f - 0.5f)) / 2;
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / 8192.0f;
  return v;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> s;

  {
    const auto values = awkward_values(320);
    s.push_back({"16 kHz mono passes through bit for bit across buffers",
                 {mono16k(Mic, ms(0), slice(values, 0, 160)),
                  mono16k(Mic, ms(10), slice(values, 160, 320)), mono16k(System, ms(0), values)},
                 End::Finish,
                 std::nullopt,
                 [values](const Outcome& o) {
                   EXPECT_TRUE(same_bits(o.mic, values));
                   EXPECT_TRUE(same_bits(o.system, values));
                 }});
  }
  {
    // 470 + 490 frames: neither buffer is a multiple of three, so only a window and phase that
    // run on across the boundary give the means of the continuous stream. The second buffer
    // starts at frame 470 = 9,791,666.7 ns, position 156.
    std::vector<float> want;
    for (std::size_t k = 0; k < 320; ++k) {
      const double sum =
          double{stereo_mono(3 * k)} + stereo_mono(3 * k + 1) + stereo_mono(3 * k + 2);
      want.push_back(static_cast<float>(sum / 3.0));
    }
    s.push_back(
        {"48 kHz stereo is mixed and averaged over three, continuing across buffers",
         {audio(Mic, ms(0), 48'000, 2, stereo_frames(0, 470)),
          audio(Mic, CaptureTime::from_nanos(9'791'667), 48'000, 2, stereo_frames(470, 490)),
          mono16k(System, ms(0), same(320, 0.25f))},
         End::Finish,
         std::nullopt,
         [want](const Outcome& o) {
           EXPECT_TRUE(same_bits(o.mic, want));
           EXPECT_EQ(o.mic_state.synthetic_total, 0u);
         }});
  }
  {
    // Window width 3; an output wherever the phase crosses 44,100. Each 441-frame buffer must
    // give exactly 160 samples, or the next buffer's position would leave a hole or overlap.
    auto input = [](std::size_t j) { return static_cast<float>(j % 50) / 64.0f; };
    std::vector<float> want;
    for (std::size_t j = 0; j < 3 * 441; ++j) {
      if ((j + 1) * 16'000 / 44'100 == j * 16'000 / 44'100) continue;
      const std::size_t first = j >= 2 ? j - 2 : 0;
      double sum = 0;
      for (std::size_t i = first; i <= j; ++i) sum += input(i);
      want.push_back(static_cast<float>(sum / static_cast<double>(j - first + 1)));
    }
    std::vector<Op> ops;
    for (std::size_t b = 0; b < 3; ++b) {
      std::vector<float> frames;
      for (std::size_t j = 441 * b; j < 441 * (b + 1); ++j) frames.push_back(input(j));
      ops.push_back(audio(Mic, ms(10 * b), 44'100, 1, frames));
    }
    ops.push_back(mono16k(System, ms(0), same(480, 0.0f)));
    s.push_back({"44.1 kHz buffers of 441 frames give 160 samples each", ops, End::Finish,
                 std::nullopt, [want](const Outcome& o) {
                   ASSERT_EQ(want.size(), 480u);
                   EXPECT_TRUE(same_bits(o.mic, want));
                   EXPECT_EQ(o.mic_state.synthetic_total, 0u);
                 }});
  }
  s.push_back({"a rate change starts a new window and phase",
               {audio(Mic, ms(0), 48'000, 1, {0.25f, 0.5f, 0.75f, 1.0f}),
                // At 32 kHz the first sample alone must not emit; the second emits (e + f) / 2.
                audio(Mic, at_pos(1), 32'000, 1, {0.125f, 0.375f, 2.0f}),
                mono16k(System, ms(0), same(2, 0.0f))},
               End::Finish,
               std::nullopt,
               [](const Outcome& o) {
                 EXPECT_TRUE(same_bits(o.mic, {0.5f, 0.25f}));
               }});
  s.push_back({"events within the window are placed in timestamp order",
               {mono16k(Mic, ms(100), same(1600, 1.0f)), mono16k(Mic, ms(0), same(1600, 2.0f)),
                mono16k(System, ms(0), same(6400, 0.5f)),
                mono16k(System, ms(400), {0.5f}),  // releases both microphone buffers
                Drain{}},
               End::Finish,
               std::nullopt,
               [](const Outcome& o) {
                 EXPECT_TRUE(same_bits(slice(o.mic, 0, 3200),
                                       concat({same(1600, 2.0f), same(1600, 1.0f)})));
                 EXPECT_EQ(o.mic_state.end, 3200u);
                 EXPECT_EQ(o.mic_state.synthetic_total, 0u);  // no gap was filled first
               }});
  {
    std::vector<Op> ops{mono16k(Mic, ms(0), same(1600, 1.0f))};
    for (std::uint64_t k = 0; k < 6; ++k)
      ops.push_back(mono16k(System, ms(100 * k), same(1600, 0.5f)));
    ops.push_back(Drain{});  // newest 500 ms: positions before 4000 are handed out
    ops.push_back(mono16k(Mic, ms(200), same(1600, 5.0f)));  // 3200..4799 straddles 4000
    ops.push_back(mono16k(Mic, ms(0), same(100, 9.0f)));     // entirely handed out already
    s.push_back({"late buffers keep only what lies after the handed-out point", ops, End::Finish,
                 std::nullopt, [](const Outcome& o) {
                   EXPECT_EQ(o.handouts.front(), 4000u);
                   EXPECT_TRUE(same_bits(o.mic, concat({same(1600, 1.0f), same(2400, 0.0f),
                                                        same(800, 5.0f), same(4800, 0.0f)})));
                   EXPECT_TRUE(same_bits(o.system, same(9600, 0.5f)));
                 }});
  }
  s.push_back({"the first placement wins, also over the zeros of a gap",
               {mono16k(Mic, ms(0), same(320, 1.0f)), mono16k(Mic, ms(10), same(320, 2.0f)),
                mono16k(Mic, ms(40), same(160, 3.0f)),  // leaves zeros at 480..639
                mono16k(System, ms(0), same(4800, 0.5f)), mono16k(System, ms(300), same(1, 0.5f)),
                mono16k(Mic, ms(30), same(160, 4.0f))},  // lands on the gap's zeros
               End::Finish,
               std::nullopt,
               [](const Outcome& o) {
                 EXPECT_TRUE(same_bits(
                     slice(o.mic, 0, 800),
                     concat({same(320, 1.0f), same(160, 2.0f), same(160, 0.0f), same(160, 3.0f)})));
               }});
  {
    // Closed pause [100.03 ms, 300.03 ms) and an open pause from 350.03 ms: samples 1601..4800
    // and from 5601 on are paused; sample 4801 (300.0625 ms) lands at position 1601.
    PauseMap pauses{{{us(100'030), us(300'030)}}, us(350'030)};
    const auto mic = ramp(6400);
    s.push_back(
        {"paused samples are cut out and the next one lands at the pause position",
         {SetPauses{pauses}, mono16k(Mic, ms(0), mic), mono16k(System, ms(0), same(1600, 1.0f)),
          mono16k(System, ms(100), same(1600, 2.0f)), mono16k(System, ms(200), same(1600, 3.0f)),
          mono16k(System, ms(300), same(1600, 4.0f)), Drain{}},
         End::Finish,
         std::nullopt,
         [mic](const Outcome& o) {
           EXPECT_EQ(o.handouts.front(), 800u);  // newest 300 ms: cutoff 50 ms
           EXPECT_TRUE(same_bits(o.mic, concat({slice(mic, 0, 1601), slice(mic, 4801, 5601)})));
           EXPECT_TRUE(
               same_bits(o.system, concat({same(1600, 1.0f), same(1, 2.0f), same(800, 4.0f)})));
           EXPECT_EQ(o.mic_state.synthetic_total, 0u);
           EXPECT_EQ(o.system_state.synthetic_total, 0u);
         }});
  }
  s.push_back({"a drop report becomes counted silence",
               {mono16k(Mic, ms(0), same(160, 1.0f)), dropped(Mic, ms(10), 4800, 48'000),
                dropped(Mic, at_pos(1760), 1, 48'000),  // rounds up to one sample
                mono16k(System, ms(0), same(1761, 0.5f))},
               End::Finish,
               std::nullopt,
               [](const Outcome& o) {
                 EXPECT_TRUE(same_bits(o.mic, concat({same(160, 1.0f), same(1601, 0.0f)})));
                 EXPECT_EQ(o.mic_finished.gap_run, 1601u);
                 EXPECT_EQ(o.mic_finished.synthetic_total, 1601u);
               }});
  {
    std::vector<Op> ops;
    for (std::uint64_t k = 0; k <= 23; ++k) {
      ops.push_back(mono16k(System, ms(100 * k), same(1600, 0.5f)));
      ops.push_back(Drain{});
    }
    s.push_back({"a source silent for more than two seconds fails the drain", ops, End::Finish,
                 "audio capture gap exceeded its safety bound", [n = ops.size()](const Outcome& o) {
                   EXPECT_EQ(o.failed_op, n - 1);
                   // Newest 2.3 s would need 32,800 zeros; the mic keeps the 31,200 of 2.2 s.
                   EXPECT_EQ(o.mic_state.end, 31'200u);
                   EXPECT_EQ(o.mic_state.gap_run, 31'200u);
                   EXPECT_EQ(o.system_state.drained, 31'200u);
                   EXPECT_EQ(o.mic.size(), 31'200u);
                 }});
  }
  s.push_back({"a gap of 32,000 zeros is allowed and one of 32,001 is refused",
               {mono16k(Mic, at_pos(0), {1.0f}), mono16k(Mic, at_pos(32'001), {1.0f}),
                mono16k(Mic, at_pos(64'003), {1.0f}), mono16k(System, ms(5000), {0.5f})},
               End::Finish,
               "audio capture gap exceeded its safety bound",
               [](const Outcome& o) {
                 EXPECT_EQ(o.failed_op, 3u);
                 EXPECT_EQ(o.mic_state.end, 32'002u);
                 EXPECT_EQ(o.mic_state.gap_run, 0u);
                 EXPECT_EQ(o.mic_state.synthetic_total, 32'000u);
               }});
  {
    // Five drops of two seconds each, real audio in between: 160,000 synthetic samples pass,
    // one more fails although no run is longer than 32,000.
    std::vector<Op> ops;
    for (std::uint64_t k = 0; k < 5; ++k) {
      ops.push_back(dropped(Mic, at_pos(k * 32'001), 32'000, 16'000));
      ops.push_back(mono16k(Mic, at_pos(k * 32'001 + 32'000), {1.0f}));
    }
    ops.push_back(dropped(Mic, at_pos(5 * 32'001), 1, 16'000));
    ops.push_back(mono16k(System, ms(20'000), {0.5f}));
    s.push_back({"more than ten seconds of silence in total fails", ops, End::Finish,
                 "audio capture gap exceeded its safety bound", [](const Outcome& o) {
                   EXPECT_EQ(o.mic_state.synthetic_total, 160'000u);
                   EXPECT_EQ(o.mic_state.end, 160'005u);
                 }});
  }
  s.push_back({"a Failed event places the held-back events, then fails with the source's text",
               {mono16k(Mic, ms(0), same(1600, 1.0f)), mono16k(System, ms(0), same(1600, 0.5f)),
                mono16k(Mic, ms(100), same(1600, 1.0f)),
                failed(System, "system audio stream stopped: gone")},
               End::Finish,
               "audio capture device failed: system: system audio stream stopped: gone",
               [](const Outcome& o) {
                 EXPECT_EQ(o.mic_state.end, 3200u);
                 EXPECT_EQ(o.mic.size(), 1600u);  // the valid prefix: what both tracks hold
                 EXPECT_TRUE(same_bits(o.system, same(1600, 0.5f)));
               }});
  const std::vector<Op> uneven{mono16k(Mic, ms(0), same(1600, 1.0f)),
                               mono16k(System, ms(0), same(2400, 0.5f))};
  s.push_back({"finish pads the shorter track with silence", uneven, End::Finish, std::nullopt,
               [](const Outcome& o) {
                 EXPECT_TRUE(same_bits(o.mic, concat({same(1600, 1.0f), same(800, 0.0f)})));
                 EXPECT_TRUE(same_bits(o.system, same(2400, 0.5f)));
               }});
  s.push_back({"finish_valid_prefix cuts both tracks to the shorter one", uneven, End::ValidPrefix,
               std::nullopt, [](const Outcome& o) {
                 EXPECT_TRUE(same_bits(o.mic, same(1600, 1.0f)));
                 EXPECT_TRUE(same_bits(o.system, same(1600, 0.5f)));
               }});
  s.push_back({"finish refuses padding beyond the gap bound",
               {mono16k(System, ms(0), same(40'000, 0.5f))},
               End::Finish,
               "audio capture gap exceeded its safety bound",
               [](const Outcome& o) {
                 EXPECT_EQ(o.mic_state.end, 0u);
                 EXPECT_TRUE(o.mic.empty());
               }});
  s.push_back({"an event at or past five hours only marks the limit",
               {mono16k(Mic, CaptureTime(18'000, 0), same(10, 1.0f)),
                mono16k(System, CaptureTime(18'001, 0), {0.5f})},
               End::ValidPrefix,
               std::nullopt,
               [](const Outcome& o) {
                 EXPECT_EQ(o.mic_state.end, 0u);
                 EXPECT_TRUE(o.mic_state.reached_limit);
                 EXPECT_TRUE(o.reached_limit);
                 EXPECT_TRUE(o.mic.empty());
               }});
  return s;
}

TEST(TrackTimeline, Scenarios) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    const Outcome o = run(s);
    if (s.error) {
      ASSERT_TRUE(o.error.has_value());
      EXPECT_EQ(o.error->message(), *s.error);
    } else {
      ASSERT_FALSE(o.error.has_value()) << o.error->message();
    }
    s.check(o);
  }
}

TEST(TrackTimeline, InvalidEventsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    CaptureEvent event;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"empty buffer", mono16k(Mic, ms(0), {})},
      {"no channels", audio(Mic, ms(0), 16'000, 0, {0.5f})},
      {"8 kHz", audio(Mic, ms(0), 8'000, 1, same(80, 0.5f))},
      {"samples not a multiple of the channels", audio(Mic, ms(0), 48'000, 2, same(3, 0.5f))},
      {"NaN sample", mono16k(Mic, ms(0), {0.5f, nan})},
      {"infinite sample", audio(Mic, ms(0), 48'000, 1, {inf, 0.5f, 0.5f})},
      {"mix overflows", audio(Mic, ms(0), 16'000, 2, {3e38f, 3e38f})},
      {"drop report at 8 kHz", dropped(Mic, ms(0), 80, 8'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineAssembler timeline;
    ASSERT_TRUE(timeline.push(mono16k(Mic, ms(0), same(160, 0.25f))));
    auto refused = timeline.push(c.event);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "audio capture input is invalid");
    EXPECT_EQ(timeline.mic().end(), 160u);
    EXPECT_EQ(timeline.mic().synthetic_total(), 0u);
    // The converter was not disturbed: the next buffer still comes out unchanged.
    ASSERT_TRUE(timeline.push(mono16k(Mic, ms(10), same(160, 0.75f))));
    ASSERT_TRUE(timeline.push(mono16k(System, ms(0), same(320, 0.0f))));
    auto done = timeline.finish();
    ASSERT_TRUE(done);
    EXPECT_TRUE(same_bits(done->mic, concat({same(160, 0.25f), same(160, 0.75f)})));
  }
}

TEST(TrackTimeline, HoldBackReleasesEventsExactlyTheWindowOld) {
  TimelineAssembler timeline;
  ASSERT_TRUE(timeline.push(mono16k(Mic, ms(10), same(16, 1.0f))));
  ASSERT_TRUE(timeline.push(mono16k(System, CaptureTime::from_nanos(259'999'999), {0.5f})));
  EXPECT_EQ(timeline.pending_count(), 2u);
  EXPECT_EQ(timeline.mic().end(), 0u);
  ASSERT_TRUE(timeline.push(mono16k(System, ms(260), {0.5f})));
  EXPECT_EQ(timeline.pending_count(), 2u);
  EXPECT_EQ(timeline.mic().end(), 176u);  // placed at position 160

  auto ready = timeline.drain_ready();  // cutoff 10 ms
  ASSERT_TRUE(ready);
  EXPECT_TRUE(same_bits(ready->mic, same(160, 0.0f)));
  EXPECT_TRUE(same_bits(ready->system, same(160, 0.0f)));
}

TEST(TrackTimeline, FiveHourCap) {
  // 70 s buffers of 16 kHz mono on both tracks; the 258th straddles five hours. The timeline
  // begins at buffer 250, as if the first 250 had been placed and handed out.
  constexpr std::size_t kBuffer = 70 * 16'000;
  constexpr std::size_t kFirst = 250;
  const ScopedCaptureHeadStart head_start(kFirst * kBuffer);
  const std::vector<float> block(kBuffer, 0.125f);
  TimelineAssembler timeline;
  std::uint64_t handed_out = kFirst * kBuffer;
  bool flagged = false;
  std::size_t first_flagged = 0;
  for (std::size_t k = kFirst; k < 259; ++k) {
    for (TrackKind source : {Mic, System}) {
      ASSERT_TRUE(timeline.push(mono16k(source, CaptureTime(70 * k, 0), block))) << k;
    }
    auto ready = timeline.drain_ready();
    ASSERT_TRUE(ready) << k;
    ASSERT_EQ(ready->mic.size(), ready->system.size());
    handed_out += ready->mic.size();
    if (ready->reached_limit && !flagged) {
      flagged = true;
      first_flagged = k;
    }
  }
  // Buffer 257 covers 17,990..18,060 s and is placed once buffer 258 arrives.
  EXPECT_TRUE(flagged);
  EXPECT_EQ(first_flagged, 258u);
  EXPECT_TRUE(timeline.mic().reached_limit());
  EXPECT_EQ(timeline.mic().end(), MAX_TRACK_SAMPLES);
  EXPECT_LE(handed_out, MAX_TRACK_SAMPLES);

  auto rest = timeline.finish();
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->reached_limit);
  handed_out += rest->mic.size();
  EXPECT_EQ(handed_out, MAX_TRACK_SAMPLES);
  EXPECT_EQ(timeline.system().end(), MAX_TRACK_SAMPLES);
  EXPECT_EQ(timeline.mic().synthetic_total(), 0u);
}

TEST(CaptureTime, SaturatingArithmetic) {
  EXPECT_EQ(CaptureTime(1, 1'500'000'000), CaptureTime(2, 500'000'000));
  EXPECT_EQ(CaptureTime(UINT64_MAX, 999'999'999).saturating_add(CaptureTime::from_nanos(1)),
            CaptureTime::max());
  EXPECT_EQ(CaptureTime(UINT64_MAX, 2'000'000'000), CaptureTime::max());
  EXPECT_EQ(ms(100).saturating_sub(ms(250)), CaptureTime{});
  EXPECT_EQ(CaptureTime(3, 100).saturating_sub(CaptureTime(1, 200)), CaptureTime(1, 999'999'900));
  EXPECT_LT(CaptureTime(1, 999'999'999), CaptureTime(2, 0));
}

TEST(PauseMap, ActiveTime) {
  PauseMap map{{{ms(100), ms(300)}, {ms(500), ms(400)}}, ms(600)};
  struct Case {
    std::uint64_t t_ms, active_ms;
  };
  const Case cases[] = {
      {0, 0},     {100, 100}, {200, 100},
      {300, 100}, {450, 250}, {550, 350},  // a pause ending before it starts removes nothing
      {600, 400}, {700, 400},              // time in the open pause does not count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.active_time(ms(c.t_ms)), ms(c.active_ms)) << c.t_ms;
  }
}

}  // namespace recording_capture_timeline_test
}  // namespace quarn::recording
