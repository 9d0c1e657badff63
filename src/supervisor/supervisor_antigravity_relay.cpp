// The Antigravity hook relay: every 2 seconds it carries the session probes that Antigravity's
// hook process left behind to the service, in the name of the Antigravity worker. A probe is
// posted again only when its content changed, the worker or the pairing changed, or the
// record of what was sent filled up. It never writes to the log.
//
// The relay ticks on the shared schedule. A tick that finds no Antigravity worker on hooks, or
// the bridge paused, ends there; otherwise the cycle runs as a task of its own, so that a slow
// service never holds up the other loops of the schedule. One cycle runs at a time: a tick that
// finds the last one still running is skipped.
#include <map>

#include "supervisor/supervisor.h"
#include "trust/attempt_transport.h"

namespace quarn::supervisor {

using runtime::HarnessKind;

namespace {

constexpr std::string_view kProbePath = "/api/harness/worker/probe";
constexpr std::chrono::seconds kRelayPeriod{2};
constexpr std::chrono::milliseconds kProbeTimeout{5'000};
constexpr std::size_t kMaxSentProbes = 512;

}  // namespace

struct BridgeSupervisor::RelayState {
  std::optional<std::string> worker_id;
  std::uint64_t generation = 0;
  std::map<std::string, std::string> sent;  // session key -> fingerprint the service accepted
  BusyFlag cycle_running;
};

void BridgeSupervisor::start_antigravity_hook_relay() {
  auto state = std::make_shared<RelayState>();
  schedule_->add(kRelayPeriod, kRelayPeriod, [self = shared_from_this(), state](std::stop_token) {
    if (self->is_paused() || self->private_input_active()) return true;
    const std::optional<runtime::WorkerConfiguration> worker =
        self->worker_configuration(HarnessKind::Antigravity);
    if (!worker || !worker->uses_antigravity_hooks()) return true;
    FlagLease lease = state->cycle_running.try_take();
    if (!lease) return true;
    self->tasks_->spawn([self, state, lease = std::move(lease)](std::stop_token stop) {
      self->relay_cycle(*state, stop);
    });
    return true;
  });
}

void BridgeSupervisor::relay_cycle(RelayState& state, std::stop_token stop) {
  auto stalled = [this] { return is_paused() || private_input_active(); };
  if (stalled() || !device_id() || !home) return;
  auto has_token = credentials->has_device_token();
  if (!has_token || !*has_token) return;
  const std::optional<runtime::WorkerConfiguration> worker =
      worker_configuration(HarnessKind::Antigravity);
  if (!worker || !worker->uses_antigravity_hooks()) return;

  const std::uint64_t cycle_generation = generation.load();
  if (worker->worker_id != state.worker_id || cycle_generation != state.generation) {
    state.sent.clear();
    state.worker_id = worker->worker_id;
    state.generation = cycle_generation;
  }

  auto stored = credentials->get_worker_token(runtime::to_string(HarnessKind::Antigravity));
  if (!stored || !*stored) return;
  const SecretBytes token = std::move(**stored);  // wiped when the cycle ends

  const trust::TransportContext context = transport(stop);
  for (const AntigravityProbe& probe :
       harness_->read_probes(*home, channel, worker->allowed_roots)) {
    auto sent = state.sent.find(probe.session_key);
    if (sent != state.sent.end() && sent->second == probe.fingerprint) continue;
    // Checked again before every post: nothing goes out for a worker just paused or unpaired.
    if (stalled() || generation.load() != cycle_generation || stop.stop_requested()) return;
    auto body = json::write_compact(probe.document);
    if (!body) continue;
    HttpRequest request;
    request.method = "POST";
    request.url = context.origin + std::string(kProbePath);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
    request.timeout = kProbeTimeout;
    auto reply = trust::send_with_bearer(context, token, std::move(request));
    if (!reply || !reply->ok()) continue;
    if (state.sent.size() >= kMaxSentProbes) state.sent.clear();
    state.sent[probe.session_key] = probe.fingerprint;
  }
}

}  // namespace quarn::supervisor
