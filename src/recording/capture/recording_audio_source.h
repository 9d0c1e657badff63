// What the microphone and the system-audio sources share whatever the audio layer: stamping each
// delivered buffer with a capture time and offering it to the capture's event channel without
// ever waiting, counting what a full channel refused, keeping a source's first error, and the
// end of a source. Also the sample conversions, the choice and listing of microphones over an
// enumeration seam, the checks of a system-audio buffer, and the permission pass over a
// permission backend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/capture/recording_capture_interfaces.h"

namespace quarn::recording {

// Frames a source lost to a full channel since its last Dropped event.
struct DropCounter {
  std::atomic<std::uint64_t> dropped_frames{0};
  // Capture time of the first lost frame in nanoseconds plus one; 0 for none.
  std::atomic<std::uint64_t> first_dropped_at{0};
  std::atomic<std::uint32_t> dropped_rate{0};
};

// The first error a source reported.
struct SourceErrorSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Turns an audio layer's callbacks into capture events. Safe to call from the layer's thread.
class AudioCallbackAdapter {
 public:
  AudioCallbackAdapter(CaptureEventSender events, SteadyTime time_base, TrackKind source)
      : events_(std::move(events)), time_base_(time_base), source_(source) {}

  // One delivered buffer of interleaved samples. `callback_instant` is when the layer handed it
  // over (the end of the buffer); `host_time`, when the layer has one, is the buffer's position
  // on the device's own clock. The first buffer with a host time anchors that clock; every later
  // one is placed by its distance from the anchor. A full or closed channel is no error.
  std::expected<void, CaptureError> audio(SteadyTime callback_instant,
                                          std::optional<std::chrono::nanoseconds> host_time,
                                          std::uint32_t sample_rate, std::uint16_t channels,
                                          std::vector<float> samples);

  TrackKind source() const { return source_; }
  const CaptureEventSender& events() const { return events_; }
  DropCounter& drops() { return drops_; }
  // Lets go of the channel (the source has ended).
  void close() { events_.reset(); }

 private:
  void offer_pending_drops();

  CaptureEventSender events_;
  SteadyTime time_base_;
  TrackKind source_;
  std::mutex clock_mutex_;
  std::optional<std::pair<std::chrono::nanoseconds, CaptureTime>> anchor_;  // (host, capture)
  DropCounter drops_;
};

// Offers a Failed event, keeps `message` if it is the source's first error, and sets the stop
// flag, which ends both sources of the capture.
void report_source_error(AudioCallbackAdapter& adapter, SourceErrorSlot& slot,
                         std::atomic<bool>& stop, const std::string& message);

// The data callback's step: hands the buffer to the adapter and reports a refused buffer as the
// source's error.
void deliver_audio(AudioCallbackAdapter& adapter, SourceErrorSlot& slot, std::atomic<bool>& stop,
                   SteadyTime callback_instant, std::optional<std::chrono::nanoseconds> host_time,
                   std::uint32_t sample_rate, std::uint16_t channels, std::vector<float> samples);

// The end of a source, after its stream stopped: offers what is left of the lost frames, then
// answers with the first reported error as a device error, or success.
std::expected<void, CaptureError> finish_source(AudioCallbackAdapter& adapter,
                                                SourceErrorSlot& slot);

// Sample formats of an audio layer; 24-bit integers come in 32-bit containers.
enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format);  // "i8" ... "f64"
std::size_t sample_format_bytes(SampleFormat format);
// Native-endian samples of `format` to float at full scale: signed x * 2^-(N-1), unsigned
// (x - 2^(N-1)) * 2^-(N-1), f64 narrowed. A trailing partial sample is ignored.
std::vector<float> convert_samples(SampleFormat format, std::span<const std::uint8_t> bytes);

// The preferred microphone of this process (absent: the default input device).
void set_preferred_microphone(std::optional<std::string> name);
std::optional<std::string> preferred_microphone();

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string format;  // "i16", "f32", ... or a format the capture cannot read (e.g. "dsdu8")
};

// What choosing and listing microphones needs of the audio layer.
class MicrophoneEnumeration {
 public:
  struct Device {
    std::string id;                   // the layer's own handle
    std::optional<std::string> name;  // nullopt when it cannot be read
  };
  virtual ~MicrophoneEnumeration() = default;
  // The input devices in the layer's order; nullopt when they cannot be enumerated.
  virtual std::optional<std::vector<Device>> input_devices() = 0;
  virtual std::optional<Device> default_input_device() = 0;
  // The device's default input configuration, or the layer's error text.
  virtual std::expected<InputConfig, std::string> default_config(const Device& device) = 0;
};

struct MicrophoneList {
  std::vector<std::string> devices;
  std::optional<std::string> default_device;
  bool operator==(const MicrophoneList&) const = default;
};

// Names as read, in order; unreadable, blank (Unicode white space only) and repeated names
// are left out.
MicrophoneList list_microphones(MicrophoneEnumeration& enumeration);

struct ChosenMicrophone {
  MicrophoneEnumeration::Device device;
  InputConfig config;
};
// The first device named `preferred` when its configuration is usable (16 kHz or more, at least
// one channel), otherwise the default input device, whose configuration must be usable.
std::expected<ChosenMicrophone, CaptureError> choose_microphone(
    MicrophoneEnumeration& enumeration, const std::optional<std::string>& preferred);

// One delivery of system audio as the layer describes it.
struct SystemAudioBuffer {
  struct Plane {
    std::span<const std::uint8_t> bytes;
    std::uint32_t channels = 0;
  };
  std::uint32_t format_id = 0;  // kLinearPcm for PCM
  std::uint32_t format_flags = 0;
  std::uint32_t bits_per_channel = 0;
  double sample_rate = 0;
  std::uint32_t channels = 0;
  double timestamp_seconds = 0;  // the buffer's time on the stream's clock
  std::vector<Plane> planes;     // one interleaved plane, or one plane per channel
};
inline constexpr std::uint32_t kLinearPcm = 0x6c70636d;  // "lpcm"
inline constexpr std::uint32_t kFormatFlagIsFloat = 1;
inline constexpr std::uint32_t kFormatFlagIsBigEndian = 2;
inline constexpr std::uint32_t kFormatFlagIsPacked = 8;

// Interleaved floats of one interleaved plane or of one plane per channel; InvalidInput for
// any other layout.
std::expected<std::vector<float>, CaptureError> decode_float32_audio_buffers(
    std::span<const SystemAudioBuffer::Plane> planes, std::uint32_t channels);

// Checks a system-audio buffer, decodes it and hands it to the adapter. A bad buffer is reported
// (it ends the capture) with the text of the check it failed.
void deliver_system_audio(AudioCallbackAdapter& adapter, SourceErrorSlot& slot,
                          std::atomic<bool>& stop, const SystemAudioBuffer& buffer,
                          SteadyTime callback_instant);

// Capture permissions.
enum class PermissionSettingsPane : std::uint8_t { Microphone, ScreenCapture };

class PermissionBackend {
 public:
  virtual ~PermissionBackend() = default;
  virtual PermissionState microphone_status() = 0;
  virtual bool screen_capture_preflight() = 0;  // never prompts
  virtual void request_microphone() = 0;        // returns once the user answered
  virtual bool request_screen_capture() = 0;
  virtual void open_settings(PermissionSettingsPane pane) = 0;  // best effort
};

// Reads both permissions, asks for an undecided microphone, asks for screen capture once the
// microphone is granted, and opens the settings of a refused one.
CapturePermissions request_missing_with(PermissionBackend& backend);

}  // namespace quarn::recording
