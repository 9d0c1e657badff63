// The operations that start the supervisor's background work. Each copies what its task needs
// (a reference to the supervisor, its own copy of the device token), spawns the task and
// returns at once. A task takes its busy flag by compare-and-swap as its very first step, so
// at most one run of each kind of work exists and a late duplicate costs one atomic operation.
#include <mutex>

#include "runtime/project_roots.h"
#include "supervisor/supervisor.h"

namespace quarn::supervisor {

trust::TransportContext BridgeSupervisor::transport(std::stop_token stop) const {
  return trust::TransportContext{
      .client = *service_client,
      .origin = std::string(service_origin(channel)),
      .clock = *clock_,
      .sleeper = *sleeper_,
      .stop = std::move(stop),
  };
}

void BridgeSupervisor::schedule_local_provider_refresh(const SecretBytes& device_token) {
  tasks_->spawn(
      [self = shared_from_this(), token = device_token.clone()](std::stop_token stop) mutable {
        FlagLease lease = self->provider_refresh_busy.try_take();
        if (!lease || !self->heartbeat_work_.refresh_providers) return;

        // The refresh runs as a task of its own so that this one can give up on it at the
        // deadline. Whichever of the two ends last releases the flag, so an abandoned refresh
        // still unwinding never overlaps the next one.
        struct Run {
          FlagLease lease;
          SecretBytes token;
          std::stop_source abandon;
          std::stop_source finished;
        };
        auto run = std::make_shared<Run>(Run{std::move(lease), std::move(token), {}, {}});
        std::stop_callback shutdown(stop, [run] { run->abandon.request_stop(); });
        self->tasks_->spawn([self, run](std::stop_token) {
          self->heartbeat_work_.refresh_providers(*self, run->token, run->abandon.get_token());
          run->finished.request_stop();
        });
        if (self->sleeper_->sleep_for(kProviderRefreshDeadline, run->finished.get_token()) &&
            !run->finished.stop_requested()) {
          run->abandon.request_stop();
          self->event_log->append(std::nullopt, "local_provider_refresh_deadline", "error");
        }
      });
}

void BridgeSupervisor::schedule_local_attempt_claim(std::shared_ptr<ApplicationHandle> app,
                                                    const SecretBytes& device_token) {
  tasks_->spawn([self = shared_from_this(), app = std::move(app),
                 token = device_token.clone()](std::stop_token stop) {
    FlagLease lease = self->local_claims_busy.try_take();
    if (!lease || !self->heartbeat_work_.local_claim_pass) return;
    self->heartbeat_work_.local_claim_pass(*self, app, token, stop);
  });
}

void BridgeSupervisor::start_development_poll(const SecretBytes& device_token,
                                              std::uint64_t device_generation) {
  FlagLease lease = development_poll_running.try_take();
  if (!lease) return;  // one loop serves every later heartbeat of its generation
  // The loop holds its flag and its copy of the token until it leaves the schedule, at its
  // first tick after the generation changed.
  schedule_->add(kDevelopmentPollInterval, std::chrono::nanoseconds::zero(),
                 [self = shared_from_this(), lease = std::move(lease),
                  token = device_token.clone(), device_generation](std::stop_token) {
                   if (self->generation.load() != device_generation) return false;
                   if (!self->is_paused() && !self->private_input_active()) {
                     self->schedule_development_attempt_claims(token, device_generation);
                   }
                   return true;
                 });
}

void BridgeSupervisor::schedule_development_attempt_claims(const SecretBytes& device_token,
                                                           std::uint64_t device_generation) {
  for (DevelopmentExecutorKind kind :
       {DevelopmentExecutorKind::File, DevelopmentExecutorKind::Terminal}) {
    // A task that would end at its first checks is not started: a computer at rest, with no
    // shared project folder, starts no thread every two seconds.
    const bool file = kind == DevelopmentExecutorKind::File;
    const bool executor = file ? bool(executors_.file) : bool(executors_.terminal);
    const bool registered = (file ? file_provider : terminal_provider).copy().has_value();
    if (development_claims_busy[static_cast<std::size_t>(kind)].is_set() || !executor ||
        !registered || runtime::shared_project_roots(*configuration.lock()).empty()) {
      continue;
    }
    tasks_->spawn([self = shared_from_this(), kind, token = device_token.clone(),
                   device_generation](std::stop_token stop) mutable {
      self->run_development_claim(kind, std::move(token), device_generation, std::move(stop));
    });
  }
}

}  // namespace quarn::supervisor
