#include "recording/capture/recording_audio_source.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/unicode.h"

namespace quarn::recording {

namespace {

CaptureError invalid_input() { return CaptureError{CaptureErrorKind::InvalidInput}; }

std::uint64_t saturating_u64(unsigned __int128 value) {
  return value > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(value);
}

std::uint64_t nanos_of(CaptureTime t) { return saturating_u64(t.total_nanos()); }

}  // namespace

std::expected<void, CaptureError> AudioCallbackAdapter::audio(
    SteadyTime callback_instant, std::optional<std::chrono::nanoseconds> host_time,
    std::uint32_t sample_rate, std::uint16_t channels, std::vector<float> samples) {
  if (channels == 0 || samples.size() % channels != 0) return std::unexpected(invalid_input());
  CaptureTime timestamp;
  {
    std::lock_guard lock(clock_mutex_);
    if (sample_rate == 0 || callback_instant < time_base_) return std::unexpected(invalid_input());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(callback_instant - time_base_);
    const std::uint64_t frames = samples.size() / channels;
    const std::uint64_t length =
        saturating_u64(static_cast<unsigned __int128>(frames) * 1'000'000'000 / sample_rate);
    const CaptureTime start = CaptureTime::from_nanos(static_cast<std::uint64_t>(elapsed.count()))
                                  .saturating_sub(CaptureTime::from_nanos(length));
    timestamp = start;
    if (host_time) {
      if (!anchor_) {
        anchor_.emplace(*host_time, start);
      } else {
        if (*host_time < anchor_->first) return std::unexpected(invalid_input());
        timestamp = anchor_->second.saturating_add(CaptureTime::from_nanos(
            static_cast<std::uint64_t>((*host_time - anchor_->first).count())));
      }
    }
  }
  offer_pending_drops();
  const std::uint64_t frames = samples.size() / channels;
  CaptureEvent event{
      CaptureEvent::Audio{std::move(samples), timestamp, sample_rate, channels, source_}};
  if (events_.try_send(std::move(event)) == SendResult::Full) {
    drops_.dropped_frames += frames;
    std::uint64_t none = 0;
    const std::uint64_t at = nanos_of(timestamp);
    drops_.first_dropped_at.compare_exchange_strong(
        none, at == std::numeric_limits<std::uint64_t>::max() ? at : at + 1);
    drops_.dropped_rate = sample_rate;
  }
  return {};
}

void AudioCallbackAdapter::offer_pending_drops() {
  const std::uint64_t frames = drops_.dropped_frames.load();
  if (frames == 0) return;
  const std::uint64_t first = drops_.first_dropped_at.load();
  CaptureEvent dropped{CaptureEvent::Dropped{CaptureTime::from_nanos(first == 0 ? 0 : first - 1),
                                             frames, drops_.dropped_rate.load(), source_}};
  if (events_.try_send(std::move(dropped)) != SendResult::Sent) return;
  if (drops_.dropped_frames.fetch_sub(frames) == frames) {
    drops_.first_dropped_at = 0;
    drops_.dropped_rate = 0;
  }
}

void report_source_error(AudioCallbackAdapter& adapter, SourceErrorSlot& slot,
                         std::atomic<bool>& stop, const std::string& message) {
  (void)adapter.events().try_send(CaptureEvent{CaptureEvent::Failed{message, adapter.source()}});
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.text) slot.text = message;
  }
  stop.store(true);
}

void deliver_audio(AudioCallbackAdapter& adapter, SourceErrorSlot& slot, std::atomic<bool>& stop,
                   SteadyTime callback_instant, std::optional<std::chrono::nanoseconds> host_time,
                   std::uint32_t sample_rate, std::uint16_t channels, std::vector<float> samples) {
  auto delivered =
      adapter.audio(callback_instant, host_time, sample_rate, channels, std::move(samples));
  if (!delivered) report_source_error(adapter, slot, stop, delivered.error().message());
}

std::expected<void, CaptureError> finish_source(AudioCallbackAdapter& adapter,
                                                SourceErrorSlot& slot) {
  DropCounter& drops = adapter.drops();
  const std::uint64_t frames = drops.dropped_frames.exchange(0);
  if (frames > 0) {
    const std::uint64_t first = drops.first_dropped_at.exchange(0);
    const std::uint32_t rate = drops.dropped_rate.exchange(0);
    (void)adapter.events().try_send(CaptureEvent{CaptureEvent::Dropped{
        CaptureTime::from_nanos(first == 0 ? 0 : first - 1), frames, rate, adapter.source()}});
  }
  std::lock_guard lock(slot.mutex);
  if (slot.text) return std::unexpected(CaptureError::device(*slot.text));
  return {};
}

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::string_view kNames[] = {"i8",  "i16", "i24", "i32", "i64", "u8",
                                                "u16", "u24", "u32", "u64", "f32", "f64"};
  return kNames[static_cast<int>(format)];
}

