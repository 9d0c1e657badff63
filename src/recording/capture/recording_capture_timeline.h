// The track timeline: turns the timestamped buffers of the microphone and the system-audio
// source (any rate, any channel count) into two aligned runs of 16 kHz mono samples, with a
// 250 ms reorder window, paused spans cut out, lost frames and gaps filled with bounded silence,
// and a five-hour cap per track. It belongs to the capture worker thread and is not locked.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "recording/capture/recording_fault_points.h"
#include "recording/store/recording_manifest_records.h"  // TrackKind

namespace quarn::recording {

// Capture time: a duration since the capture's time base, in whole seconds and nanoseconds
// below one second. Sums saturate at the largest duration, differences at zero.
class CaptureTime {
 public:
  __extension__ using Nanos = unsigned __int128;  // every capture time fits

  constexpr CaptureTime() = default;
  // Nanoseconds of one second or more carry into the seconds (saturating).
  constexpr CaptureTime(std::uint64_t secs, std::uint64_t nanos)
      : CaptureTime(from_total(Nanos{secs} * kNanosPerSec + nanos)) {}
  static constexpr CaptureTime from_nanos(std::uint64_t nanos) { return from_total(nanos); }
  static constexpr CaptureTime from_millis(std::uint64_t millis) {
    return from_total(Nanos{millis} * 1'000'000);
  }
  static constexpr CaptureTime max() { return raw(UINT64_MAX, kNanosPerSec - 1); }
  // Clamps to max().
  static constexpr CaptureTime from_total(Nanos total) {
    constexpr Nanos kMax = Nanos{UINT64_MAX} * kNanosPerSec + (kNanosPerSec - 1);
    if (total >= kMax) return max();
    return raw(static_cast<std::uint64_t>(total / kNanosPerSec),
               static_cast<std::uint32_t>(total % kNanosPerSec));
  }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr Nanos total_nanos() const { return Nanos{secs_} * kNanosPerSec + nanos_; }

  constexpr CaptureTime saturating_add(CaptureTime other) const {
    return from_total(total_nanos() + other.total_nanos());  // cannot wrap 128 bits
  }
  constexpr CaptureTime saturating_sub(CaptureTime other) const {
    return other >= *this ? CaptureTime{} : from_total(total_nanos() - other.total_nanos());
  }

  friend constexpr bool operator==(const CaptureTime&, const CaptureTime&) = default;
  friend constexpr auto operator<=>(const CaptureTime&, const CaptureTime&) = default;

