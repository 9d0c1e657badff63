// The capture of one recording: a worker thread that starts one thread per audio source, orders
// their buffers on the track timeline, encodes both tracks, commits their progress into the
// manifest at every checkpoint, answers pause and resume, and at the end finishes both tracks
// or records the failure in the manifest.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "recording/capture/recording_capture_interfaces.h"

namespace quarn::recording {

// The two sources of a capture: microphone first, then system audio.
struct CaptureSources {
  std::unique_ptr<AudioSource> microphone;
  std::unique_ptr<AudioSource> system_audio;
};
using CaptureSourceMaker = std::function<CaptureSources()>;
using SteadyNow = std::function<SteadyTime()>;

// The Ogg serial numbers of the two tracks: the first four bytes of a fresh version-4 UUID each,
// read little-endian; the system serial's lowest bit is flipped when the two are equal.
std::pair<std::uint32_t, std::uint32_t> draw_track_serials(
    const std::function<std::string()>& new_uuid);

using CaptureResult = std::expected<FinalCheckpoints, RecordingError>;

struct CaptureCommand {
  enum class Kind : std::uint8_t { Pause, Resume, Stop };
  Kind kind = Kind::Stop;
  CaptureTime at;
  ChannelSender<std::expected<void, RecordingError>> reply;  // Pause and Resume only
};

// The sources are made by the maker handed in (the audio layer lives above this library).
class PlatformCaptureFactory final : public CaptureFactory {
 public:
  explicit PlatformCaptureFactory(
      CaptureSourceMaker make_sources,
      SteadyNow now = [] { return std::chrono::steady_clock::now(); });
  std::expected<std::unique_ptr<PreparedCapture>, RecordingError> prepare() override;

 private:
  CaptureSourceMaker make_sources_;
  SteadyNow now_;
};

class PreparedSourceCapture final : public PreparedCapture {
 public:
  PreparedSourceCapture(CaptureSources sources, SteadyNow now)
      : sources_(std::move(sources)), now_(std::move(now)) {}
  // CaptureUnavailable when the worker thread cannot be made; nothing is written then.
  std::expected<std::unique_ptr<ActiveCapture>, RecordingError>
      start(CaptureStartContext context) && override;

 private:
  CaptureSources sources_;
  SteadyNow now_;
};

class SourceActiveCapture final : public ActiveCapture {
 public:
  struct Outcome {
    std::mutex mutex;
    std::optional<CaptureResult> result;  // absent when the worker ended without one
    std::atomic<bool> finished{false};
  };

  SourceActiveCapture(ChannelSender<CaptureCommand> commands, SteadyTime time_base, SteadyNow now,
                      StopFlag stop, std::shared_ptr<Outcome> outcome, std::thread worker);
  // Stops the capture and waits for its worker; the result is dropped.
  ~SourceActiveCapture() override;

  std::expected<void, RecordingError> pause() override;
  std::expected<void, RecordingError> resume() override;
  std::expected<FinalCheckpoints, RecordingError> stop() override;
  bool is_finished() const override;

 private:
  std::expected<void, RecordingError> command(CaptureCommand::Kind kind);

  ChannelSender<CaptureCommand> commands_;
  SteadyTime time_base_;
  SteadyNow now_;
  StopFlag stop_;
  std::shared_ptr<Outcome> outcome_;
  std::optional<std::thread> worker_;
};

// The worker's body; nullopt when it ended without a result (a source thread could not be made
// or ended without returning).
std::optional<CaptureResult> run_capture_worker(ChannelReceiver<CaptureCommand> commands,
                                                CaptureStartContext context, CaptureSources sources,
                                                SteadyTime time_base, StopFlag stop);

}  // namespace quarn::recording
