#include "recording/capture/recording_capture_worker.h"

#include <pthread.h>

#include <system_error>
#include <vector>

#include "common/ids.h"
#include "recording/capture/recording_encoder.h"

namespace quarn::recording {

namespace {

using Reply = std::expected<void, RecordingError>;
using SourceResult = std::expected<void, CaptureError>;

constexpr std::chrono::milliseconds kEventWait{10};
constexpr std::size_t kLastErrorLimit = 4'096;

RecordingError invalid_command() {
  return RecordingError::capture_failed(CaptureError{CaptureErrorKind::InvalidInput}.message());
}

std::uint32_t serial_from_uuid(const std::string& uuid) {
  // The first four bytes are the first eight hex digits of the canonical text.
  auto nibble = [](char c) -> std::uint32_t {
    return c <= '9' ? static_cast<std::uint32_t>(c - '0')
                    : static_cast<std::uint32_t>(c - 'a' + 10);
  };
  std::uint32_t serial = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t byte = nibble(uuid[2 * i]) << 4 | nibble(uuid[2 * i + 1]);
    serial |= byte << (8 * i);
  }
  return serial;
}

CaptureTime capture_time_between(SteadyTime base, SteadyTime now) {
  if (now <= base) return {};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - base).count();
  return CaptureTime::from_nanos(static_cast<std::uint64_t>(nanos));
}

TrackCheckpoints as_checkpoints(const std::pair<TrackCheckpoint, TrackCheckpoint>& pair) {
  return {pair.first, pair.second};
}

// The worker's state for one capture: the timeline, the encoders and where progress goes.
class CaptureWorker {
 public:
  CaptureWorker(CaptureStartContext context, AlignedTrackEncoders encoders)
      : context_(std::move(context)), encoders_(std::move(encoders)) {}

  TimelineAssembler& timeline() { return timeline_; }

  // Whether the five-hour cap was reached, or the error that ends the capture.
  std::expected<bool, RecordingError> ingest(CaptureEvent event) {
    if (auto pushed = timeline_.push(std::move(event)); !pushed)
      return std::unexpected(capture_error(pushed.error()));
    auto ready = timeline_.drain_ready();
    if (!ready) return std::unexpected(capture_error(ready.error()));
    if (auto persisted = persist(*ready); !persisted) return std::unexpected(persisted.error());
    return ready->reached_limit;
  }

  // Encodes aligned samples and commits every checkpoint reached into the manifest.
  std::expected<void, RecordingError> persist(const AlignedTracks& tracks) {
    auto checkpoints = encoders_->push_aligned(tracks.mic, tracks.system);
    if (!checkpoints)
      return std::unexpected(RecordingError::capture_failed(message(checkpoints.error())));
    for (const auto& pair : *checkpoints) {
      auto committed = context_.owner.commit_progress(*context_.store, context_.recording_id,
                                                      as_checkpoints(pair));
      if (!committed) return std::unexpected(RecordingError(committed.error()));
    }
    return {};
  }

  CaptureResult finish_normally(bool at_cap) {
    auto rest = timeline_.finish();
    if (!rest) return finish_failed(capture_error(rest.error()));
    if (auto persisted = persist(*rest); !persisted) return std::unexpected(persisted.error());
    auto last = std::exchange(encoders_, std::nullopt)->finish();
    if (!last) return std::unexpected(RecordingError::capture_failed(message(last.error())));
    const TrackCheckpoints final_checkpoints = as_checkpoints(*last);
    if (at_cap) {
      auto frozen = context_.owner.stop(*context_.store, context_.recording_id, final_checkpoints);
      if (!frozen) return std::unexpected(RecordingError(frozen.error()));
    }
    return final_checkpoints;
  }

  // Keeps what both tracks hold up to the failure, then freezes the manifest with the error
  // (or, when nothing was committed, marks it).
  CaptureResult finish_failed(RecordingError error) {
    const std::string text = message(error);
    (void)timeline_.push(CaptureEvent{CaptureEvent::Failed{text, TrackKind::Mic}});
    AlignedTracks prefix = std::move(timeline_).finish_valid_prefix();
    (void)persist(prefix);
    bool frozen = false;
    auto last = std::exchange(encoders_, std::nullopt)->finish();
    if (last && last->first.committed_samples_16k > 0 && !text.empty() &&
        text.size() <= kLastErrorLimit) {
      frozen =
          context_.owner.freeze(*context_.store, context_.recording_id, as_checkpoints(*last), text)
              .has_value();
    }
    if (!frozen) (void)context_.owner.record_error(*context_.store, context_.recording_id, text);
    return std::unexpected(std::move(error));
  }