 private:
  static constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
  static constexpr CaptureTime raw(std::uint64_t secs, std::uint32_t nanos) {
    CaptureTime t;
    t.secs_ = secs;
    t.nanos_ = nanos;
    return t;
  }

  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;  // always below one second
};

// Reorder window: events newer than the latest timestamp minus this stay pending.
inline constexpr CaptureTime HOLD_BACK = CaptureTime::from_millis(250);
inline constexpr std::uint32_t TARGET_RATE = 16'000;  // output rate; lowest accepted input rate
inline constexpr CaptureTime SAMPLE_PERIOD = CaptureTime::from_nanos(62'500);  // one output sample
inline constexpr std::uint64_t MAX_TRACK_SAMPLES = 288'000'000;  // five hours at 16 kHz
inline constexpr std::uint64_t GAP_RUN_LIMIT = 32'000;           // synthetic samples in a row
inline constexpr std::uint64_t SYNTHETIC_TOTAL_LIMIT = 160'000;  // synthetic samples per track

// One record on the capture event channel.
struct CaptureEvent {
  // One delivered buffer of interleaved 32-bit float frames.
  struct Audio {
    std::vector<float> samples;
    CaptureTime timestamp;  // capture time of the first frame
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    TrackKind source = TrackKind::Mic;
  };
  // Frames a source could not deliver because the event channel was full.
  struct Dropped {
    CaptureTime timestamp;  // capture time of the first lost frame
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;
    TrackKind source = TrackKind::Mic;
  };
  // The source stopped with an error.
  struct Failed {
    std::string message;
    TrackKind source = TrackKind::Mic;
  };

  std::variant<Audio, Dropped, Failed> value;

  TrackKind source() const;
  // The sort key; a Failed event has none.
  std::optional<CaptureTime> timestamp() const;
};

enum class CaptureErrorKind {
  InvalidInput,  // "audio capture input is invalid"
  GapExceeded,   // "audio capture gap exceeded its safety bound"
  Device,        // "audio capture device failed: " + text
  Unavailable,   // "platform audio capture is not installed"
};

struct CaptureError {
  CaptureErrorKind kind;
  std::string device_text;  // only for Device

  static CaptureError device(std::string text) {
    return {CaptureErrorKind::Device, std::move(text)};
  }
  std::string message() const;
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// One hand-out: equal-length runs of both tracks covering the same positions.
struct AlignedTracks {
  std::vector<float> mic;
  std::vector<float> system;
  bool reached_limit = false;  // either track has reached MAX_TRACK_SAMPLES
};

// The paused spans of one capture. The capture worker keeps the intervals ordered and
// non-overlapping, and opens a pause no earlier than the end of the last closed one.
struct PauseMap {
  std::vector<std::pair<CaptureTime, CaptureTime>> intervals;  // start <= t < end
  std::optional<CaptureTime> open_since;

  // t minus the paused time before t.
  CaptureTime active_time(CaptureTime t) const;
};

// One track: 16 kHz samples placed but not yet handed out, and the decimator that converts the
// source's buffers.
class TrackTimeline {
 public:
  std::uint64_t drained() const { return drained_; }
  std::uint64_t end() const { return drained_ + samples_.size(); }
  std::size_t buffered() const { return samples_.size(); }
  std::uint64_t gap_run() const { return gap_run_; }
  std::uint64_t synthetic_total() const { return synthetic_total_; }
  bool reached_limit() const { return reached_limit_; }

  // Converts one buffer to 16 kHz mono and places it at its timestamp.
  std::expected<void, CaptureError> place_audio(const CaptureEvent::Audio& event,
                                                const PauseMap& pauses);
  // Places silence for the lost frames, counted as synthetic.
  std::expected<void, CaptureError> place_drop(const CaptureEvent::Dropped& event,
                                               const PauseMap& pauses);
  // Places 16 kHz samples, the first at `start`, cutting out paused spans.
  std::expected<void, CaptureError> place_timed(CaptureTime start, std::span<const float> samples,
                                                bool synthetic, const PauseMap& pauses);
  // Appends zeros up to position `target` under the synthetic-sample limits.
  std::expected<void, CaptureError> fill_to(std::uint64_t target);
  // Hands out the buffered samples before position `upto`.
  std::vector<float> take_before(std::uint64_t upto);
  void mark_reached_limit() { reached_limit_ = true; }

 private:
  struct Decimator {
    std::uint32_t input_rate = 0;
    std::vector<float> ring;  // the window, window_width slots
    std::size_t head = 0;     // oldest sample
    std::size_t count = 0;    // samples in the window
    double window_sum = 0.0;
    std::uint64_t window_width = 0;
    std::uint64_t phase = 0;
  };

  // `data` null stands for `count` zeros, so a huge drop report never allocates its zeros.
  std::expected<void, CaptureError> place_samples(CaptureTime start, const float* data,
                                                  std::uint64_t count, bool synthetic,
                                                  const PauseMap& pauses);
  std::expected<void, CaptureError> place_run(CaptureTime start, const float* data,
                                              std::uint64_t count, bool synthetic,
                                              const PauseMap& pauses);
  std::expected<void, CaptureError> count_synthetic(std::uint64_t n);
  void append_zeros(std::uint64_t n);

  std::vector<float> samples_;
  std::uint64_t drained_ = capture_head_start();  // zero outside tests
  std::optional<Decimator> decimator_;
  std::uint64_t gap_run_ = 0;
  std::uint64_t synthetic_total_ = 0;
  bool reached_limit_ = false;
  std::vector<float> mono_;     // downmixed input of the buffer being placed
  std::vector<float> scratch_;  // its 16 kHz output
};

// The timeline of one capture.
class TimelineAssembler {
 public:
  // Holds the event back or places it, with any held-back events that became ready.
  std::expected<void, CaptureError> push(CaptureEvent event);
  // Brings both tracks up to the ready position and hands out everything before it.
  std::expected<AlignedTracks, CaptureError> drain_ready();
  // Normal end: places every pending event, hands out the rest padded to equal length.
  std::expected<AlignedTracks, CaptureError> finish();
  // End after a failure: drops pending events and hands out what both tracks hold.
  AlignedTracks finish_valid_prefix() &&;

  PauseMap& pauses() { return pauses_; }
  const PauseMap& pauses() const { return pauses_; }
  const TrackTimeline& mic() const { return mic_; }
  const TrackTimeline& system() const { return system_; }
  CaptureTime watermark() const { return watermark_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  std::expected<void, CaptureError> process(const CaptureEvent& event);
  std::expected<void, CaptureError> process_all(std::vector<CaptureEvent> events);
  TrackTimeline& track(TrackKind kind) { return kind == TrackKind::Mic ? mic_ : system_; }

  PauseMap pauses_;
  std::vector<CaptureEvent> pending_;  // ordered by timestamp, arrival order among equals
  TrackTimeline mic_;
  TrackTimeline system_;
  CaptureTime watermark_;
};

}  // namespace quarn::recording
