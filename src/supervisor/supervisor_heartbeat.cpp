// The device heartbeat: every 30 seconds, counted from the end of one iteration to the start of
// the next, it reports this computer to the service with the device token, learns whether the
// device is still known, syncs the project folders and schedules the supervisor's periodic
// work. A 401 clears the device only after the service confirms the revocation.
#include <mutex>

#include "common/paths.h"
#include "supervisor/supervisor.h"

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

}  // namespace quarn::supervisor
