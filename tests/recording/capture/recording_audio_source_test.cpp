#include "recording/capture/recording_audio_source.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quarn::recording {
namespace recording_audio_source_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const SteadyTime kBase = SteadyTime{} + std::chrono::seconds(100);

std::vector<float> frames(std::size_t count, std::uint16_t channels = 1) {
  return std::vector<float>(count * channels, 0.25f);
}

struct Source {
  explicit Source(std::size_t capacity = 64) {
    auto [sender, receiver] = make_channel<CaptureEvent>(capacity);
    events = std::move(receiver);
    adapter = std::make_unique<AudioCallbackAdapter>(std::move(sender), kBase, TrackKind::Mic);
  }
  void deliver(milliseconds at, std::optional<nanoseconds> host, std::uint32_t rate,
               std::uint16_t channels, std::vector<float> samples) {
    deliver_audio(*adapter, slot, stop, kBase + at, host, rate, channels, std::move(samples));
  }
  std::vector<CaptureEvent> drain() {
    std::vector<CaptureEvent> out;
    for (auto e = events.try_recv(); e.item; e = events.try_recv())
      out.push_back(std::move(*e.item));
    return out;
  }
  std::optional<std::string> error() {
    std::lock_guard lock(slot.mutex);
    return slot.text;
  }

  ChannelReceiver<CaptureEvent> events;
  std::unique_ptr<AudioCallbackAdapter> adapter;
  SourceErrorSlot slot;
  std::atomic<bool> stop{false};
};

CaptureTime ms(std::uint64_t v) { return CaptureTime::from_millis(v); }

TEST(AudioCallbackAdapterTest, StampsBuffersByTheDeviceClockOnceAnchored) {
  Source source;
  // 480 frames at 48 kHz are 10 ms: the buffer that ends at 100 ms began at 90 ms.
  source.deliver(milliseconds(100), nanoseconds(5'000'000'000), 48'000, 2, frames(480, 2));
  // 10 ms later on the device clock, whatever the callback instant says.
  source.deliver(milliseconds(180), nanoseconds(5'010'000'000), 48'000, 2, frames(480, 2));
  source.deliver(milliseconds(181), nanoseconds(5'000'000'000 + 1'000'000'000), 48'000, 2,
                 frames(480, 2));
  auto events = source.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].timestamp(), ms(90));
  EXPECT_EQ(events[1].timestamp(), ms(100));
  EXPECT_EQ(events[2].timestamp(), ms(1'090));
  const auto& audio = std::get<CaptureEvent::Audio>(events[0].value);
  EXPECT_EQ(audio.sample_rate, 48'000u);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.samples.size(), 960u);
  EXPECT_FALSE(source.error());

  // A host time before the anchor is refused, reported and stops the capture.
  source.deliver(milliseconds(200), nanoseconds(4'999'000'000), 48'000, 2, frames(480, 2));
  EXPECT_EQ(source.error(), "audio capture input is invalid");
  EXPECT_TRUE(source.stop);
  auto failed = source.drain();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<CaptureEvent::Failed>(failed[0].value).message,
            "audio capture input is invalid");
}

TEST(AudioCallbackAdapterTest, WithoutHostTimeTheCallbackInstantEndsTheBuffer) {
  Source source;
  source.deliver(milliseconds(5), std::nullopt, 48'000, 1, frames(480));  // would start at -5 ms
  source.deliver(milliseconds(50), std::nullopt, 48'000, 1, frames(480));
  auto events = source.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].timestamp(), ms(0));
  EXPECT_EQ(events[1].timestamp(), ms(40));
}

TEST(AudioCallbackAdapterTest, MalformedBuffersAreInvalidInput) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t samples;
  };
  const Case cases[] = {
      {"no channels", 48'000, 0, 480}, {"ragged", 48'000, 2, 481}, {"rate 0", 0, 1, 480}};
  for (const Case& c : cases) {
    Source source;
    auto result = source.adapter->audio(kBase + milliseconds(20), std::nullopt, c.rate, c.channels,
                                        std::vector<float>(c.samples));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, CaptureErrorKind::InvalidInput) << c.name;
    EXPECT_TRUE(source.drain().empty()) << c.name;
  }
}

