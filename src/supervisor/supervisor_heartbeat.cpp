// The device heartbeat: every 30 seconds, counted from the end of one iteration to the start of
// the next, it reports this computer to the service with the device token, learns whether the
// device is still known, syncs the project folders and schedules the supervisor's periodic
// work. A 401 clears the device only after the service confirms the revocation.
#include <malloc.h>

#include <algorithm>
#include <mutex>

#include "common/paths.h"
#include "supervisor/supervisor.h"
#include "trust/attempt_transport.h"
#include "trust/device_pairing.h"

namespace quarn::supervisor {

using json::JsonError;
using json::ObjectReader;
using json::Unknown;
using json::Value;

json::Value to_json(const DeviceHeartbeatRequest& request) {
  Value out = Value::object();
  out["app_version"] = request.app_version;
  out["protocol_version"] = request.protocol_version;
  out["device_name"] = request.device_name;
  return out;
}

std::expected<std::string, JsonError> read_device_heartbeat_response(std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reply(*document, Unknown::Ignore, "heartbeat");
  const Value& device = reply.object("device");
  if (auto done = reply.finish(); !done) return std::unexpected(std::move(done.error()));
  ObjectReader record(device, Unknown::Ignore, "device");
  std::string id = record.string("id");
  if (auto done = record.finish(); !done) return std::unexpected(std::move(done.error()));
  return id;
}

std::expected<DeviceRevocationReadback, JsonError> read_device_revocation_readback(
    std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reply(*document, Unknown::Ignore, "revocation readback");
  const Value& device = reply.object("device");
  const bool confirmed = reply.boolean("revocationConfirmed");
  if (auto done = reply.finish(); !done) return std::unexpected(std::move(done.error()));
  ObjectReader record(device, Unknown::Ignore, "device");
  std::string id = record.string("id");
  if (auto done = record.finish(); !done) return std::unexpected(std::move(done.error()));
  return DeviceRevocationReadback{std::move(id), confirmed};
}

json::Value to_json(const ProjectRootsSnapshot& snapshot) {
  Value out = Value::object();
  out["roots"] = Value::array();
  for (const std::string& root : snapshot.roots) out["roots"].push_back(root);
  out["revision"] = snapshot.revision;
  return out;
}

std::expected<ProjectRootsSnapshot, JsonError> read_project_roots_snapshot(std::string_view body) {
  auto document = json::parse_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  ObjectReader reply(*document, Unknown::Ignore, "project roots");
  const Value& roots = reply.array("roots");
  const Value* revision = reply.get("revision");
  if (auto done = reply.finish(); !done) return std::unexpected(std::move(done.error()));
  ProjectRootsSnapshot snapshot;
  for (const Value& root : roots) {
    if (!root.is_string()) return std::unexpected(JsonError{"project roots: a root is not text"});
    snapshot.roots.push_back(root.get<std::string>());
  }
  auto number = revision ? json::as_uint64(*revision) : std::nullopt;
  if (!number) return std::unexpected(JsonError{"project roots: revision is not a u64"});
  snapshot.revision = *number;
  return snapshot;
}

std::string_view message(ProjectSyncError error) {
  switch (error) {
    case ProjectSyncError::Unavailable:
      return "Project sync unavailable";
    case ProjectSyncError::Rejected:
      return "Project sync rejected";
    case ProjectSyncError::InvalidReadback:
      return "Invalid project readback";
    case ProjectSyncError::ConfigurationChanged:
      return "Project configuration changed during sync";
  }
  return "Project sync unavailable";
}

// ---- The loop ----

struct BridgeSupervisor::HeartbeatLoop {
  std::shared_ptr<ApplicationHandle> app;
  std::shared_ptr<trust::PresenceKeyStore> presence_keys;
  std::string application_version;
  std::string protocol_version;
  // The credential condition last written to the log, so that it is logged once per change.
  std::optional<std::string_view> logged_condition;
};

struct BridgeSupervisor::HeartbeatIteration {
  SecretBytes token;  // wiped when the iteration ends, unless the approval pass took it
  std::uint64_t generation = 0;
  bool approval_pass = false;  // set when a token was read, cleared by a 401
};

namespace {

constexpr std::string_view kHeartbeatPath = "/api/desktop/devices/heartbeat";
constexpr std::string_view kProjectsPath = "/api/desktop/projects";

HttpRequest json_request(std::string method, const trust::TransportContext& context,
                         std::string_view path, std::string body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = context.origin + std::string(path);
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

}  // namespace

void BridgeSupervisor::start_device_heartbeat(
    std::shared_ptr<ApplicationHandle> app, std::shared_ptr<trust::PresenceKeyStore> presence_keys,
    std::string application_version, std::string protocol_version) {
  tasks_->spawn([self = shared_from_this(),
                 loop = HeartbeatLoop{std::move(app), std::move(presence_keys),
                                      std::move(application_version), std::move(protocol_version),
                                      std::nullopt}](std::stop_token stop) mutable {
    self->run_device_heartbeat(loop, std::move(stop));
  });
}

void BridgeSupervisor::run_device_heartbeat(HeartbeatLoop& loop, std::stop_token stop) {
  // No delay before the first iteration; then 30 s from the end of one to the start of the
  // next, whatever the iteration did.
  do {
    heartbeat_iteration(loop, stop);
    // The heap pages that start-up, the iteration and the work since the last one freed go back
    // to the system, so a computer at rest does not keep them for the next 30 s. A pass over
    // the free lists, far below the cost of the iteration's requests.
    malloc_trim(0);
  } while (sleeper_->sleep_for(kHeartbeatInterval, stop));
}

void BridgeSupervisor::heartbeat_iteration(HeartbeatLoop& loop, std::stop_token stop) {
  // Nothing is sent while an interrupted clear keeps failing.
  if (cleanup_pending() && !clear_revoked_device_if_generation(std::nullopt)) return;

  HeartbeatIteration iteration;
  std::optional<std::string_view> condition;
  bool have_token = false;
  {
    std::lock_guard device(device_lock);
    auto stored = credentials->get_device_token();
    if (!stored) {
      condition = "device_credential_unavailable";
    } else if (stored->has_value()) {
      iteration.token = std::move(**stored);
      iteration.generation = generation.load();
      iteration.approval_pass = true;
      have_token = true;
    }
  }
  // Without a token and without a device id the computer is simply not paired.
  if (!condition && !have_token && device_id()) condition = "device_credential_missing";
  if (condition != loop.logged_condition) {
    if (condition) event_log->append(std::nullopt, *condition, "error");
    loop.logged_condition = condition;
  }
  if (!have_token) return;

  const trust::TransportContext context = transport(stop);
  const DeviceHeartbeatRequest request{loop.application_version, loop.protocol_version,
                                       trust::local_device_name(device_names())};
  std::optional<std::string> reported;
  bool unauthorized = false;
  if (auto body = json::write_compact(to_json(request))) {
    auto reply = trust::send_with_bearer(context, iteration.token,
                                         json_request("POST", context, kHeartbeatPath, *body));
    // A rejection counts once its status has arrived, even when the reply is then cut off.
    const bool rejected = reply ? reply->status == 401
                                : reply.error().partial && reply.error().partial->status == 401;
    if (rejected) {
      unauthorized = true;
    } else if (reply && reply->ok()) {
      if (auto id = read_device_heartbeat_response(reply->body)) reported = std::move(*id);
    }
  }

  if (unauthorized) {
    reconcile_heartbeat_unauthorized(iteration, stop);
    iteration.approval_pass = false;
  } else if (!reported) {
    event_log->append(std::nullopt, "device_heartbeat_failed", "error");
  } else {
    const HeartbeatDeviceId recorded = record_heartbeat_device_id(*reported, iteration.generation);
    if (recorded == HeartbeatDeviceId::Failed) {
      event_log->append(std::nullopt, "device_heartbeat_failed", "error");
    } else {
      const bool synced = sync_local_projects(iteration.token, stop).has_value();
      if (!synced) event_log->append(std::nullopt, "local_projects_sync_pending", "error");
      heartbeat_follow_up(loop, iteration, recorded == HeartbeatDeviceId::Recorded, synced);
    }
  }

  // The approval pass, also after a failed heartbeat, never after a 401.
  if (!iteration.approval_pass || is_paused() || private_input_active() ||
      !heartbeat_work_.approval_pass) {
    return;
  }
  std::optional<std::string> device = device_id();
  if (!device) return;
  tasks_->spawn([self = shared_from_this(), app = loop.app, presence = loop.presence_keys,
                 device = std::move(*device),
                 token = std::move(iteration.token)](std::stop_token stop) mutable {
    self->heartbeat_work_.approval_pass(*self, app, presence, std::move(device), std::move(token),
                                        std::move(stop));
  });
}

void BridgeSupervisor::reconcile_heartbeat_unauthorized(HeartbeatIteration& iteration,
                                                        std::stop_token stop) {
  // The token may have been rejected for another reason than a revocation; the device is only
  // cleared when the service confirms that this very device was revoked.
  const std::optional<std::string> device = device_id();
  const std::optional<std::string> segment = device ? encode_path_segment(*device) : std::nullopt;
  bool confirmed = false;
  if (segment) {
    const trust::TransportContext context = transport(std::move(stop));
    auto reply = trust::send_with_bearer(
        context, iteration.token,
        json_request("GET", context, std::string(trust::kDevicesPath) + *segment, {}));
    if (reply && reply->ok()) {
      auto readback = read_device_revocation_readback(reply->body);
      confirmed = readback && readback->revocation_confirmed && readback->device_id == *device;
    }
  }
  if (!confirmed) {
    event_log->append(std::nullopt, "device_credential_rejected_unverified", "error");
    return;
  }
  if (executors_.terminate_all_background) executors_.terminate_all_background();
  if (!clear_revoked_device_if_generation(iteration.generation)) {
    event_log->append(std::nullopt, "device_revocation_cleanup_deferred", "error");
  }
}

std::expected<void, ProjectSyncError> BridgeSupervisor::sync_local_projects(
    const SecretBytes& device_token, std::stop_token stop) {
  ProjectRootsSnapshot sent;
  std::uint64_t sync_generation = 0;
  {
    auto current = configuration.lock();
    if (current->local_project_revision == synchronized_revision.load()) return {};
    sent = ProjectRootsSnapshot{current->local_project_roots, current->local_project_revision};
    sync_generation = generation.load();
  }

  auto body = json::write_compact(to_json(sent));
  if (!body) return std::unexpected(ProjectSyncError::Unavailable);
  const trust::TransportContext context = transport(std::move(stop));
  auto reply = trust::send_with_bearer(context, device_token,
                                       json_request("POST", context, kProjectsPath, *body));
  if (!reply) return std::unexpected(ProjectSyncError::Unavailable);
  if (!reply->ok()) return std::unexpected(ProjectSyncError::Rejected);
  auto returned = read_project_roots_snapshot(reply->body);
  if (!returned) return std::unexpected(ProjectSyncError::InvalidReadback);
  std::sort(returned->roots.begin(), returned->roots.end(), paths::Less{});

  // Recorded only if the service holds exactly what was sent and nothing here moved on: an
  // unpair, a re-pair or a folder change during the request makes the answer stale.
  std::lock_guard device(device_lock);
  auto current = configuration.lock();
  if (generation.load() != sync_generation || returned->revision != sent.revision ||
      !paths::equal_all(returned->roots, sent.roots) ||
      current->local_project_revision != sent.revision ||
      !paths::equal_all(current->local_project_roots, sent.roots)) {
    return std::unexpected(ProjectSyncError::ConfigurationChanged);
  }
  synchronized_revision.store(sent.revision);
  return {};
}

// ---- Follow-up work ----

void BridgeSupervisor::heartbeat_follow_up(HeartbeatLoop& loop, HeartbeatIteration& iteration,
                                           bool relaunch, bool projects_synced) {
  // Each of these tasks guards itself and checks the pause itself.
  schedule_local_provider_refresh(iteration.token);
  schedule_local_attempt_claim(loop.app, iteration.token);
  start_development_poll(iteration.token, iteration.generation);

  if (relaunch) {
    FlagLease operation = runtime_operation_busy.try_take();
    if (!operation) {
      event_log->append(std::nullopt, "runtime_launch_deferred", "info");
      return;
    }
    if (!is_paused() && !private_input_active() && heartbeat_work_.launch_configured_kinds) {
      heartbeat_work_.launch_configured_kinds(*this, loop.app);
    }
    return;
  }
  if (projects_synced && generation.load() == iteration.generation) align_runtimes(loop.app);
}

void BridgeSupervisor::align_runtimes(const std::shared_ptr<ApplicationHandle>& app) {
  if (!heartbeat_work_.alignment_due) return;
  const auto [due, revision] = heartbeat_work_.alignment_due(*this);
  if (!due) return;
  FlagLease configuring = configuration_busy.try_take();
  if (!configuring) return;
  FlagLease operation = runtime_operation_busy.try_take();
  if (!operation) return;
  if (is_paused() || private_input_active()) return;

  // Recorded before any work, so that a failed alignment is not repeated for this revision.
  aligned_revision.store(revision);
  if (heartbeat_work_.alignment_requests) {
    run_alignment_requests(heartbeat_work_.alignment_requests(*this, app));
  }
  operation.release();
  configuring.release();
}

}  // namespace quarn::supervisor
