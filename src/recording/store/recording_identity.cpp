#include "recording/store/recording_identity.h"

#include "common/channel.h"
#include "common/ids.h"

namespace quarn::recording {
namespace {

constexpr std::string_view kTenantKindNames[] = {"organization", "personal"};

RecordingTenantKind tenant_kind_at(std::size_t index) {
  return index == 0 ? RecordingTenantKind::Organization : RecordingTenantKind::Personal;
}

bool canonical(std::string_view text) { return validate_uuid(text).has_value(); }

bool canonical_ids(const std::string& owner, const std::string& workspace,
                   const std::string& tenant, const std::optional<std::string>& device) {
  return canonical(owner) && canonical(workspace) && canonical(tenant) &&
         (!device || canonical(*device));
}

bool tenant_allowed(RecordingTenantKind kind, const std::string& tenant, const std::string& owner) {
  return kind == RecordingTenantKind::Organization || tenant == owner;
}

}  // namespace

std::expected<void, ManifestError> validate_uuid(std::string_view text) {
  auto parsed = parse_uuid(text);
  if (!parsed || *parsed != text) return std::unexpected(ManifestError::Invalid);
  return {};
}

std::expected<LocalRecordingIdentity, ManifestError> local_identity(
    const VerifiedRecordingBinding& binding) {
  if (!canonical_ids(binding.owner_user_id, binding.workspace_id, binding.tenant_id,
                     binding.device_id))
    return std::unexpected(ManifestError::Invalid);
  // Workspace recordings are made only for the production service, whatever this build's channel.
  if (binding.backend_origin != service_origin(Channel::Production))
    return std::unexpected(ManifestError::Invalid);
  if (!tenant_allowed(binding.tenant_kind, binding.tenant_id, binding.owner_user_id))
    return std::unexpected(ManifestError::Invalid);
  return LocalRecordingIdentity{binding.owner_user_id, binding.backend_origin, binding.workspace_id,
                                binding.tenant_id,     binding.device_id,      binding.tenant_kind};
}

bool known_desktop_origin(std::string_view origin) {
  return origin == service_origin(Channel::Production) ||
         origin == service_origin(Channel::Staging) ||
         origin == service_origin(Channel::Development);
}

bool valid_persisted_identity_shape_for_owner(const LocalRecordingIdentity& identity,
                                              std::string_view owner_user_id) {
  return identity.owner_user_id == owner_user_id &&
         canonical_ids(identity.owner_user_id, identity.workspace_id, identity.tenant_id,
                       identity.device_id) &&
         known_desktop_origin(identity.backend_origin) &&
         tenant_allowed(identity.tenant_kind, identity.tenant_id, identity.owner_user_id);
}

bool same_recording_principal(const LocalRecordingIdentity& a, const LocalRecordingIdentity& b) {
  return a.owner_user_id == b.owner_user_id && a.backend_origin == b.backend_origin &&
         a.workspace_id == b.workspace_id && a.tenant_kind == b.tenant_kind &&
         a.tenant_id == b.tenant_id;
}

json::Value to_json(const LocalRecordingIdentity& identity) {
  json::Value v = json::Value::object();
  v["owner_user_id"] = identity.owner_user_id;
  v["backend_origin"] = identity.backend_origin;
  v["workspace_id"] = identity.workspace_id;
  v["tenant_kind"] = tenant_kind_name(identity.tenant_kind);
  v["tenant_id"] = identity.tenant_id;
  if (identity.device_id) v["device_id"] = *identity.device_id;
  return v;
}

json::Value to_json(const AccountRecordingIdentity& identity) {
  json::Value v = json::Value::object();
  v["owner_user_id"] = identity.owner_user_id;
  v["backend_origin"] = identity.backend_origin;
  return v;
}

template <>
std::expected<LocalRecordingIdentity, json::JsonError> from_json<LocalRecordingIdentity>(
    const json::Value& value) {
  RecordReader r(
      value,
      {"owner_user_id", "backend_origin", "workspace_id", "tenant_kind", "tenant_id", "device_id"},
      "recording identity");
  LocalRecordingIdentity identity;
  identity.owner_user_id = r.string("owner_user_id");
  identity.backend_origin = r.string("backend_origin");
  identity.workspace_id = r.string("workspace_id");
  identity.tenant_kind = tenant_kind_at(r.word("tenant_kind", kTenantKindNames));
  identity.tenant_id = r.string("tenant_id");
  identity.device_id = r.optional_string("device_id");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return identity;
}

template <>
std::expected<AccountRecordingIdentity, json::JsonError> from_json<AccountRecordingIdentity>(
    const json::Value& value) {
  RecordReader r(value, {"owner_user_id", "backend_origin"}, "account identity");
  AccountRecordingIdentity identity;
  identity.owner_user_id = r.string("owner_user_id");
  identity.backend_origin = r.string("backend_origin");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return identity;
}

}  // namespace quarn::recording