std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 4;
}

namespace {

template <class T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// N-bit integers scaled by 2^-(N-1); the arithmetic is done in double so that 64-bit values
// keep their sign and scale.
float signed_sample(std::int64_t x, int bits) {
  return static_cast<float>(std::ldexp(static_cast<double>(x), -(bits - 1)));
}
float unsigned_sample(std::uint64_t x, int bits) {
  const double centred = static_cast<double>(x) - std::ldexp(1.0, bits - 1);
  return static_cast<float>(std::ldexp(centred, -(bits - 1)));
}

float convert_one(SampleFormat format, const std::uint8_t* p) {
  switch (format) {
    case SampleFormat::I8:
      return signed_sample(load<std::int8_t>(p), 8);
    case SampleFormat::I16:
      return signed_sample(load<std::int16_t>(p), 16);
    case SampleFormat::I24:
      return signed_sample(load<std::int32_t>(p), 24);
    case SampleFormat::I32:
      return signed_sample(load<std::int32_t>(p), 32);
    case SampleFormat::I64:
      return signed_sample(load<std::int64_t>(p), 64);
    case SampleFormat::U8:
      return unsigned_sample(load<std::uint8_t>(p), 8);
    case SampleFormat::U16:
      return unsigned_sample(load<std::uint16_t>(p), 16);
    case SampleFormat::U24:
      return unsigned_sample(load<std::uint32_t>(p), 24);
    case SampleFormat::U32:
      return unsigned_sample(load<std::uint32_t>(p), 32);
    case SampleFormat::U64:
      return unsigned_sample(load<std::uint64_t>(p), 64);
    case SampleFormat::F32:
      return load<float>(p);
    case SampleFormat::F64:
      return static_cast<float>(load<double>(p));
  }
  return 0.0f;
}

}  // namespace

std::vector<float> convert_samples(SampleFormat format, std::span<const std::uint8_t> bytes) {
  const std::size_t width = sample_format_bytes(format);
  std::vector<float> out(bytes.size() / width);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = convert_one(format, bytes.data() + i * width);
  return out;
}

namespace {

std::mutex preferred_mutex;
std::optional<std::string> preferred_name;

bool blank(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    auto c = unicode::decode_next(name, i);
    if (!c || !unicode::is_white_space(*c)) return false;
  }
  return true;
}

bool usable(const InputConfig& config) {
  return config.sample_rate >= TARGET_RATE && config.channels >= 1;
}

}  // namespace

void set_preferred_microphone(std::optional<std::string> name) {
  std::lock_guard lock(preferred_mutex);
  preferred_name = std::move(name);
}

std::optional<std::string> preferred_microphone() {
  std::lock_guard lock(preferred_mutex);
  return preferred_name;
}

MicrophoneList list_microphones(MicrophoneEnumeration& enumeration) {
  MicrophoneList list;
  for (const auto& device :
       enumeration.input_devices().value_or(std::vector<MicrophoneEnumeration::Device>{})) {
    if (!device.name || blank(*device.name)) continue;
    if (std::find(list.devices.begin(), list.devices.end(), *device.name) != list.devices.end())
      continue;
    list.devices.push_back(*device.name);
  }
  if (auto def = enumeration.default_input_device()) list.default_device = def->name;
  return list;
}

std::expected<ChosenMicrophone, CaptureError> choose_microphone(
    MicrophoneEnumeration& enumeration, const std::optional<std::string>& preferred) {
  if (preferred) {
    for (const auto& device :
         enumeration.input_devices().value_or(std::vector<MicrophoneEnumeration::Device>{})) {
      if (device.name.value_or("") != *preferred) continue;
      auto config = enumeration.default_config(device);
      if (config && usable(*config)) return ChosenMicrophone{device, *config};
      break;  // only the first device of that name is tried
    }
  }
  auto device = enumeration.default_input_device();
  if (!device) return std::unexpected(CaptureError::device("no default microphone is available"));
  auto config = enumeration.default_config(*device);
  if (!config)
    return std::unexpected(
        CaptureError::device("microphone configuration failed: " + config.error()));
  if (!usable(*config)) {
    return std::unexpected(CaptureError::device(
        "microphone format is unsupported: " + std::to_string(config->sample_rate) + " Hz, " +
        std::to_string(config->channels) + " channels"));
  }
  return ChosenMicrophone{*device, *config};
}

