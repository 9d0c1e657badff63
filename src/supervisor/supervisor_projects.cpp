// The project folders the user shares with every harness: the rule that adds or removes one,
// the user's update of them, and the alignment of the workers' allowed roots with them.
#include <algorithm>
#include <limits>

#include "common/paths.h"
#include "common/text_failure.h"
#include "common/unicode.h"
#include "runtime/harness_detection.h"
#include "runtime/project_roots.h"
#include "supervisor/supervisor.h"

namespace quarn::supervisor {

using runtime::HarnessKind;
using runtime::WorkerConfiguration;

std::expected<runtime::RuntimeConfiguration, std::string> project_configuration(
    const runtime::RuntimeConfiguration& configuration, std::string folder, bool add) {
  runtime::RuntimeConfiguration next = configuration;
  std::vector<std::string>& roots = next.local_project_roots;
  if (!add) {
    std::erase_if(roots, [&](const std::string& root) { return paths::equal(root, folder); });
  } else {
    const std::string given[] = {std::move(folder)};
    auto canonical = runtime::canonical_allowed_roots(given);
    if (!canonical) return text_failure(runtime::message(canonical.error()));
    std::string candidate = std::move(canonical->front());
    if (!unicode::is_valid_utf8(candidate))
      return text_failure("Project path must be valid Unicode");
    if (candidate.size() < 2 || !runtime::is_free_of_control_characters(candidate)) {
      return text_failure("Choose a project folder");
    }
    const bool present = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
      return paths::equal(root, candidate);
    });
    if (!present) roots.push_back(std::move(candidate));
    if (roots.size() > runtime::kMaxAllowedRoots) return text_failure("Too many project folders");
  }
  std::stable_sort(roots.begin(), roots.end(), paths::Less{});
  if (paths::equal_all(roots, configuration.local_project_roots)) return configuration;
  if (configuration.local_project_revision >= runtime::kMaxLocalProjectRevision) {
    return text_failure("Project configuration revision exhausted");
  }
  next.local_project_revision = configuration.local_project_revision + 1;
  return next;
}

std::pair<bool, std::uint64_t> BridgeSupervisor::alignment_due() {
  auto current = configuration.lock();
  const std::uint64_t revision = current->local_project_revision;
  const bool due = synchronized_revision.load() == revision &&
                   aligned_revision.load() != revision &&
                   !runtime::runtimes_out_of_step_with_projects(*current).empty();
  return {due, revision};
}

std::vector<HarnessConfigurationRequest> BridgeSupervisor::runtime_alignment_requests() {
  std::vector<WorkerConfiguration> out_of_step;
  std::vector<std::string> shared;
  {
    auto current = configuration.lock();
    for (HarnessKind kind : runtime::runtimes_out_of_step_with_projects(*current)) {
      out_of_step.push_back(current->workers.at(kind));
    }
    shared = runtime::shared_project_roots(*current);
  }
  // A worker is never configured without a folder.
  if (shared.empty()) return {};
  return collect_alignment_requests(std::move(out_of_step), shared);
}

std::vector<HarnessConfigurationRequest> BridgeSupervisor::collect_alignment_requests(
    std::vector<WorkerConfiguration> workers, const std::vector<std::string>& shared_roots) {
  std::vector<HarnessConfigurationRequest> requests;
  for (WorkerConfiguration& stored : workers) {
    const HarnessKind kind = stored.kind;
    auto resolved = resolve_executable_identity(std::move(stored));
    if (!resolved) {
      event_log->append(kind, "executable_changed", "error");
      continue;
    }
    if (!verified_codex_home(*resolved)) continue;
    requests.push_back(HarnessConfigurationRequest{
        .executable_path = resolved->executable_path,
        .adapter_protocol = resolved->adapter_protocol.empty()
                                ? std::string(runtime::default_adapter_protocol(kind))
                                : resolved->adapter_protocol,
        .allowed_roots = shared_roots,
        .codex_home = resolved->codex_home,
        .manifest = resolved->manifest,
        .confirmed_executable_sha256 = resolved->executable_sha256,
        .capabilities = resolved->capabilities,
        .kind = kind,
    });
  }
  return requests;
}

void BridgeSupervisor::run_alignment_requests(std::vector<AlignmentRequest> requests) {
  for (AlignmentRequest& request : requests) {
    if (is_paused() || private_input_active()) break;
    if (!request.configure()) {
      event_log->append(request.kind, "local_projects_runtimes_pending", "error");
    }
  }
}

std::expected<LocalProjectsStatus, std::string> BridgeSupervisor::update_local_project(
    std::shared_ptr<ApplicationHandle> app, std::string folder, bool add, std::stop_token stop) {
  // Released in the reverse order: the operation first, then the configuration.
  FlagLease configuring = configuration_busy.try_take();
  if (!configuring)
    return text_failure("Another local runtime configuration is already in progress");
  FlagLease operation = runtime_operation_busy.try_take();
  if (!operation) return text_failure("Another runtime operation is in progress");

  SecretBytes device_token;  // wiped on every path
  std::uint64_t stored_generation = 0;
  {
    std::lock_guard device(device_lock);
    auto stored = credentials->get_device_token();
    if (!stored) return text_failure(kDesktopCredentialsUnavailable);
    if (!stored->has_value()) return text_failure("Pair this computer before choosing projects");
    device_token = std::move(**stored);

    auto current = configuration.lock();
    auto next = project_configuration(*current, folder, add);
    if (!next) return text_failure(next.error());
    if (next->local_project_roots.empty() && !next->workers.empty()) {
      return text_failure(
          "A connected tool needs at least one project folder. Add another folder before "
          "removing this one.");
    }
    if (auto saved = store.save(*next); !saved)
      return text_failure(runtime::message(saved.error()));
    *current = std::move(*next);
    stored_generation = generation.load();
  }

  // The removed folder's sessions end before the service hears that it is gone.
  if (!add && executors_.stop_terminal_sessions) executors_.stop_terminal_sessions(folder);

  const bool synced = sync_local_projects(device_token, stop).has_value();
  if (!synced) event_log->append(std::nullopt, "local_projects_sync_pending", "error");

  if (synced && !is_paused() && !private_input_active()) {
    const struct {
      std::string_view kind;
      std::uint8_t contract;
      Guarded<std::optional<std::string>>& slot;
    } natives[] = {
        {"file", kFileContractVersion, file_provider},
        {"terminal", kTerminalContractVersion, terminal_provider},
    };
    for (const auto& native : natives) {
      auto id = register_native_provider(device_token, native.kind, native.contract, stop);
      if (!id) continue;
      std::lock_guard device(device_lock);
      if (generation.load() == stored_generation) native.slot.replace(std::move(*id));
    }
    if (generation.load() == stored_generation && heartbeat_work_.alignment_requests) {
      run_alignment_requests(heartbeat_work_.alignment_requests(*this, app));
    }
  }

  return local_projects_status();
}

}  // namespace quarn::supervisor
