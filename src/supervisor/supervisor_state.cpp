// Construction of the supervisor and the small operations on its worker slots.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/ids.h"
#include "common/paths.h"
#include "common/real_path.h"
#include "runtime/project_roots.h"
#include "supervisor/supervisor.h"

namespace quarn::supervisor {
namespace {

using runtime::HarnessKind;
using runtime::RuntimeError;

// The supervisor's own provider refresh, local claim pass, sidecar launch and presence-approval
// pass where none was handed in.
HeartbeatWork with_defaults(HeartbeatWork work) {
  if (!work.launch_configured_kinds) {
    work.launch_configured_kinds = [](BridgeSupervisor& supervisor,
                                      const std::shared_ptr<ApplicationHandle>& app) {
      supervisor.launch_configured_kinds(app, std::nullopt);
    };
  }
  if (!work.refresh_providers) {
    work.refresh_providers = [](BridgeSupervisor& supervisor, const SecretBytes& device_token,
                                std::stop_token stop) {
      supervisor.refresh_local_providers(device_token, std::move(stop));
    };
  }
  if (!work.local_claim_pass) {
    work.local_claim_pass = [](BridgeSupervisor& supervisor,
                               const std::shared_ptr<ApplicationHandle>& app,
                               const SecretBytes& device_token, std::stop_token stop) {
      supervisor.run_local_claim_pass(app, device_token, std::move(stop));
    };
  }
  if (!work.alignment_due) {
    work.alignment_due = [](BridgeSupervisor& supervisor) { return supervisor.alignment_due(); };
  }
  if (!work.alignment_requests) {
    work.alignment_requests = [](BridgeSupervisor& supervisor,
                                 const std::shared_ptr<ApplicationHandle>& app) {
      std::vector<AlignmentRequest> requests;
      for (HarnessConfigurationRequest& request : supervisor.runtime_alignment_requests()) {
        const HarnessKind kind = request.kind;
        // Run at once by the caller, while `supervisor` is certainly alive.
        requests.push_back({kind,
                            [&supervisor, app,
                             request = std::move(request)]() -> std::expected<void, std::string> {
                              auto configured = supervisor.configure_locked(app, request);
                              if (!configured) return std::unexpected(configured.error());
                              return {};
                            }});
      }
      return requests;
    };
  }
  if (!work.approval_pass) {
    work.approval_pass = [](BridgeSupervisor& supervisor,
                            const std::shared_ptr<ApplicationHandle>& app,
                            const std::shared_ptr<trust::PresenceKeyStore>& presence,
                            std::string device_id, SecretBytes token, std::stop_token stop) {
      supervisor.presence_approval_pass(app, presence, std::move(device_id), std::move(token),
                                        std::move(stop));
    };
  }
  return work;
}

}  // namespace

std::expected<std::shared_ptr<BridgeSupervisor>, std::string> BridgeSupervisor::new_with_home(
    runtime::ConfigurationStore store, std::shared_ptr<runtime::RedactedLog> event_log,
    std::shared_ptr<CredentialStore> credentials, std::optional<std::string> home,
    std::optional<std::string> bridge_executable, SupervisorServices services) {
  if (!services.terminator) services.terminator = std::make_shared<OsProcessTerminator>();
  if (!services.tasks) services.tasks = std::make_shared<ThreadTaskRunner>();
  if (!services.schedule) {
    services.schedule =
        std::make_shared<PeriodicSchedule>(services.tasks, *services.clock, *services.sleeper);
  }

  // Checked before anything is loaded or saved, so that a failed construction writes nothing.
  const std::string configuration_directory = store.path().parent_path().string();
  if (configuration_directory.empty()) {
    return std::unexpected(std::string(message(RuntimeError::ConfigurationUnavailable)));
  }

  auto loaded = store.load();
  if (!loaded) return std::unexpected(std::string(message(loaded.error())));
  runtime::RuntimeConfiguration configuration = std::move(*loaded);

  switch (runtime::unify_project_folders(configuration)) {
    case runtime::ProjectFolderUnification::RootsChanged:
      (void)store.save(configuration);
      event_log->append(std::nullopt, "local_projects_unified", "info");
      break;
    case runtime::ProjectFolderUnification::Unified:
      // Without workers the mark stays in memory until the next save.
      if (!configuration.workers.empty()) (void)store.save(configuration);
      break;
    case runtime::ProjectFolderUnification::AlreadyUnified:
      break;
  }

  std::optional<recording::VerifiedRecordingBinding> verified =
      load_verified_binding(binding_store_in(configuration_directory));

  HttpClient::Options http = services.http;
  http.timeout = kServiceRequestTimeout;
  auto client = std::make_shared<const HttpClient>(std::move(http));

  Parts parts{
      .configuration = std::move(configuration),
      .store = std::move(store),
      .event_log = std::move(event_log),
      .credentials = std::move(credentials),
      .service_client = std::move(client),
      .home = std::move(home),
      .bridge_executable = std::move(bridge_executable),
      .configuration_directory = configuration_directory,
      .verified_binding = std::move(verified),
      .services = std::move(services),
  };
  return std::make_shared<BridgeSupervisor>(Passkey{}, std::move(parts));
}

BridgeSupervisor::BridgeSupervisor(Passkey, Parts parts)
    : configuration(std::move(parts.configuration)),
      store(std::move(parts.store)),
      event_log(std::move(parts.event_log)),
      credentials(std::move(parts.credentials)),
      worker_instance_id(uuid_v4()),
      service_client(std::move(parts.service_client)),
      terminator(std::move(parts.services.terminator)),
      home(std::move(parts.home)),
      bridge_executable(std::move(parts.bridge_executable)),
      browser_profiles(paths::join(parts.configuration_directory, kBrowserProfilesDirectory)),
      private_input(paths::join(parts.configuration_directory, kPrivateInputDirectory)),
      recording_binding_store(
          binding_store_in(parts.configuration_directory, parts.services.binding_file_system
                                                              ? parts.services.binding_file_system
                                                              : DurableFileSystem::system())),
      recording(RecordingBindingState{.verified = std::move(parts.verified_binding)}),
      channel(parts.services.channel),
      clock_(parts.services.clock),
      harness_(std::move(parts.services.harness)),
      permissions_(std::move(parts.services.permissions)),
      browser_locations_(std::move(parts.services.browser_locations)),
      sleeper_(parts.services.sleeper),
      device_names_(std::move(parts.services.device_names)),
      stop_browser_sessions_(std::move(parts.services.stop_browser_sessions)),
      human_control_(std::move(parts.services.human_control)),
      private_group_is_running_(std::move(parts.services.private_group_is_running)),
      local_service_inspector_(std::move(parts.services.local_service_inspector)),
      tasks_(std::move(parts.services.tasks)),
      schedule_(std::move(parts.services.schedule)),
      executors_(std::move(parts.services.executors)),
      local_executors_(std::move(parts.services.local_executors)),
      heartbeat_work_(with_defaults(std::move(parts.services.heartbeat_work))),
      mcp_probe_(std::move(parts.services.mcp_probe)),
      code_signature_(parts.services.code_signature
                          ? std::move(parts.services.code_signature)
                          : std::make_shared<trust::UnsignedExecutables>()) {}

std::string BridgeSupervisor::configuration_directory() const {
  return store.path().parent_path().string();
}

void BridgeSupervisor::set_state(HarnessKind kind, std::uint64_t slot_generation,
                                 std::string_view state, std::optional<SteadyTime> last_probe) {
  auto slots = workers.lock();
  auto slot = slots->find(kind);
  if (slot == slots->end() || slot->second.generation != slot_generation) return;
  slot->second.state = state;
  if (last_probe) slot->second.last_probe = last_probe;
}

bool BridgeSupervisor::is_current_generation(HarnessKind kind, std::uint64_t slot_generation) {
  auto slots = workers.lock();
  auto slot = slots->find(kind);
  return slot != slots->end() && slot->second.generation == slot_generation;
}

void BridgeSupervisor::record_setup_required(runtime::WorkerConfiguration worker,
                                             std::uint64_t slot_generation,
                                             std::string_view category) {
  std::lock_guard lifecycle(lifecycle_lock);
  const std::uint64_t placeholder_generation = next_slot_generation();
  const HarnessKind kind = worker.kind;
  {
    auto slots = workers.lock();
    auto slot = slots->find(kind);
    if (slot == slots->end() || slot->second.generation != slot_generation || is_paused() ||
        private_input_active()) {
      return;
    }
    // The replaced slot's child handle is released here; the process is not signalled.
    slot->second = WorkerSlot{
        .configuration = std::move(worker),
        .state = slot_state::kSetupRequired,
        .started_at = clock().steady_now(),
        .generation = placeholder_generation,
    };
  }
  event_log->append(kind, category, "error");
}

CredentialResult<void> BridgeSupervisor::discard_worker_state(HarnessKind kind) {
  {
    auto current = configuration.lock();
    if (current->workers.erase(kind) > 0) (void)store.save(*current);
  }
  return credentials->delete_worker_token(runtime::to_string(kind));
}

std::expected<std::optional<std::string>, CodexHomeRefused> verified_codex_home(
    const runtime::WorkerConfiguration& configuration) {
  if (configuration.kind != HarnessKind::Codex || !configuration.codex_home) return std::nullopt;
  const std::string& stored = *configuration.codex_home;
  auto canonical = paths::real_path(stored);
  if (!canonical || !paths::equal(*canonical, stored) || !paths::is_directory(*canonical)) {
    return std::unexpected(CodexHomeRefused{});
  }
  return canonical;
}

bool BridgeSupervisor::register_recording_tray_invalidator(TrayInvalidator invalidator) {
  std::lock_guard lock(tray_invalidator_mutex_);
  if (tray_invalidator_) return false;
  tray_invalidator_ = std::make_shared<const TrayInvalidator>(std::move(invalidator));
  return true;
}

std::uint64_t BridgeSupervisor::advance_recording_tray_fence() {
  const std::uint64_t fence = recording_tray_fence.fetch_add(1) + 1;
  std::shared_ptr<const TrayInvalidator> invalidator;
  {
    std::lock_guard lock(tray_invalidator_mutex_);
    invalidator = tray_invalidator_;
  }
  if (invalidator && *invalidator) (*invalidator)(fence);
  return fence;
}

std::optional<recording::VerifiedRecordingBinding> load_verified_binding(
    const VerifiedRecordingBindingStore& store) {
  auto bytes = store.read_bounded(kMaxRecordingBindingBytes);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto document = json::parse_strict(**bytes);
  if (!document) return std::nullopt;
  auto binding = recording::from_json<recording::VerifiedRecordingBinding>(*document);
  if (!binding || !recording::valid_verified_recording_binding(*binding)) return std::nullopt;
  return std::move(*binding);
}

VerifiedRecordingBindingStore binding_store_in(const std::string& configuration_directory,
                                               std::shared_ptr<DurableFileSystem> fs) {
  const std::string directory = paths::join(configuration_directory, kRecordingBindingDirectory);
  return VerifiedRecordingBindingStore(paths::join(directory, recording::kVerifiedBindingFileName),
                                       std::string(kRecordingBindingStoreName), std::move(fs));
}

}  // namespace quarn::supervisor
