// The bridge supervisor: the one long-lived object that runs the local runtime of a paired
// computer. The application's setup step builds it once with `new_with_home` and shares it with
// the commands, the tray and every background task; it is never replaced while the process runs.
//
// Locks, in the only order in which they may be held together: the device lock, then the
// lifecycle lock (before it, busy flags are only ever taken, never waited for), then at most
// one of the worker slots, one provider registration, the configuration or the selected Codex
// home; `checked_executables` is always held alone. The recording binding state (`recording`)
// comes before the lifecycle lock and the configuration: recording authorization takes them in
// that order, and no path holding the device or lifecycle lock takes `recording`. No lock is held
// across a network request, a dialog or a process wait other than the bounded termination waits.
//
// Operations marked "asynchronous" by their callers are blocking calls here, made from a task
// or pool thread; those that can be abandoned take a stop token.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/interval.h"
#include "common/net/http_client.h"
#include "common/json/json.h"
#include "common/secret.h"
#include "common/task_runner.h"
#include "common/time.h"
#include "common/net/url.h"
#include "runtime/configuration_store.h"
#include "runtime/credential_store.h"
#include "runtime/redacted_log.h"
#include "runtime/runtime_config.h"
#include "supervisor/browser/browser_search.h"
#include "supervisor/harness_integration.h"
#include "supervisor/browser/private_browser_control.h"
#include "supervisor/browser/private_input_gate.h"
#include "supervisor/recording_binding_state.h"
#include "supervisor/sidecar/sidecar_process.h"
#include "supervisor/registration/supervisor_configuration.h"
#include "supervisor/supervisor_development_poll.h"
#include "supervisor/supervisor_device.h"
#include "supervisor/supervisor_heartbeat.h"
#include "supervisor/supervisor_local_claims.h"
#include "supervisor/registration/supervisor_registration.h"
#include "supervisor/supervisor_state.h"
#include "supervisor/supervisor_status.h"
#include "supervisor/supervisor_web_authorization.h"
#include "supervisor/system_permissions.h"
#include "trust/device_pairing.h"
#include "trust/executable_identity.h"
#include "trust/message_dialogs.h"

namespace quarn::trust {
class PresenceKeyStore;
}