TEST(AudioCallbackAdapterTest, RefusedBuffersComeBackAsOneDroppedEvent) {
  for (bool at_finish : {false, true}) {
    SCOPED_TRACE(at_finish ? "at the end of the source" : "before the next buffer");
    Source source(2);
    for (int i = 0; i < 5; ++i)  // two fit, three are refused (at 20, 30 and 40 ms)
      source.deliver(milliseconds(10 * (i + 1)), std::nullopt, 48'000, 1, frames(480));
    EXPECT_EQ(source.drain().size(), 2u);
    if (at_finish) {
      EXPECT_TRUE(finish_source(*source.adapter, source.slot));
    } else {
      source.deliver(milliseconds(60), std::nullopt, 48'000, 1, frames(480));
    }
    auto events = source.drain();
    ASSERT_EQ(events.size(), at_finish ? 1u : 2u);
    const auto& dropped = std::get<CaptureEvent::Dropped>(events[0].value);
    EXPECT_EQ(dropped.frames, 1'440u);
    EXPECT_EQ(dropped.timestamp, ms(20));
    EXPECT_EQ(dropped.sample_rate, 48'000u);
    if (!at_finish) {
      EXPECT_EQ(events[1].timestamp(), ms(50));
    }
    EXPECT_EQ(source.adapter->drops().dropped_frames, 0u);
  }
}

TEST(AudioSourceTest, FinishSourceAnswersWithTheFirstReportedError) {
  Source source;
  report_source_error(*source.adapter, source.slot, source.stop, "microphone stream failed: one");
  report_source_error(*source.adapter, source.slot, source.stop, "microphone stream failed: two");
  EXPECT_EQ(source.drain().size(), 2u) << "every report reaches the channel";
  auto result = finish_source(*source.adapter, source.slot);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "audio capture device failed: microphone stream failed: one");
}

template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(SampleConversionTest, FullScaleTable) {
  struct Case {
    SampleFormat format;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {SampleFormat::I8, bytes_of<std::int8_t>({-128, 64, 0}), {-1.0f, 0.5f, 0.0f}},
      {SampleFormat::I16, bytes_of<std::int16_t>({-32768, 16384}), {-1.0f, 0.5f}},
      {SampleFormat::I24, bytes_of<std::int32_t>({-8388608, 4194304}), {-1.0f, 0.5f}},
      {SampleFormat::I32, bytes_of<std::int32_t>({INT32_MIN, 1 << 30}), {-1.0f, 0.5f}},
      {SampleFormat::I64, bytes_of<std::int64_t>({INT64_MIN}), {-1.0f}},
      {SampleFormat::U8, bytes_of<std::uint8_t>({0, 128, 192}), {-1.0f, 0.0f, 0.5f}},
      {SampleFormat::U16, bytes_of<std::uint16_t>({0, 49152}), {-1.0f, 0.5f}},
      {SampleFormat::U24, bytes_of<std::uint32_t>({0, 8388608, 12582912}), {-1.0f, 0.0f, 0.5f}},
      {SampleFormat::U32, bytes_of<std::uint32_t>({2147483648u}), {0.0f}},
      {SampleFormat::U64, bytes_of<std::uint64_t>({0}), {-1.0f}},
      {SampleFormat::F32, bytes_of<float>({0.125f, -2.0f}), {0.125f, -2.0f}},
      {SampleFormat::F64, bytes_of<double>({0.25, -0.1}), {0.25f, static_cast<float>(-0.1)}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(convert_samples(c.format, c.bytes), c.expected) << sample_format_name(c.format);
}

std::vector<std::uint8_t> float_bytes(std::size_t count, float first, float step) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = first + step * static_cast<float>(i);
  std::vector<std::uint8_t> out(count * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(SystemAudioDecodeTest, LayoutsTable) {
  const auto left = float_bytes(480, 0.0f, 1.0f);
  const auto right = float_bytes(480, -1.0f, -1.0f);
  const auto shorter = float_bytes(479, 0.0f, 1.0f);
  const auto interleaved = float_bytes(960, 0.0f, 1.0f);
  using Plane = SystemAudioBuffer::Plane;

  auto planar = decode_float32_audio_buffers(std::vector<Plane>{{left, 1}, {right, 1}}, 2);
  ASSERT_TRUE(planar);
  ASSERT_EQ(planar->size(), 960u);
  EXPECT_EQ((*planar)[0], 0.0f);
  EXPECT_EQ((*planar)[1], -1.0f);
  EXPECT_EQ((*planar)[958], 479.0f);
  EXPECT_EQ((*planar)[959], -480.0f);
  auto single = decode_float32_audio_buffers(std::vector<Plane>{{interleaved, 2}}, 2);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 960u);

  const std::vector<std::vector<Plane>> invalid = {
      {{left, 1}, {shorter, 1}},           // unequal lengths
      {{left, 2}, {right, 1}},             // a two-channel plane in a planar list
      {{left, 1}, {right, 1}, {left, 1}},  // three planes for stereo
      {{interleaved, 1}},                  // one plane that is not the stream's layout
      {},
  };
  for (const auto& planes : invalid) {
    auto result = decode_float32_audio_buffers(planes, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CaptureErrorKind::InvalidInput);
  }
}

TEST(SystemAudioDecodeTest, BufferChecksTable) {
  const auto data = float_bytes(960, 0.0f, 0.0f);
  auto buffer = [&] {
    SystemAudioBuffer b;
    b.format_id = kLinearPcm;
    b.format_flags = kFormatFlagIsFloat | kFormatFlagIsPacked;
    b.bits_per_channel = 32;
    b.sample_rate = 48'000;
    b.channels = 2;
    b.timestamp_seconds = 1.0;
    b.planes = {{data, 2}};
    return b;
  };
  const std::string not_float = "system audio is not packed native-endian float32 PCM";
  struct Case {
    const char* name;
    std::function<void(SystemAudioBuffer&)> change;
    std::optional<std::string> error;  // nullopt: accepted
    std::uint32_t rate = 48'000;
  };
  const Case cases[] = {
      {"as delivered", [](auto&) {}, std::nullopt},
      {"16-bit PCM",
       [](auto& b) {
         b.format_flags = kFormatFlagIsPacked;
         b.bits_per_channel = 16;
       },
       not_float},
      {"big-endian float", [](auto& b) { b.format_flags |= kFormatFlagIsBigEndian; }, not_float},
      {"64-bit float", [](auto& b) { b.bits_per_channel = 64; }, not_float},
      {"44,100.4 Hz", [](auto& b) { b.sample_rate = 44'100.4; }, std::nullopt, 44'100},
      {"8,000 Hz", [](auto& b) { b.sample_rate = 8'000; }, "system audio sample rate is invalid"},
      {"negative time", [](auto& b) { b.timestamp_seconds = -0.5; },
       "system audio timestamp is invalid"},
      {"indefinite time", [](auto& b) { b.timestamp_seconds = NAN; },
       "system audio timestamp is invalid"},
      {"zero time", [](auto& b) { b.timestamp_seconds = 0.0; }, std::nullopt},
      {"no channels", [](auto& b) { b.channels = 0; }, "system audio channel count is invalid"},
      {"empty plane", [](auto& b) { b.planes[0].bytes = {}; },
       "system audio buffer layout is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source;
    SystemAudioBuffer b = buffer();
    c.change(b);
    deliver_system_audio(*source.adapter, source.slot, source.stop, b, kBase + milliseconds(30));
    auto events = source.drain();
    ASSERT_EQ(events.size(), 1u);
    if (c.error) {
      EXPECT_EQ(source.error(), "audio capture device failed: " + *c.error);
      EXPECT_TRUE(source.stop);
    } else {
      EXPECT_FALSE(source.error());
      EXPECT_EQ(std::get<CaptureEvent::Audio>(events[0].value).sample_rate, c.rate);
    }
  }
}

class FakeEnumeration final : public MicrophoneEnumeration {
 public:
  std::optional<std::vector<Device>> devices;
  std::optional<Device> default_device;
  std::map<std::string, std::expected<InputConfig, std::string>> configs;

  std::optional<std::vector<Device>> input_devices() override { return devices; }
  std::optional<Device> default_input_device() override { return default_device; }
  std::expected<InputConfig, std::string> default_config(const Device& device) override {
    auto it = configs.find(device.id);
    return it == configs.end() ? std::unexpected("gone") : it->second;
  }
};

TEST(MicrophoneListTest, BlankAndRepeatedNamesAreLeftOut) {
  FakeEnumeration e;
  e.devices = {{{"a", "Mic"}, {"b", "  "}, {"c", "Mic"}, {"d", "Mic "}, {"e", std::nullopt}}};
  e.default_device = {"d", "Mic "};
  EXPECT_EQ(list_microphones(e), (MicrophoneList{{"Mic", "Mic "}, "Mic "}));
  e.devices.reset();
  e.default_device.reset();
  EXPECT_EQ(list_microphones(e), MicrophoneList{});
}

TEST(MicrophoneChoiceTest, PreferenceFallsBackSilentlyToTheDefault) {
  FakeEnumeration e;
  e.devices = {{{"low", "Desk"}, {"usb", "Desk"}, {"default", "Built-in"}}};
  e.default_device = {"default", "Built-in"};
  e.configs = {{"low", InputConfig{8'000, 1, "i16"}},
               {"usb", InputConfig{48'000, 2, "i16"}},
               {"default", InputConfig{44'100, 1, "f32"}}};
  struct Case {
    std::optional<std::string> preferred;
    std::string chosen;
  };
  const Case cases[] = {
      {std::nullopt, "default"},
      {"Missing", "default"},
      {"Desk", "default"},  // the first "Desk" records at 8 kHz; the second is never tried
      {"Built-in", "default"},
  };
  for (const Case& c : cases) {
    auto chosen = choose_microphone(e, c.preferred);
    ASSERT_TRUE(chosen) << c.preferred.value_or("none");
    EXPECT_EQ(chosen->device.id, c.chosen);
  }
  e.devices->erase(e.devices->begin());
  EXPECT_EQ(choose_microphone(e, "Desk")->device.id, "usb");

  e.configs["default"] = InputConfig{8'000, 1, "i16"};
  EXPECT_EQ(choose_microphone(e, std::nullopt).error().message(),
            "audio capture device failed: microphone format is unsupported: 8000 Hz, 1 channels");
  e.configs["default"] = std::unexpected("busy");
  EXPECT_EQ(choose_microphone(e, std::nullopt).error().message(),
            "audio capture device failed: microphone configuration failed: busy");
  e.default_device.reset();
  EXPECT_EQ(choose_microphone(e, std::nullopt).error().message(),
            "audio capture device failed: no default microphone is available");
}

class FakePermissions final : public PermissionBackend {
 public:
  PermissionState status = PermissionState::Granted;
  PermissionState after_request = PermissionState::Granted;
  bool preflight = true;
  bool screen_answer = false;
  bool mic_requested = false, screen_requested = false;
  std::vector<PermissionSettingsPane> panes;

  PermissionState microphone_status() override { return status; }
  bool screen_capture_preflight() override { return preflight; }
  void request_microphone() override {
    mic_requested = true;
    status = after_request;
  }
  bool request_screen_capture() override {
    screen_requested = true;
    return screen_answer;
  }
  void open_settings(PermissionSettingsPane pane) override { panes.push_back(pane); }
};

TEST(CapturePermissionsTest, RequestMissingTable) {
  using S = PermissionState;
  using P = PermissionSettingsPane;
  struct Case {
    const char* name;
    S status, after_request;
    bool preflight, screen_answer;
    CapturePermissions expected;
    bool mic_requested, screen_requested;
    std::vector<P> panes;
  };
  const Case cases[] = {
      {"both granted",
       S::Granted,
       S::Granted,
       true,
       false,
       {S::Granted, S::Granted},
       false,
       false,
       {}},
      {"microphone asked",
       S::NotDetermined,
       S::Granted,
       true,
       false,
       {S::Granted, S::Granted},
       true,
       false,
       {}},
      {"microphone still undecided",
       S::NotDetermined,
       S::NotDetermined,
       false,
       true,
       {S::NotDetermined, S::NotDetermined},
       true,
       false,
       {}},
      {"microphone denied",
       S::Denied,
       S::Denied,
       false,
       true,
       {S::Denied, S::NotDetermined},
       false,
       false,
       {P::Microphone}},
      {"microphone restricted",
       S::Restricted,
       S::Restricted,
       true,
       true,
       {S::Restricted, S::Granted},
       false,
       false,
       {P::Microphone}},
      {"screen refused",
       S::Granted,
       S::Granted,
       false,
       false,
       {S::Granted, S::Denied},
       false,
       true,
       {P::ScreenCapture}},
      {"screen given",
       S::Granted,
       S::Granted,
       false,
       true,
       {S::Granted, S::Granted},
       false,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePermissions backend;
    backend.status = c.status;
    backend.after_request = c.after_request;
    backend.preflight = c.preflight;
    backend.screen_answer = c.screen_answer;
    EXPECT_EQ(request_missing_with(backend), c.expected);
    EXPECT_EQ(backend.mic_requested, c.mic_requested);
    EXPECT_EQ(backend.screen_requested, c.screen_requested);
    EXPECT_EQ(backend.panes, c.panes);
  }
}

}  // namespace recording_audio_source_test
}  // namespace quarn::recording
