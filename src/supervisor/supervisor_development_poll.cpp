// The development poll and its claim tasks. The poll is one loop per device generation, on the
// shared schedule, that starts a file claim task and a terminal claim task every 2 seconds while
// the bridge runs;
// each claim task claims at most one attempt of its kind, waits for its executor and logs the
// outcome as a category. The kind's flag stays taken until the attempt has ended, so at most
// one attempt of each kind runs at a time.
#include <mutex>

#include "common/paths.h"
#include "runtime/project_roots.h"
#include "supervisor/supervisor.h"

namespace quarn::supervisor {
namespace {

struct DevelopmentOutcomeCategories {
  std::string_view committed;
  std::string_view failed;
};

DevelopmentOutcomeCategories categories_of(DevelopmentExecutorKind kind) {
  if (kind == DevelopmentExecutorKind::File) {
    return {"file_attempt_terminal_committed", "file_attempt_execution_unavailable"};
  }
  return {"terminal_attempt_terminal_committed", "terminal_attempt_execution_unavailable"};
}

Guarded<std::optional<std::string>>& registration_of(BridgeSupervisor& supervisor,
                                                     DevelopmentExecutorKind kind) {
  return kind == DevelopmentExecutorKind::File ? supervisor.file_provider
                                               : supervisor.terminal_provider;
}

}  // namespace

bool LocalAccessCheck::operator()(std::string_view root) const {
  std::shared_ptr<BridgeSupervisor> supervisor = supervisor_.lock();
  if (!supervisor) return true;
  if (supervisor->is_paused() || supervisor->private_input_active()) {
    // Terminal sessions in private mode keep running with their output suppressed.
    const auto& private_mode = supervisor->executors().terminal_private_mode;
    const bool terminal_private =
        kind_ == DevelopmentExecutorKind::Terminal && private_mode && private_mode();
    if (!terminal_private) return true;
  }
  if (supervisor->generation.load() != generation_) return true;
  const bool registered = registration_of(*supervisor, kind_).copy() == registration_id_;
  if (!registered) return true;
  const std::vector<std::string> shared =
      runtime::shared_project_roots(*supervisor->configuration.lock());
  for (const std::string& candidate : shared) {
    if (paths::equal(candidate, root)) return false;
  }
  return true;
}

void BridgeSupervisor::run_development_claim(DevelopmentExecutorKind kind, SecretBytes device_token,
                                             std::uint64_t device_generation,
                                             std::stop_token stop) {
  FlagLease lease = development_claims_busy[static_cast<std::size_t>(kind)].try_take();
  if (!lease) return;  // an attempt of this kind is still being claimed or carried out
  if (is_paused() || private_input_active() || generation.load() != device_generation) return;

  std::optional<std::string> registration = registration_of(*this, kind).copy();
  if (!registration) return;
  const bool executor =
      kind == DevelopmentExecutorKind::File ? bool(executors_.file) : bool(executors_.terminal);
  if (!executor) return;

  std::vector<std::string> roots = runtime::shared_project_roots(*configuration.lock());
  if (roots.empty()) return;  // nothing is claimed without a shared project folder

  auto check = std::make_shared<const LocalAccessCheck>(weak_from_this(), *registration,
                                                        device_generation, kind);
  const trust::TransportContext context = transport(stop);
  ClaimOutcome outcome;
  if (kind == DevelopmentExecutorKind::File) {
    ClaimAccessCheck whole = [check, roots]() {
      for (const std::string& root : roots) {
        if ((*check)(root)) return true;
      }
      return false;
    };
    outcome = claim_file_attempt(context, device_token, std::move(*registration), std::move(roots),
                                 std::move(whole));
  } else {
    outcome = executors_.terminal(TerminalClaim{
        .provider_registration_id = std::move(*registration),
        .worker_instance_id = worker_instance_id,
        .roots = std::move(roots),
        .transport = context,
        .device_token = device_token,
        .access_changed = [check](std::string_view root) { return (*check)(root); },
    });
  }

  const DevelopmentOutcomeCategories categories = categories_of(kind);
  switch (outcome.kind) {
    case ClaimOutcome::Kind::Committed:
      event_log->append(std::nullopt, categories.committed, "info");
      break;
    case ClaimOutcome::Kind::Failed:
      event_log->append(std::nullopt, categories.failed, "error");
      break;
    case ClaimOutcome::Kind::NothingClaimed:
      break;
  }
}

ClaimOutcome BridgeSupervisor::claim_file_attempt(const trust::TransportContext& transport,
                                                  const SecretBytes& device_token,
                                                  std::string registration_id,
                                                  std::vector<std::string> roots,
                                                  ClaimAccessCheck access_changed) {
  const trust::ClaimRequest request{
      .provider_registration_id = registration_id,
      .worker_instance_id = worker_instance_id,
      .executor_version = std::string(trust::kFileClaims.executor_version),
      .lease_seconds = trust::kClaimLeaseSeconds,
  };
  auto response = trust::claim_attempt<trust::RootResource>(
      transport, device_token, request, trust::kFileClaims.shape, trust::read_root_resource);
  if (!response) {
    return ClaimOutcome::failed(std::string(message(response.error(), trust::kFileClaims)));
  }
  return executors_.file(FileClaim{
      .response = std::move(*response),
      .provider_registration_id = std::move(registration_id),
      .worker_instance_id = worker_instance_id,
      .roots = std::move(roots),
      .transport = transport,
      .device_token = device_token,
      .access_changed = std::move(access_changed),
  });
}

}  // namespace quarn::supervisor