namespace quarn::supervisor {

// What the application shell lends to operations that start sidecars or show dialogs.
class ApplicationHandle {
 public:
  virtual ~ApplicationHandle() = default;
  // The native message dialogs (the local and presence approvals ask through them). A handle
  // that has none shows nothing, so every question is answered as declined.
  virtual trust::MessageDialogs& dialogs() { return *trust::unavailable_message_dialogs(); }
};

inline constexpr std::string_view kPrivateInputDirectory = "private-input";
inline constexpr std::string_view kBrowserProfilesDirectory = "browser-profiles";
// The value of a project-roots revision counter that no revision reaches.
inline constexpr std::uint64_t kNoRevision = ~std::uint64_t{0};
inline constexpr std::chrono::milliseconds kServiceRequestTimeout{15'000};

inline constexpr std::string_view kRuntimeConfigurationUnavailable =
    "Runtime configuration is unavailable";
inline constexpr std::string_view kConfigurationInProgress =
    "Another local runtime configuration is already in progress";
inline constexpr std::string_view kMcpServerIdentityUnavailable =
    "Local MCP server identity is unavailable";
inline constexpr std::string_view kHooksRuntimeUnavailable =
    "Antigravity Hooks runtime is unavailable";

// What construction takes besides the stores and paths: the seams through which the
// application hands in the layers above the supervisor, and tests their doubles.
struct SupervisorServices {
  const Clock* clock = &system_clock();
  Channel channel = build_channel();
  std::shared_ptr<HarnessIntegration> harness = unavailable_harness_integration();
  std::shared_ptr<SystemPermissions> permissions = unconfirmed_system_permissions();
  std::shared_ptr<ProcessTerminator> terminator;  // an OsProcessTerminator when unset
  HttpClient::Options http;                       // its timeout is set to 15 s
  BrowserSearchLocations browser_locations = linux_browser_locations();
  Sleeper* sleeper = &system_sleeper();
  // Where pairing and the heartbeat read the computer's name; none gives the fallback name.
  std::shared_ptr<trust::DeviceNameSource> device_names;
  // Ends every browser session; the browser executor hands it in (without it there are none).
  std::function<void()> stop_browser_sessions;
  // Private browser input's side in the browser sessions, handed in by the browser executor:
  // one human-control exchange with the sidecar of a profile root (its "result", or the
  // failure's text), and whether a private browser's process group still runs.
  HumanControl human_control;
  PrivateGroupCheck private_group_is_running;
  // The program that lists listening sockets during private input (run by absolute path).
  std::string local_service_inspector = std::string(kLocalServiceInspector);
  // Where background tasks run; the shell keeps its runner to shut the tasks down at exit.
  // Unset, the supervisor makes a ThreadTaskRunner of its own.
  std::shared_ptr<TaskRunner> tasks;
  // Where the periodic loops (the development poll, the hook relay) tick, shared with the
  // application's other loops. Unset, the supervisor makes one of its own on its clock, sleeper
  // and task runner.
  std::shared_ptr<PeriodicSchedule> schedule;
  AttemptExecutors executors;             // the development poll's executors and terminal services
  LocalAttemptExecutors local_executors;  // the local claim pass's executors
  // The heartbeat's follow-up work of other modules. Its provider refresh and local claim pass,
  // when unset, are the supervisor's own `refresh_local_providers` and `run_local_claim_pass`.
  HeartbeatWork heartbeat_work;
  // Starts a local MCP server to read its tool catalog; without it no MCP server registers.
  McpProbe mcp_probe;
  // Asked for the team identifier of a harness executable before its sidecar starts.
  std::shared_ptr<const trust::CodeSignatureTool> code_signature =
      std::make_shared<trust::UnsignedExecutables>();
  // The file-system calls of verified-binding.json's store; the real system when unset.
  std::shared_ptr<DurableFileSystem> binding_file_system;
};

inline constexpr std::string_view kSidecarUnavailable = "Quarn Bridge sidecar is unavailable";
inline constexpr std::string_view kSidecarBootstrapUnavailable = "Sidecar bootstrap is unavailable";

// The one JSON line a worker sidecar reads first: its whole configuration, keys in a fixed
// order, compact, ended by a line feed. Built in wiping memory, since it carries the worker
// token. Fails with "Sidecar bootstrap is unavailable" when a text is not valid UTF-8.
std::expected<SecretBytes, std::string> write_bootstrap_line(
    Channel channel, const SecretBytes& worker_token, const runtime::WorkerConfiguration& worker,
    std::string_view process_nonce, const std::optional<RuntimeGlobalLocalStatus>& runtime_global,
    const std::optional<std::string>& codex_home);

// Records the process group a sidecar reported, once per slot: only for the slot's generation
// and process nonce, an id of at least 2 that fits a signed 32-bit value, and only when no other
// group was recorded before. True when the group is (now) the slot's.
bool install_process_group(WorkerSlot& slot, std::uint64_t slot_generation,
                           std::string_view process_nonce, std::int64_t process_group_id);

// Takes the slot's child and ends it through `terminator`. Confirmed: the receipt and process
// group are cleared. Not confirmed: both stay, so the slot still shows what may be running.
bool terminate_worker_slot(ProcessTerminator& terminator, WorkerSlot& slot);

// The wait before a restart: 1, 2, 4, 8 or 16 s for restart counts 0 to 4 plus the slot
// generation modulo 200 ms per second of that base, at most 30 s; exactly 30 s from count 5.
std::chrono::milliseconds restart_delay(std::uint32_t restart_count, std::uint64_t slot_generation);

// How the registration of one local MCP server ended: its provider registration, or why not.
struct McpRegistrationOutcome {
  std::string server_id;
  std::expected<McpProviderRegistration, std::string> registration;
};

// A stored Codex home that cannot be used as it is (not canonical, not a directory, gone).
struct CodexHomeRefused {
  bool operator==(const CodexHomeRefused&) const = default;
};

// The worker's Codex home when it is absolute, canonical and an existing directory: none for
// a worker of another kind or without one, a refusal when the stored path is not its own
// canonical form (compared by components, so a trailing "/" is fine) or not a directory.
std::expected<std::optional<std::string>, CodexHomeRefused> verified_codex_home(
    const runtime::WorkerConfiguration& configuration);

// The pure rule that adds or removes one project folder.
std::expected<runtime::RuntimeConfiguration, std::string> project_configuration(
    const runtime::RuntimeConfiguration& configuration, std::string folder, bool add);

class BridgeSupervisor : public std::enable_shared_from_this<BridgeSupervisor> {
  struct Passkey {};

 public:
  // Loads runtime.json (a load error ends construction with its text), merges the workers'
  // folders into the project roots once, opens the private-input gate and reads the verified
  // recording binding. Creates no directory and starts no task or process.
  static std::expected<std::shared_ptr<BridgeSupervisor>, std::string> new_with_home(
      runtime::ConfigurationStore store, std::shared_ptr<runtime::RedactedLog> event_log,
      std::shared_ptr<CredentialStore> credentials, std::optional<std::string> home,
      std::optional<std::string> bridge_executable, SupervisorServices services = {});

  struct Parts;
  BridgeSupervisor(Passkey, Parts parts);
  BridgeSupervisor(const BridgeSupervisor&) = delete;
  BridgeSupervisor& operator=(const BridgeSupervisor&) = delete;

  // ---- State ----

  Guarded<runtime::RuntimeConfiguration> configuration;  // saved through `store`
  const runtime::ConfigurationStore store;  // its directory holds the sibling directories
  const std::shared_ptr<runtime::RedactedLog> event_log;
  Guarded<std::map<runtime::HarnessKind, WorkerSlot>> workers;
  Guarded<std::map<runtime::HarnessKind, std::string>> local_providers;
  Guarded<std::optional<std::string>> file_provider;
  Guarded<std::optional<std::string>> terminal_provider;
  Guarded<std::optional<BrowserProviderRegistration>> browser_provider;
  Guarded<std::optional<std::string>> computer_provider;
  Guarded<std::map<std::string, McpProviderRegistration>> mcp_providers;
  // The Codex home last chosen in the harness configuration flow, not yet confirmed.
  Guarded<std::optional<std::string>> codex_home_selection;
  // (worker id, executable SHA-256) pairs whose code signature was already asked for.
  Guarded<std::set<std::pair<std::string, std::string>>> checked_executables;
  const std::shared_ptr<CredentialStore> credentials;
  const std::string worker_instance_id;  // fresh lowercase UUID of this process
  std::mutex device_lock;     // every change of the device identity and device-token read
  std::mutex lifecycle_lock;  // device identity and worker slots: launch, stop, pause, ...
  const std::shared_ptr<const HttpClient> service_client;
  const std::shared_ptr<ProcessTerminator> terminator;
  const std::optional<std::string> home;
  const std::optional<std::string> bridge_executable;
  const std::string browser_profiles;
  PrivateInputGate private_input;
  const VerifiedRecordingBindingStore recording_binding_store;
  Guarded<RecordingBindingState> recording;
  // The project-roots revision the service last confirmed, and the one the harness runtimes
  // were last aligned for; kNoRevision for none.
  std::atomic<std::uint64_t> synchronized_revision{kNoRevision};
  std::atomic<std::uint64_t> aligned_revision{kNoRevision};
  std::atomic<std::uint64_t> provider_rotation{0};
  std::atomic<std::uint64_t> generation{1};         // the device generation
  std::atomic<std::uint64_t> worker_generation{1};  // source of slot generations
  std::atomic<std::uint64_t> recording_tray_fence{0};
  const Channel channel;

  BusyFlag configuration_busy;
  BusyFlag runtime_operation_busy;
  BusyFlag pairing_busy;
  BusyFlag pairing_cancelled;
  BusyFlag provider_refresh_busy;
  BusyFlag local_claims_busy;
  BusyFlag development_poll_running;
  std::array<BusyFlag, 2> development_claims_busy;  // by DevelopmentExecutorKind
  BusyFlag presence_pass_busy;
  BusyFlag paused;
  BusyFlag private_browser_busy;

  BusyFlag& file_claims_busy() { return development_claims_busy[0]; }
  BusyFlag& terminal_claims_busy() { return development_claims_busy[1]; }

  const Clock& clock() const { return *clock_; }
  Sleeper& sleeper() const { return *sleeper_; }
  trust::DeviceNameSource* device_names() const { return device_names_.get(); }
  TaskRunner& tasks() const { return *tasks_; }
  const AttemptExecutors& executors() const { return executors_; }
  HarnessIntegration& harness() const { return *harness_; }
  const trust::CodeSignatureTool& code_signature() const { return *code_signature_; }
  SystemPermissions& permissions() const { return *permissions_; }
  bool is_paused() const { return paused.is_set(); }
  bool private_input_active() const { return private_input.is_active(); }
  // The directory of runtime.json, which holds the supervisor's other directories.
  std::string configuration_directory() const;

  // ---- Worker slots and generations ----

  // The next slot generation (the first slot gets 1); never repeats.
  std::uint64_t next_slot_generation() { return worker_generation.fetch_add(1); }
  // Sets the state (and the last probe, when given) of the kind's slot if it still carries
  // `slot_generation`.
  void set_state(runtime::HarnessKind kind, std::uint64_t slot_generation, std::string_view state,
                 std::optional<SteadyTime> last_probe = std::nullopt);
  bool is_current_generation(runtime::HarnessKind kind, std::uint64_t slot_generation);
  // Replaces the kind's slot by a "setup_required" placeholder and logs `category`, but only
  // while that slot carries `slot_generation` and the bridge is neither paused nor in private
  // input. A slot generation is drawn in every case.
  void record_setup_required(runtime::WorkerConfiguration configuration,
                             std::uint64_t slot_generation, std::string_view category);
  // Forgets the kind's worker (saving runtime.json when one was removed) and deletes its
  // worker token; the token is deleted in every case.
  CredentialResult<void> discard_worker_state(runtime::HarnessKind kind);

  // ---- Status snapshots ----

  // One record per slot in kind order; resets the restart counter of slots online for 60 s.
  std::vector<WorkerRuntimeStatus> statuses();
  std::vector<LocalMcpRuntimeStatus> mcp_statuses();  // in server id order
  BrowserRuntimeStatus browser_status();
  ComputerRuntimeStatus computer_status();
  LocalProjectsStatus local_projects_status();
  // Prepares (as a side effect) and reports the worker's global runtime; none without a home
  // directory, for a kind without one, or when the preparation failed.
  std::optional<RuntimeGlobalLocalStatus> runtime_global_status(
      const runtime::WorkerConfiguration& worker);
  std::optional<RuntimeGlobalLocalStatus> runtime_global_status_for_kind(runtime::HarnessKind kind);

  // ---- Harness hooks and configuration accessors ----

  std::expected<void, std::string> ensure_claude_hooks();
  bool remove_claude_hooks();  // true when removed or nothing to remove
  std::expected<void, std::string> ensure_configured_hooks();  // Antigravity in hook mode

  std::uint64_t configured_workers();
  std::uint64_t configured_mcp_servers();
  std::optional<runtime::LocalMcpConfiguration> local_mcp_configuration(std::string_view server_id);
  std::optional<runtime::WorkerConfiguration> worker_configuration(runtime::HarnessKind kind);
  std::optional<std::string> configured_codex_home();  // as stored, unchecked
  std::optional<std::string> selected_codex_home();
  void select_codex_home(std::optional<std::string> directory);  // none clears the choice

  // ---- Recording tray fence ----

  using TrayInvalidator = std::function<void(std::uint64_t fence)>;
  // Only the first registration takes effect; false for every later one.
  bool register_recording_tray_invalidator(TrayInvalidator invalidator);
  // Adds one to the fence (wrapping) and calls the invalidator, when set, with the new value.
  std::uint64_t advance_recording_tray_fence();

  // ---- Recording authorization (supervisor_recording.cpp) ----
  //
  // Locks: the binding state (`recording`), then the lifecycle lock, then the configuration; the
  // save of verified-binding.json and the device-token query run inside the first two. No path
  // that holds the device or lifecycle lock takes the binding state.

  std::expected<RecordingBootstrap, std::string> begin_recording_bootstrap(std::string_view origin);
  std::expected<RecordingBindingCommit, std::string> commit_recording_bootstrap(
      RecordingBootstrap bootstrap, recording::VerifiedRecordingBinding binding);
  std::expected<std::string, std::string> commit_recording_account_bootstrap(
      RecordingBootstrap bootstrap, recording::VerifiedRecordingAccountBinding binding,
      bool capture);
  std::expected<void, std::string> revoke_recording_web_bindings();
  std::expected<recording::VerifiedRecordingBinding, std::string> authorize_recording_local(
      std::string_view binding_id);
  std::expected<recording::RecordingPrincipal, std::string> authorize_recording_account_for(
      std::string_view binding_id, bool capture_required);
  std::optional<std::string> recording_account_capture_handle();
  std::expected<void, std::string> set_recording_account_capture(
      std::string_view binding_id, const recording::RecordingPrincipal& principal, bool capture);
  std::expected<recording::RecordingPrincipal, std::string>
  apply_recording_account_capture_response(std::string_view binding_id,
                                           const recording::RecordingPrincipal& principal,
                                           const recording::AccountAuthorizationWire& reply);
  // Asks the service whether the account may capture now (no lock held while it waits).
  std::expected<recording::RecordingPrincipal, std::string> authorize_recording_account_start(
      std::string_view binding_id, std::string_view cookie, std::stop_token stop = {});

  // The binding requests of the page: a bootstrap, the service's check of the page's cookies
  // (the workspace's local binding or the account binding), then the commit. No lock is held
  // while the service answers; a failure drops the bootstrap uncommitted.
  std::expected<RecordingBindingCommit, std::string> bind_recording_workspace(
      std::string_view origin, const SecretBytes& cookie_header, std::string_view workspace_id,
      std::stop_token stop = {});
  std::expected<std::string, std::string> bind_recording_account(std::string_view origin,
                                                                 const SecretBytes& cookie_header,
                                                                 std::stop_token stop = {});

  // Active recording lease and tray snapshots.
  std::expected<void, std::string> retain_active_recording_lease(std::string_view binding_id,
                                                                 std::string_view lease_id);
  std::expected<void, std::string> retain_active_account_recording_lease(
      std::string_view binding_id, std::string_view lease_id);
  std::expected<bool, std::string> clear_active_recording_lease(
      const recording::VerifiedRecordingBinding& binding, std::string_view lease_id);
  std::expected<bool, std::string> clear_active_account_recording_lease(
      const recording::RecordingPrincipal& principal, std::string_view lease_id);
  std::optional<recording::VerifiedRecordingBinding> active_recording_stop_identity();
  std::optional<recording::RecordingPrincipal> active_account_recording_stop_identity();
  std::optional<std::string> active_recording_lease_id();
  std::optional<RecordingTraySnapshot> recording_tray_snapshot();
  std::optional<RecordingAccountTraySnapshot> recording_tray_account_snapshot();
  bool recording_tray_fence_matches(const RecordingTrayFence& fence);

  // ---- Implemented with their own modules ----

  // Project roots and runtime alignment.
  std::pair<bool, std::uint64_t> alignment_due();
  std::vector<HarnessConfigurationRequest> runtime_alignment_requests();

  // Background task scheduling; each returns at once.
  void schedule_local_provider_refresh(const SecretBytes& device_token);
  void schedule_local_attempt_claim(std::shared_ptr<ApplicationHandle> app,
                                    const SecretBytes& device_token);
  void start_development_poll(const SecretBytes& device_token, std::uint64_t device_generation);
  void schedule_development_attempt_claims(const SecretBytes& device_token,
                                           std::uint64_t device_generation);

  // Sidecar launch, events, termination and restart.
  void launch_configured_kinds(std::shared_ptr<ApplicationHandle> app,
                               std::optional<runtime::HarnessKind> only);
  std::expected<std::optional<std::uint64_t>, std::string> prepare_launch(
      runtime::WorkerConfiguration configuration, std::string_view state,
      std::uint32_t restart_count, std::optional<std::uint64_t> expected_generation);
  std::expected<void, std::string> launch(std::shared_ptr<ApplicationHandle> app,
                                          runtime::WorkerConfiguration configuration,
                                          SecretBytes worker_token, std::uint32_t restart_count,
                                          std::uint64_t slot_generation);
  std::optional<runtime::WorkerConfiguration> resolve_executable_identity(
      runtime::WorkerConfiguration configuration);
  void handle_sidecar_values(const std::shared_ptr<ApplicationHandle>& app,
                             runtime::HarnessKind kind, std::uint64_t slot_generation,
                             std::vector<json::Value> values);
  // Marks the slot "restart_failed" when its sidecar's output ended without a termination.
  void mark_event_stream_closed(runtime::HarnessKind kind, std::uint64_t slot_generation);
  void answer_worker_approval(runtime::HarnessKind kind, std::uint64_t slot_generation,
                              std::string attempt_id, std::string request_id, bool accepted);
  void handle_terminated(std::shared_ptr<ApplicationHandle> app,
                         runtime::WorkerConfiguration configuration, std::uint64_t slot_generation);
  void schedule_spawn_retry(std::shared_ptr<ApplicationHandle> app,
                            runtime::WorkerConfiguration configuration, std::uint32_t restart_count,
                            std::uint64_t slot_generation);

  // Pause, resume and stop. `app` may be null for the pause at exit.
  std::expected<void, std::string> pause_inner(std::shared_ptr<ApplicationHandle> app);
  std::expected<void, std::string> resume(std::shared_ptr<ApplicationHandle> app);
  std::expected<void, std::string> stop(runtime::HarnessKind kind);

  // Worker and provider registration (each returns its fixed error text) and the provider
  // refresh. The registrations try up to 3 times; a stop request ends them as unavailable.
  std::expected<RegisteredWorker, std::string> register_worker(const SecretBytes& device_token,
                                                               WorkerRegistration registration,
                                                               std::stop_token stop);
  std::expected<std::string, std::string> register_native_provider(
      const SecretBytes& device_token, std::string_view provider_kind,
      std::optional<std::uint8_t> contract_version, std::stop_token stop);
  std::expected<std::string, std::string> register_local_provider(const SecretBytes& device_token,
                                                                  std::string_view worker_id,
                                                                  std::stop_token stop);
  // The registrations of one local MCP server, one request each and no retry: the server with
  // its catalog, then its provider; and the revocation of the server (404 counts as done).
  std::expected<RegisteredMcpServer, std::string> register_mcp_server(
      const SecretBytes& device_token, const runtime::LocalMcpConfiguration& server,
      const McpInventory& inventory, std::stop_token stop = {});
  std::expected<std::string, std::string> register_mcp_provider(const SecretBytes& device_token,
                                                                std::string_view server_id,
                                                                std::stop_token stop = {});
  std::expected<void, std::string> revoke_mcp_server(const SecretBytes& device_token,
                                                     std::string_view server_id,
                                                     std::stop_token stop = {});
  // Probes one configured server and registers it and its provider (the provider refresh).
  McpRegistrationOutcome probe_and_register_mcp_server(const runtime::LocalMcpConfiguration& server,
                                                       const SecretBytes& device_token,
                                                       std::stop_token stop);
  // The user's configuration and removal of a local MCP server, each holding the configuration
  // and runtime-operation flags throughout. Configuration registers the probed server and its
  // provider with the service, then saves it and records its registration; removal saves the
  // configuration without it, revokes it at the service (putting it back when that fails) and
  // forgets its registration. The device token is read with the device generation, and a
  // change of that generation meanwhile fails the operation.
  std::expected<McpProviderRegistration, std::string> configure_local_mcp(
      runtime::LocalMcpConfiguration server, McpInventory inventory, std::stop_token stop = {});
  std::expected<void, std::string> remove_local_mcp(std::string_view server_id,
                                                    std::stop_token stop = {});
  void refresh_local_providers(const SecretBytes& device_token, std::stop_token stop);

  // One local claim pass (local harness, browser, computer, MCP attempts); its caller holds
  // the local-claim flag.
  void run_local_claim_pass(const std::shared_ptr<ApplicationHandle>& app,
                            const SecretBytes& device_token, std::stop_token stop);

  // Private browser input: one command of the web page ("prepare", "begin", "status",
  // "approve", "finish", "cancel") with its value; at most one runs at a time. `app` relaunches
  // the sidecars when "finish" resumes the bridge.
  std::expected<json::Value, std::string> private_browser_control(
      std::shared_ptr<ApplicationHandle> app, std::string_view command, std::string_view value,
      std::stop_token stop = {});

  // Device identity and pairing (supervisor_device.cpp). "_locked": the caller holds
  // `device_lock`. A clear that fails leaves `cleanup_pending` set, on disk whenever the disk
  // could be written, and is retried by its callers.
  std::optional<std::string> device_id();  // none when none is recorded
  bool clear_local_device_locked();        // true when cleared
  bool persist_paired_device_locked(std::string_view device_id, const SecretBytes& token);
  bool isolate_orphaned_workers_for_pairing();  // true when done
  bool cleanup_pending();
  std::expected<void, std::string> retry_pending_cleanup();
  std::expected<void, std::string> forget_invalid_local_device();
  // Clears when no generation is given or it is still the current one; true when cleared.
  bool clear_revoked_device_if_generation(std::optional<std::uint64_t> expected_generation);
  HeartbeatDeviceId record_heartbeat_device_id(std::string_view reported_id,
                                               std::uint64_t read_generation);
  void record_connection_result(const ConnectionOutcome& outcome);
  // Unpairs this computer: an earlier clear that did not finish is only finished; otherwise the
  // device token and the device generation are read under the device lock, one DELETE of the
  // device (bearer token, no body, no retry) goes to the service without the lock, and only a
  // 2xx reply clears the local device, and only while the generation is still the one read.
  // The answer's body is never read. Fails with one of the texts of supervisor_device.h.
  std::expected<void, std::string> revoke_local_device(std::stop_token stop = {});
  // Pairs this computer (see trust::pair_now) on the build channel's service origin. The
  // caller took `pairing_turn` from `pairing_busy`; it is released when this returns.
  std::expected<void, trust::PairingError> pair_now(std::string_view app_version,
                                                    std::string_view protocol_version,
                                                    const trust::ApprovalOpener& opener,
                                                    FlagLease pairing_turn,
                                                    std::stop_token stop = {});

  // Heartbeat, projects, worker configuration and harness sessions.
  void start_device_heartbeat(std::shared_ptr<ApplicationHandle> app,
                              std::shared_ptr<trust::PresenceKeyStore> presence_keys,
                              std::string application_version, std::string protocol_version);
  // Sends the project roots when their revision is not the one the service last confirmed,
  // and records the revision when the service echoes exactly what was sent and nothing
  // changed meanwhile.
  std::expected<void, ProjectSyncError> sync_local_projects(const SecretBytes& device_token,
                                                            std::stop_token stop);
  // Registers the presence key's public key for this device unless the service already
  // confirmed it in this process; the error is a `trust::PresenceError` message.
  std::expected<void, std::string> ensure_presence_registered(
      std::shared_ptr<trust::PresenceKeyStore> presence_keys, std::stop_token stop = {});
  // The heartbeat's presence-approval pass: the next pending high-risk approval shown in a
  // dialog, then confirmed with a presence signature or rejected. At most one runs at a time
  // (`presence_pass_busy`); a failure is logged once as "local_presence_approval_unavailable".
  // The token is wiped when the pass ends. Does nothing without a presence key store.
  void presence_approval_pass(const std::shared_ptr<ApplicationHandle>& app,
                              const std::shared_ptr<trust::PresenceKeyStore>& presence_keys,
                              std::string device_id, SecretBytes device_token,
                              std::stop_token stop);
  // Spawns the Antigravity hook relay, which posts new and changed session probes every 2 s.
  void start_antigravity_hook_relay();
  // Adds or removes one shared project folder, saves it, tells the service and realigns the
  // workers. Takes the harness-configuration and runtime-operation flags itself.
  std::expected<LocalProjectsStatus, std::string> update_local_project(
      std::shared_ptr<ApplicationHandle> app, std::string folder, bool add,
      std::stop_token stop = {});
  // Creates or replaces the worker of the request's kind: registers it, stores its token and
  // configuration, moves its hooks and starts its sidecar; a failure undoes what the service
  // or this computer would otherwise keep of a half-made worker. The caller holds the
  // harness-configuration and runtime-operation flags; no lock is held across a request.
  std::expected<runtime::WorkerConfiguration, std::string> configure_locked(
      std::shared_ptr<ApplicationHandle> app, HarnessConfigurationRequest request,
      std::stop_token stop = {});
  std::expected<void, std::string> revoke_worker(const SecretBytes& device_token,
                                                 std::string worker_id, std::stop_token stop);

  // The service's authorisation of this device for the web page's local controls, asked with
  // the page's session cookies ("Cookie" header only, no body, no token). The guard of the
  // privileged commands (`authorize_privileged_command`) calls it; nothing is cached.
  std::expected<void, std::string> authorize_web_controls(const SecretBytes& cookie_header,
                                                          std::stop_token stop = {});
  // The service's record of one harness session the signed-in web user may act on, asked with
  // the page's session cookies. Nothing about the record is checked here: the session commands
  // compare it with their worker and session.
  std::expected<AuthorizedHarnessSession, std::string> authorize_harness_session(
      std::string_view session_id, const SecretBytes& cookie_header, std::stop_token stop = {});

 private:
  struct HeartbeatLoop;
  struct HeartbeatIteration;
  struct RelayState;

  // One pass of the Antigravity hook relay.
  void relay_cycle(RelayState& state, std::stop_token stop);

  void run_device_heartbeat(HeartbeatLoop& loop, std::stop_token stop);
  void heartbeat_iteration(HeartbeatLoop& loop, std::stop_token stop);
  void reconcile_heartbeat_unauthorized(HeartbeatIteration& iteration, std::stop_token stop);
  void heartbeat_follow_up(HeartbeatLoop& loop, HeartbeatIteration& iteration, bool relaunch,
                           bool projects_synced);
  void align_runtimes(const std::shared_ptr<ApplicationHandle>& app);
  // Configures each worker in turn until the bridge is paused; a failure is logged.
  void run_alignment_requests(std::vector<AlignmentRequest> requests);
  // The requests for the out-of-step `workers`, skipping those whose executable or Codex home
  // no longer stands.
  std::vector<HarnessConfigurationRequest> collect_alignment_requests(
      std::vector<runtime::WorkerConfiguration> workers,
      const std::vector<std::string>& shared_roots);
  void run_development_claim(DevelopmentExecutorKind kind, SecretBytes device_token,
                             std::uint64_t device_generation, std::stop_token stop);
  ClaimOutcome claim_file_attempt(const trust::TransportContext& transport,
                                  const SecretBytes& device_token, std::string registration_id,
                                  std::vector<std::string> roots, ClaimAccessCheck access_changed);
  trust::TransportContext transport(std::stop_token stop) const;
  std::expected<std::string, std::string> register_provider(const SecretBytes& device_token,
                                                            const json::Value& body,
                                                            const RegistrationTexts& texts,
                                                            std::stop_token stop);
  struct McpRegistrationGroup;
  void run_sidecar_events(std::shared_ptr<SidecarEventChannel> channel,
                          std::shared_ptr<ApplicationHandle> app, runtime::HarnessKind kind,
                          std::uint64_t slot_generation, runtime::WorkerConfiguration launched);
  void request_worker_approval(const std::shared_ptr<ApplicationHandle>& app,
                               runtime::HarnessKind kind, std::uint64_t slot_generation,
                               const json::Value& value);
  std::optional<runtime::WorkerConfiguration> worker_if_same(
      const runtime::WorkerConfiguration& worker);
  void refresh_browser_provider(const SecretBytes& device_token, std::stop_token stop);
  void refresh_computer_provider(const SecretBytes& device_token, std::stop_token stop);
  void refresh_mcp_providers(const SecretBytes& device_token, std::stop_token stop);
  std::expected<json::Value, std::string> prepare_private_browser_input(
      const std::shared_ptr<ApplicationHandle>& app, std::stop_token stop);
  std::expected<json::Value, std::string> relay_private_browser_command(
      const std::shared_ptr<ApplicationHandle>& app, std::string_view command,
      std::string_view value, std::stop_token stop);
  std::expected<json::Value, std::string> hand_over_private_browser(
      const std::shared_ptr<ApplicationHandle>& app, std::string_view session_id,
      std::stop_token stop);
  std::expected<void, std::string> isolate_private_services(const Url& origin,
                                                            const ListenerMap& listeners,
                                                            std::stop_token stop);
  std::expected<json::Value, std::string> clean_interrupted_private_input(std::stop_token stop);
  std::expected<json::Value, std::string> human_control(std::string_view command,
                                                        std::string_view value);
  // The device token and the device generation, read together under `device_lock`; no token
  // gives `pair_first`.
  std::expected<std::pair<SecretBytes, std::uint64_t>, std::string> device_credentials(
      std::string_view pair_first);
  void record_local_outcome(const ClaimOutcome& outcome, std::optional<runtime::HarnessKind> kind,
                            std::string_view committed, std::string_view failed);

  const Clock* clock_;
  const std::shared_ptr<HarnessIntegration> harness_;
  const std::shared_ptr<SystemPermissions> permissions_;
  const BrowserSearchLocations browser_locations_;
  Sleeper* const sleeper_;
  const std::shared_ptr<trust::DeviceNameSource> device_names_;
  const std::function<void()> stop_browser_sessions_;
  const HumanControl human_control_;
  const PrivateGroupCheck private_group_is_running_;
  const std::string local_service_inspector_;
  const std::shared_ptr<TaskRunner> tasks_;
  const std::shared_ptr<PeriodicSchedule> schedule_;
  const AttemptExecutors executors_;
  const LocalAttemptExecutors local_executors_;
  const HeartbeatWork heartbeat_work_;
  const McpProbe mcp_probe_;
  const std::shared_ptr<const trust::CodeSignatureTool> code_signature_;

  std::mutex tray_invalidator_mutex_;
  std::shared_ptr<const TrayInvalidator> tray_invalidator_;  // set once
};

// Everything the constructor takes; built by `new_with_home`.
struct BridgeSupervisor::Parts {
  runtime::RuntimeConfiguration configuration;
  runtime::ConfigurationStore store;
  std::shared_ptr<runtime::RedactedLog> event_log;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<const HttpClient> service_client;
  std::optional<std::string> home;
  std::optional<std::string> bridge_executable;
  std::string configuration_directory;
  std::optional<recording::VerifiedRecordingBinding> verified_binding;
  SupervisorServices services;
};

}  // namespace quarn::supervisor
