#include "recording/capture/recording_capture_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "recording/capture/recording_encoder.h"

namespace quarn::recording {
namespace {

using Nanos = CaptureTime::Nanos;

constexpr std::uint64_t kPeriodNanos = 62'500;
static_assert(SAMPLE_PERIOD.total_nanos() == kPeriodNanos);

std::unexpected<CaptureError> timeline_input_invalid() {
  return std::unexpected(CaptureError{CaptureErrorKind::InvalidInput, {}});
}
std::unexpected<CaptureError> gap_exceeded() {
  return std::unexpected(CaptureError{CaptureErrorKind::GapExceeded, {}});
}

// floor(t / SAMPLE_PERIOD), where anything at or past the cap counts as the cap. One second is
// exactly 16,000 periods, so whole seconds and the sub-second part divide separately.
std::uint64_t position_of(CaptureTime t) {
  constexpr std::uint64_t kCapSecs = MAX_TRACK_SAMPLES / TARGET_RATE;
  if (t.secs() >= kCapSecs) return MAX_TRACK_SAMPLES;
  return std::min(t.secs() * TARGET_RATE + t.subsec_nanos() / kPeriodNanos, MAX_TRACK_SAMPLES);
}

}  // namespace

TrackKind CaptureEvent::source() const {
  return std::visit([](const auto& e) { return e.source; }, value);
}

std::optional<CaptureTime> CaptureEvent::timestamp() const {
  if (const auto* a = std::get_if<Audio>(&value)) return a->timestamp;
  if (const auto* d = std::get_if<Dropped>(&value)) return d->timestamp;
  return std::nullopt;
}

std::string CaptureError::message() const {
  switch (kind) {
    case CaptureErrorKind::InvalidInput:
      return "audio capture input is invalid";
    case CaptureErrorKind::GapExceeded:
      return "audio capture gap exceeded its safety bound";
    case CaptureErrorKind::Device:
      return "audio capture device failed: " + device_text;
    case CaptureErrorKind::Unavailable:
      return "platform audio capture is not installed";
  }
  return "audio capture input is invalid";
}

CaptureTime PauseMap::active_time(CaptureTime t) const {
  CaptureTime paused;
  for (const auto& [start, end] : intervals) {
    if (!(start < t)) break;
    paused = paused.saturating_add(std::min(end, t).saturating_sub(start));
  }
  if (open_since && *open_since < t) paused = paused.saturating_add(t.saturating_sub(*open_since));
  return t.saturating_sub(paused);
}

// ---------------------------------------------------------------------------------------------
// TrackTimeline

std::expected<void, CaptureError> TrackTimeline::place_audio(const CaptureEvent::Audio& event,
                                                             const PauseMap& pauses) {
  const std::size_t channels = event.channels;
  if (event.sample_rate < TARGET_RATE || channels == 0 || event.samples.empty() ||
      event.samples.size() % channels != 0) {
    return timeline_input_invalid();
  }

  // Downmix first and check the result before the decimator is touched: one non-finite sample
  // would stay in the running sum and turn every later output of the track into NaN.
  const std::size_t frames = event.samples.size() / channels;
  const float* mono = event.samples.data();  // -0.0f + x == x and x / 1.0f == x for one channel
  if (channels > 1) {
    mono_.resize(frames);
    const float divisor = static_cast<float>(channels);
    const float* in = event.samples.data();
    for (std::size_t f = 0; f < frames; ++f, in += channels) {
      float sum = -0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += in[c];
      mono_[f] = sum / divisor;
    }
    mono = mono_.data();
  }
  for (std::size_t f = 0; f < frames; ++f) {
    if (!std::isfinite(mono[f])) return timeline_input_invalid();
  }

  if (!decimator_ || decimator_->input_rate != event.sample_rate) {
    Decimator d;
    d.input_rate = event.sample_rate;
    d.window_width = (std::uint64_t{event.sample_rate} + TARGET_RATE - 1) / TARGET_RATE;
    d.ring.assign(d.window_width, 0.0f);
    decimator_ = std::move(d);
  }

  Decimator& d = *decimator_;
  if (d.input_rate == TARGET_RATE) {
    // A one-sample window emitting on every input: the output is the input. Its sum is the
    // sample itself, not a running sum, which would turn -0.0 into +0.0 and keep rounding
    // residue after a large sample.
    d.window_sum = static_cast<double>(mono[frames - 1]);
    d.count = 1;
    return place_samples(event.timestamp, mono, frames, false, pauses);
  }

  // Boxcar mean over the last window_width inputs, kept as a running sum, emitted each time the
  // phase crosses the input rate. The state runs on across buffers of the same rate.
  scratch_.clear();
  scratch_.reserve(frames * TARGET_RATE / d.input_rate + 1);
  const std::size_t width = d.ring.size();
  for (std::size_t f = 0; f < frames; ++f) {
    const float x = mono[f];
    if (d.count < width) {
      d.ring[d.count++] = x;
      d.window_sum += static_cast<double>(x);
    } else {
      d.window_sum += static_cast<double>(x);
      d.window_sum -= static_cast<double>(d.ring[d.head]);
      d.ring[d.head] = x;
      d.head = d.head + 1 == width ? 0 : d.head + 1;
    }
    d.phase += TARGET_RATE;
    if (d.phase >= d.input_rate) {
      d.phase -= d.input_rate;
      scratch_.push_back(static_cast<float>(d.window_sum / static_cast<double>(d.count)));
    }
  }
  if (scratch_.empty()) return {};
  return place_samples(event.timestamp, scratch_.data(), scratch_.size(), false, pauses);
}

std::expected<void, CaptureError> TrackTimeline::place_drop(const CaptureEvent::Dropped& event,
                                                            const PauseMap& pauses) {
  if (event.sample_rate < TARGET_RATE) return timeline_input_invalid();
  const std::uint64_t product =
      event.frames > UINT64_MAX / TARGET_RATE ? UINT64_MAX : event.frames * TARGET_RATE;
  const std::uint64_t n = product / event.sample_rate + (product % event.sample_rate != 0);
  return place_samples(event.timestamp, nullptr, n, true, pauses);
}

std::expected<void, CaptureError> TrackTimeline::place_timed(CaptureTime start,
                                                             std::span<const float> samples,
                                                             bool synthetic,
                                                             const PauseMap& pauses) {
  return place_samples(start, samples.data(), samples.size(), synthetic, pauses);
}

std::expected<void, CaptureError> TrackTimeline::place_samples(CaptureTime start, const float* data,
                                                               std::uint64_t count, bool synthetic,
                                                               const PauseMap& pauses) {
  if (count == 0) return {};
  const Nanos origin = start.total_nanos();
  auto time_of = [&](std::uint64_t i) {
    return CaptureTime::from_total(origin + Nanos{i} * kPeriodNanos);
  };
  auto run_at = [&](std::uint64_t from, std::uint64_t to) {
    return place_run(time_of(from), data ? data + from : nullptr, to - from, synthetic, pauses);
  };
  if (pauses.intervals.empty() && !pauses.open_since) return run_at(0, count);

  // Sample times grow with the index, so the samples at or after a time x form a suffix that
  // starts at first_at(x); a pause [a, b) covers the indices [first_at(a), first_at(b)).
  auto first_at = [&](CaptureTime x) -> std::uint64_t {
    const Nanos target = x.total_nanos();
    if (target <= origin) return 0;
    const Nanos i = (target - origin + kPeriodNanos - 1) / kPeriodNanos;
    return i >= count ? count : static_cast<std::uint64_t>(i);
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> paused;
  for (const auto& [a, b] : pauses.intervals) {
    const std::uint64_t from = first_at(a), to = first_at(b);
    if (from < to) paused.emplace_back(from, to);
  }
  if (pauses.open_since) {
    const std::uint64_t from = first_at(*pauses.open_since);
    if (from < count) paused.emplace_back(from, count);
  }
  std::sort(paused.begin(), paused.end());

  std::uint64_t next = 0;  // first index not yet placed or discarded
  for (const auto& [from, to] : paused) {
    if (from > next) {
      if (auto placed = run_at(next, from); !placed) return placed;
    }
    next = std::max(next, to);
  }
  if (next < count) return run_at(next, count);
  return {};
}

std::expected<void, CaptureError> TrackTimeline::place_run(CaptureTime start, const float* data,
                                                           std::uint64_t count, bool synthetic,
                                                           const PauseMap& pauses) {
  std::uint64_t pos = position_of(pauses.active_time(start));
  if (pos == MAX_TRACK_SAMPLES) {
    reached_limit_ = true;
    return {};
  }
  std::uint64_t skip = 0;
  if (pos < drained_) {
    // Positions already handed out cannot change.
    if (drained_ - pos >= count) return {};
    skip = drained_ - pos;
    pos = drained_;
  } else if (pos > end()) {
    const std::uint64_t gap = pos - end();
    if (auto counted = count_synthetic(gap); !counted) return counted;
    append_zeros(gap);
  }
  // What the track already holds stays: the first placement wins, also over gap zeros.
  if (pos < end()) skip += std::min(end() - pos, count - skip);
  const std::uint64_t left = count - skip;
  const std::uint64_t room = end() >= MAX_TRACK_SAMPLES ? 0 : MAX_TRACK_SAMPLES - end();
  const std::uint64_t take = std::min(room, left);
  if (synthetic) {
    if (auto counted = count_synthetic(take); !counted) return counted;
  }
  if (data) {
    samples_.insert(samples_.end(), data + skip, data + skip + take);
  } else {
    append_zeros(take);
  }
  if (!synthetic && take > 0) gap_run_ = 0;
  if (room < left || end() == MAX_TRACK_SAMPLES) reached_limit_ = true;
  return {};
}

std::expected<void, CaptureError> TrackTimeline::count_synthetic(std::uint64_t n) {
  const std::uint64_t run = saturating_add(gap_run_, n);
  const std::uint64_t total = saturating_add(synthetic_total_, n);
  if (run > GAP_RUN_LIMIT || total > SYNTHETIC_TOTAL_LIMIT) return gap_exceeded();
  gap_run_ = run;
  synthetic_total_ = total;
  return {};
}

void TrackTimeline::append_zeros(std::uint64_t n) {
  // Zeros are synthetic: count_synthetic has bounded n by GAP_RUN_LIMIT.
  samples_.resize(samples_.size() + static_cast<std::size_t>(n), 0.0f);
}

std::expected<void, CaptureError> TrackTimeline::fill_to(std::uint64_t target) {
  if (end() >= target) return {};
  const std::uint64_t gap = target - end();
  if (auto counted = count_synthetic(gap); !counted) return counted;
  append_zeros(gap);
  return {};
}

std::vector<float> TrackTimeline::take_before(std::uint64_t upto) {
  const std::uint64_t wanted = upto > drained_ ? upto - drained_ : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, samples_.size()));
  std::vector<float> out(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  drained_ += n;
  return out;
}

// ---------------------------------------------------------------------------------------------
// TimelineAssembler

std::expected<void, CaptureError> TimelineAssembler::push(CaptureEvent event) {
  const std::optional<CaptureTime> stamp = event.timestamp();
  if (!stamp) {
    // A failing source first lets everything it delivered before reach the tracks.
    std::vector<CaptureEvent> held = std::move(pending_);
    pending_.clear();
    if (auto flushed = process_all(std::move(held)); !flushed) return flushed;
    return process(event);
  }

  watermark_ = std::max(watermark_, *stamp);
  // Inserting after every equal timestamp keeps the list stably sorted.
  auto by_time = [](CaptureTime t, const CaptureEvent& e) { return t < *e.timestamp(); };
  pending_.insert(std::upper_bound(pending_.begin(), pending_.end(), *stamp, by_time),
                  std::move(event));

  const CaptureTime cutoff = watermark_.saturating_sub(HOLD_BACK);
  const auto ready_end = std::upper_bound(pending_.begin(), pending_.end(), cutoff, by_time);
  if (ready_end == pending_.begin()) return {};
  std::vector<CaptureEvent> ready(std::make_move_iterator(pending_.begin()),
                                  std::make_move_iterator(ready_end));
  pending_.erase(pending_.begin(), ready_end);
  return process_all(std::move(ready));
}

std::expected<void, CaptureError> TimelineAssembler::process_all(std::vector<CaptureEvent> events) {
  for (const CaptureEvent& e : events) {
    if (auto placed = process(e); !placed) return placed;  // the rest of the batch is dropped
  }
  return {};
}

std::expected<void, CaptureError> TimelineAssembler::process(const CaptureEvent& event) {
  if (const auto* audio = std::get_if<CaptureEvent::Audio>(&event.value)) {
    return track(audio->source).place_audio(*audio, pauses_);
  }
  if (const auto* drop = std::get_if<CaptureEvent::Dropped>(&event.value)) {
    return track(drop->source).place_drop(*drop, pauses_);
  }
  const auto& failed = std::get<CaptureEvent::Failed>(event.value);
  return std::unexpected(
      CaptureError::device(std::string(track_kind_name(failed.source)) + ": " + failed.message));
}

std::expected<AlignedTracks, CaptureError> TimelineAssembler::drain_ready() {
  const CaptureTime cutoff = watermark_.saturating_sub(HOLD_BACK);
  const std::uint64_t ready = position_of(pauses_.active_time(cutoff));
  for (TrackTimeline* t : {&mic_, &system_}) {
    if (auto filled = t->fill_to(ready); !filled) return std::unexpected(filled.error());
    if (ready == MAX_TRACK_SAMPLES) t->mark_reached_limit();
  }
  AlignedTracks out;
  out.mic = mic_.take_before(ready);
  out.system = system_.take_before(ready);
  out.reached_limit = mic_.reached_limit() || system_.reached_limit();
  return out;
}

std::expected<AlignedTracks, CaptureError> TimelineAssembler::finish() {
  std::vector<CaptureEvent> held = std::move(pending_);
  pending_.clear();
  if (auto placed = process_all(std::move(held)); !placed) return std::unexpected(placed.error());

  const std::uint64_t end = std::max(mic_.end(), system_.end());
  for (TrackTimeline* t : {&mic_, &system_}) {
    if (auto filled = t->fill_to(end); !filled) return std::unexpected(filled.error());
    if (end == MAX_TRACK_SAMPLES) t->mark_reached_limit();
  }
  AlignedTracks out;
  out.mic = mic_.take_before(end);
  out.system = system_.take_before(end);
  out.reached_limit = mic_.reached_limit() || system_.reached_limit();
  return out;
}

AlignedTracks TimelineAssembler::finish_valid_prefix() && {
  pending_.clear();
  const std::uint64_t common = std::min(mic_.end(), system_.end());
  AlignedTracks out;
  out.mic = mic_.take_before(common);
  out.system = system_.take_before(common);
  out.reached_limit = mic_.reached_limit() || system_.reached_limit();
  return out;
}

}  // namespace quarn::recording