std::expected<std::vector<float>, CaptureError> decode_float32_audio_buffers(
    std::span<const SystemAudioBuffer::Plane> planes, std::uint32_t channels) {
  if (channels == 0 || planes.empty()) return std::unexpected(invalid_input());
  auto floats = [](const SystemAudioBuffer::Plane& plane) {
    std::vector<float> out(plane.bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), plane.bytes.data(), out.size() * 4);
    return out;
  };
  if (planes.size() == 1) {
    const auto& plane = planes[0];
    if (plane.channels != channels || plane.bytes.empty() || plane.bytes.size() % 4 != 0)
      return std::unexpected(invalid_input());
    auto out = floats(plane);
    if (out.size() % channels != 0) return std::unexpected(invalid_input());
    return out;
  }
  if (planes.size() != channels) return std::unexpected(invalid_input());
  const std::size_t length = planes[0].bytes.size();
  for (const auto& plane : planes) {
    if (plane.channels != 1 || plane.bytes.empty() || plane.bytes.size() % 4 != 0 ||
        plane.bytes.size() != length)
      return std::unexpected(invalid_input());
  }
  const std::size_t frames = length / 4;
  std::vector<float> out(frames * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const auto plane = floats(planes[c]);
    for (std::size_t f = 0; f < frames; ++f) out[f * channels + c] = plane[f];
  }
  return out;
}

namespace {

// The text of the first check a system-audio buffer fails, or its samples.
std::expected<std::vector<float>, std::string> checked_system_audio(
    const SystemAudioBuffer& buffer) {
  const std::uint32_t layout =
      buffer.format_flags & (kFormatFlagIsFloat | kFormatFlagIsBigEndian | kFormatFlagIsPacked);
  if (buffer.format_id != kLinearPcm || layout != (kFormatFlagIsFloat | kFormatFlagIsPacked) ||
      buffer.bits_per_channel != 32)
    return std::unexpected("system audio is not packed native-endian float32 PCM");
  if (!std::isfinite(buffer.sample_rate) || buffer.sample_rate < 16'000.0 ||
      buffer.sample_rate > 4'294'967'295.0)
    return std::unexpected("system audio sample rate is invalid");
  if (buffer.channels < 1 || buffer.channels > 65'535)
    return std::unexpected("system audio channel count is invalid");
  if (!std::isfinite(buffer.timestamp_seconds) || buffer.timestamp_seconds < 0.0)
    return std::unexpected("system audio timestamp is invalid");
  if (buffer.planes.empty()) return std::unexpected("system audio buffer layout is invalid");
  for (const auto& plane : buffer.planes)
    if (plane.bytes.empty()) return std::unexpected("system audio buffer layout is invalid");
  auto samples = decode_float32_audio_buffers(buffer.planes, buffer.channels);
  if (!samples) return std::unexpected("system audio buffer layout is invalid");
  return std::move(*samples);
}

}  // namespace

void deliver_system_audio(AudioCallbackAdapter& adapter, SourceErrorSlot& slot,
                          std::atomic<bool>& stop, const SystemAudioBuffer& buffer,
                          SteadyTime callback_instant) {
  auto samples = checked_system_audio(buffer);
  if (!samples) {
    report_source_error(adapter, slot, stop, CaptureError::device(samples.error()).message());
    return;
  }
  const auto host_time = std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::llround(buffer.timestamp_seconds * 1e9)));
  const auto rate = static_cast<std::uint32_t>(std::llround(buffer.sample_rate));
  deliver_audio(adapter, slot, stop, callback_instant, host_time, rate,
                static_cast<std::uint16_t>(buffer.channels), std::move(*samples));
}

CapturePermissions request_missing_with(PermissionBackend& backend) {
  PermissionState microphone = backend.microphone_status();
  PermissionState screen = backend.screen_capture_preflight() ? PermissionState::Granted
                                                              : PermissionState::NotDetermined;
  if (microphone == PermissionState::NotDetermined) {
    backend.request_microphone();
    microphone = backend.microphone_status();
  }
  if (microphone == PermissionState::Denied || microphone == PermissionState::Restricted) {
    backend.open_settings(PermissionSettingsPane::Microphone);
  } else if (microphone == PermissionState::Granted && screen != PermissionState::Granted) {
    screen = backend.request_screen_capture() ? PermissionState::Granted : PermissionState::Denied;
    if (screen == PermissionState::Denied)
      backend.open_settings(PermissionSettingsPane::ScreenCapture);
  }
  return {microphone, screen};
}

}  // namespace quarn::recording
