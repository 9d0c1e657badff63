#include "recording/store/recording_binding.h"

#include "common/channel.h"
#include "common/ids.h"

namespace quarn::recording {
namespace {

bool parses_as_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

// Recordings are bound only to the production service, in every build channel.
bool production_origin(std::string_view origin) {
  return origin == service_origin(Channel::Production);
}

}  // namespace

std::string_view tenant_kind_name(RecordingTenantKind kind) {
  return kind == RecordingTenantKind::Personal ? "personal" : "organization";
}

std::optional<RecordingTenantKind> tenant_kind_from_name(std::string_view name) {
  if (name == "personal") return RecordingTenantKind::Personal;
  if (name == "organization") return RecordingTenantKind::Organization;
  return std::nullopt;
}

bool valid_verified_recording_binding(const VerifiedRecordingBinding& binding) {
  return parses_as_uuid(binding.owner_user_id) && parses_as_uuid(binding.workspace_id) &&
         parses_as_uuid(binding.tenant_id) &&
         (!binding.device_id || parses_as_uuid(*binding.device_id)) &&
         production_origin(binding.backend_origin) && !binding.verified_at.empty();
}

bool valid_verified_recording_account_binding(const VerifiedRecordingAccountBinding& binding) {
  return parses_as_uuid(binding.owner_user_id) && production_origin(binding.backend_origin) &&
         !binding.verified_at.empty();
}

bool same_binding_identity(const VerifiedRecordingBinding& a, const VerifiedRecordingBinding& b) {
  return a.owner_user_id == b.owner_user_id && a.backend_origin == b.backend_origin &&
         a.workspace_id == b.workspace_id && a.tenant_kind == b.tenant_kind &&
         a.tenant_id == b.tenant_id;
}

json::Value to_json(const VerifiedRecordingBinding& binding) {
  json::Value v = json::Value::object();
  v["owner_user_id"] = binding.owner_user_id;
  v["backend_origin"] = binding.backend_origin;
  v["workspace_id"] = binding.workspace_id;
  v["tenant_kind"] = tenant_kind_name(binding.tenant_kind);
  v["tenant_id"] = binding.tenant_id;
  if (binding.device_id) v["device_id"] = *binding.device_id;
  v["verified_at"] = binding.verified_at;
  return v;
}

template <>
std::expected<VerifiedRecordingBinding, json::JsonError> from_json<VerifiedRecordingBinding>(
    const json::Value& value) {
  json::ObjectReader r(value, json::Unknown::Ignore, "verified binding");
  VerifiedRecordingBinding binding;
  binding.owner_user_id = r.string("owner_user_id");
  binding.backend_origin = r.string("backend_origin");
  binding.workspace_id = r.string("workspace_id");
  std::string tenant_kind = r.string("tenant_kind");
  binding.tenant_id = r.string("tenant_id");
  binding.device_id = r.optional_string("device_id");
  binding.verified_at = r.string("verified_at");
  if (r.ok()) {
    if (auto kind = tenant_kind_from_name(tenant_kind)) {
      binding.tenant_kind = *kind;
    } else {
      r.fail("\"tenant_kind\" must be \"personal\" or \"organization\"");
    }
  }
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return binding;
}

}  // namespace quarn::recording