 private:
  CaptureStartContext context_;
  std::optional<AlignedTrackEncoders> encoders_;
  TimelineAssembler timeline_;
};

// Answers one pause or resume against the timeline's pauses.
Reply apply_command(PauseMap& pauses, const CaptureCommand& command) {
  if (command.kind == CaptureCommand::Kind::Pause) {
    if (pauses.open_since ||
        (!pauses.intervals.empty() && command.at < pauses.intervals.back().second))
      return std::unexpected(invalid_command());
    pauses.open_since = command.at;
    return {};
  }
  const auto open = std::exchange(pauses.open_since, std::nullopt);
  if (!open || command.at < *open) return std::unexpected(invalid_command());
  pauses.intervals.emplace_back(*open, command.at);
  return {};
}

struct SourceThread {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> returned;
};

// Sets the stop flag when the worker leaves, so that its source threads end before they are
// joined, whatever way it leaves.
struct StopOnExit {
  StopFlag stop;
  ~StopOnExit() { stop->store(true); }
};

}  // namespace

std::pair<std::uint32_t, std::uint32_t> draw_track_serials(
    const std::function<std::string()>& new_uuid) {
  const std::uint32_t mic = serial_from_uuid(new_uuid());
  std::uint32_t system = serial_from_uuid(new_uuid());
  if (system == mic) system ^= 1U;
  return {mic, system};
}

std::optional<CaptureResult> run_capture_worker(ChannelReceiver<CaptureCommand> commands,
                                                CaptureStartContext context, CaptureSources sources,
                                                SteadyTime time_base, StopFlag stop) {
  const auto [mic_serial, system_serial] = draw_track_serials(uuid_v4);
  auto encoders = AlignedTrackEncoders::create(context.directory, mic_serial, system_serial);
  if (!encoders)
    return CaptureResult(
        std::unexpected(RecordingError::capture_failed(message(encoders.error()))));
  CaptureWorker worker(std::move(context), std::move(*encoders));

  auto [event_sender, events] = make_channel<CaptureEvent>(kCaptureEventCapacity);
  auto [completion_sender, completions] = make_channel<SourceResult>(kUnboundedChannel);

  std::vector<SourceThread> threads;
  StopOnExit stop_on_exit{stop};
  for (AudioSource* source : {sources.microphone.get(), sources.system_audio.get()}) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    try {
      threads.push_back({std::jthread([source, time_base, stop, returned, events = event_sender,
                                       done = completion_sender]() mutable {
                           std::optional<SourceResult> result;
                           try {
                             result = source->run(time_base, std::move(events), stop);
                           } catch (...) {
                             // Counted as a source that ended without returning.
                           }
                           events.reset();
                           if (result) {
                             returned->store(true);
                             (void)done.try_send(std::move(*result));
                           }
                         }),
                         returned});
    } catch (const std::system_error&) {
      // A capture with one source is no capture: end it without a result.
      stop->store(true);
      return std::nullopt;
    }
  }
  event_sender.reset();
  completion_sender.reset();

  CaptureResult loop = FinalCheckpoints{};
  bool at_cap = false;
  for (;;) {
    auto command = commands.try_recv();
    if (command.status == ChannelReceiver<CaptureCommand>::Status::Closed) break;
    if (command.item) {
      if (command.item->kind == CaptureCommand::Kind::Stop) break;
      (void)command.item->reply.try_send(apply_command(worker.timeline().pauses(), *command.item));
    }
    if (auto completion = completions.try_recv(); completion.item) {
      if (*completion.item) {
        if (!stop->load()) loop = std::unexpected(RecordingErrorKind::CaptureUnavailable);
      } else {
        loop = std::unexpected(capture_error(completion.item->error()));
      }
      break;
    }
    auto event = events.recv_for(kEventWait);
    if (event.status == ChannelReceiver<CaptureEvent>::Status::Closed) {
      // Sources let go of the channel when they return; after a stop request that is the
      // normal end, whether or not their results have arrived yet.
      if (!stop->load()) loop = std::unexpected(RecordingErrorKind::CaptureUnavailable);
      break;
    }
    if (!event.item) continue;
    auto ingested = worker.ingest(std::move(*event.item));
    if (!ingested) {
      loop = std::unexpected(ingested.error());
      break;
    }
    if (*ingested) {
      at_cap = true;
      break;
    }
  }

  stop->store(true);
  for (SourceThread& source : threads) {
    source.thread.join();
    if (loop && !source.returned->load())
      loop = std::unexpected(RecordingErrorKind::CaptureUnavailable);
  }
  for (auto completion = completions.try_recv(); completion.item;
       completion = completions.try_recv())
    if (!*completion.item) loop = std::unexpected(capture_error(completion.item->error()));
  for (auto event = events.try_recv(); event.item; event = events.try_recv()) {
    auto ingested = worker.ingest(std::move(*event.item));
    if (!ingested) {
      if (loop) loop = std::unexpected(ingested.error());
      break;
    }
  }
  if (loop) return worker.finish_normally(at_cap);
  return worker.finish_failed(std::move(loop.error()));
}

