#include "attempts/computer/computer_claims.h"

#include "common/crypto.h"
#include "common/ids.h"

namespace quarn::computer {
namespace {

using json::Value;

}  // namespace

std::string native_window_fingerprint(std::string_view bundle_id, std::string_view window_id) {
  std::string bytes(kNativeWindowKind);
  bytes += '\x1f';
  bytes += bundle_id;
  bytes += '\x1f';
  bytes += window_id;
  return "sha256:" + sha256_hex(bytes);
}

std::expected<ComputerActionRequest, std::string> decode_request(const Value& value) {
  const Value *surface = nullptr, *action = nullptr, *relay = nullptr;
  if (value.is_array()) {
    if (value.size() != 3) return std::unexpected("request array must hold three values");
    surface = &value[0];
    action = &value[1];
    relay = &value[2];
  } else {
    json::ObjectReader reader(value, json::Unknown::Reject);
    surface = reader.get("surface");
    action = reader.get("action");
    relay = reader.get("relay");
    if (!surface || !action || !relay) reader.fail("request misses a member");
    if (auto done = reader.finish(); !done) return std::unexpected(done.error().message);
  }
  auto decoded_surface = decode_surface(*surface);
  if (!decoded_surface) return std::unexpected(decoded_surface.error());
  auto decoded_action = decode_action(*action);
  if (!decoded_action) return std::unexpected(decoded_action.error());
  auto decoded_relay = trust::read_relay_recipient(*relay, json::Unknown::Ignore);
  if (!decoded_relay) return std::unexpected(decoded_relay.error().message);
  return ComputerActionRequest{std::move(*decoded_surface), std::move(*decoded_action),
                               std::move(*decoded_relay)};
}

std::expected<std::optional<ValidatedClaim>, std::string> validate_claim(
    trust::ClaimResponse<trust::NativeWindowResource> response,
    std::string_view provider_registration_id, std::string_view worker_instance_id) {
  trust::ClaimExpectations expected{
      provider_registration_id, worker_instance_id, {kComputerOperation}, 1};
  auto checked = trust::check_claim(std::move(response), trust::kComputerClaims, expected);
  if (!checked) {
    return std::unexpected(std::string(trust::message(checked.error(), trust::kComputerClaims)));
  }
  if (!*checked) return std::nullopt;
  trust::CheckedClaim<trust::NativeWindowResource>& claim = **checked;

  // The decoder's own words are dropped: every refusal of the request reads the same.
  auto request = decode_request(claim.request);
  if (!request) return std::unexpected(std::string(kComputerRequestInvalid));
  const ComputerSurface& surface = request->surface;
  if (!validate_surface(surface) ||
      !validate_action(request->action, surface.observation_version) ||
      !trust::valid_relay_recipient(request->relay)) {
    return std::unexpected(std::string(kComputerRequestInvalid));
  }

  const auto& grant = claim.resources.front();
  const trust::NativeWindowResource& resource = grant.resource;
  if (!parse_uuid(grant.grant_id) || grant.generation < 1 || resource.kind != kNativeWindowKind ||
      resource.bundle_id != surface.bundle_id || resource.window_id != surface.window_id ||
      grant.resource_fingerprint !=
          native_window_fingerprint(surface.bundle_id, surface.window_id)) {
    return std::unexpected(std::string(kComputerAuthorityInvalid));
  }
  return ValidatedClaim{std::move(claim.attempt), std::move(*request)};
}

}  // namespace quarn::computer