PlatformCaptureFactory::PlatformCaptureFactory(CaptureSourceMaker make_sources, SteadyNow now)
    : make_sources_(std::move(make_sources)), now_(std::move(now)) {}

std::expected<std::unique_ptr<PreparedCapture>, RecordingError> PlatformCaptureFactory::prepare() {
  return std::make_unique<PreparedSourceCapture>(make_sources_(), now_);
}

std::expected<std::unique_ptr<ActiveCapture>, RecordingError> PreparedSourceCapture::start(
    CaptureStartContext context) && {
  const SteadyTime time_base = now_();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [command_sender, commands] = make_channel<CaptureCommand>(kUnboundedChannel);
  auto outcome = std::make_shared<SourceActiveCapture::Outcome>();
  std::thread worker;
  try {
    worker = std::thread([commands = std::move(commands), context = std::move(context),
                          sources = std::move(sources_), time_base, stop, outcome]() mutable {
      // Linux names hold 15 characters; a name that cannot be set changes nothing else.
      (void)::pthread_setname_np(::pthread_self(), "quarn-recording");
      std::optional<CaptureResult> result;
      try {
        result = run_capture_worker(std::move(commands), std::move(context), std::move(sources),
                                    time_base, stop);
      } catch (...) {
        // Ended without a result: stop reports the capture as unavailable.
      }
      {
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
      }
      outcome->finished.store(true);
    });
  } catch (const std::system_error&) {
    return std::unexpected(RecordingErrorKind::CaptureUnavailable);
  }
  return std::make_unique<SourceActiveCapture>(std::move(command_sender), time_base, now_,
                                               std::move(stop), std::move(outcome),
                                               std::move(worker));
}

SourceActiveCapture::SourceActiveCapture(ChannelSender<CaptureCommand> commands,
                                         SteadyTime time_base, SteadyNow now, StopFlag stop,
                                         std::shared_ptr<Outcome> outcome, std::thread worker)
    : commands_(std::move(commands)),
      time_base_(time_base),
      now_(std::move(now)),
      stop_(std::move(stop)),
      outcome_(std::move(outcome)),
      worker_(std::move(worker)) {}

SourceActiveCapture::~SourceActiveCapture() {
  stop_->store(true);
  (void)commands_.try_send(CaptureCommand{});
  if (worker_ && worker_->joinable()) worker_->join();
}

std::expected<void, RecordingError> SourceActiveCapture::command(CaptureCommand::Kind kind) {
  auto [reply_sender, reply] = make_channel<Reply>(1);
  CaptureCommand request{kind, capture_time_between(time_base_, now_()), std::move(reply_sender)};
  if (commands_.try_send(std::move(request)) != SendResult::Sent)
    return std::unexpected(RecordingErrorKind::CaptureUnavailable);
  auto answer = reply.recv();
  if (!answer) return std::unexpected(RecordingErrorKind::CaptureUnavailable);
  return *answer;
}

std::expected<void, RecordingError> SourceActiveCapture::pause() {
  return command(CaptureCommand::Kind::Pause);
}

std::expected<void, RecordingError> SourceActiveCapture::resume() {
  return command(CaptureCommand::Kind::Resume);
}

std::expected<FinalCheckpoints, RecordingError> SourceActiveCapture::stop() {
  stop_->store(true);
  (void)commands_.try_send(CaptureCommand{});
  if (!worker_ || !worker_->joinable())
    return std::unexpected(RecordingErrorKind::CaptureUnavailable);
  worker_->join();
  worker_.reset();
  std::lock_guard lock(outcome_->mutex);
  if (!outcome_->result) return std::unexpected(RecordingErrorKind::CaptureUnavailable);
  return *outcome_->result;
}

bool SourceActiveCapture::is_finished() const {
  return worker_.has_value() && outcome_->finished.load();
}

}  // namespace quarn::recording
