#include "recording/upload/recording_upload_records.h"

namespace quarn::recording {
namespace {

// Every listed key is required and none may be null: a nested record or a kind gets its own
// reader, so a null there fails too.
TrackKind read_kind(RecordReader& r) {
  const json::Value* value = r.member("kind", true);
  if (value == nullptr) return TrackKind::Mic;
  auto kind = from_json<TrackKind>(*value);
  if (!kind) {
    r.fail(kind.error().message);
    return TrackKind::Mic;
  }
  return *kind;
}

template <typename T, typename Read>
std::expected<T, json::JsonError> read_body(std::string_view body, Read read) {
  auto value = parse_record_text(body);
  if (!value) return std::unexpected(value.error());
  return read(*value);
}

}  // namespace

std::string write_sign_track(const SignTrack& track) {
  json::Value v = json::Value::object();
  v["kind"] = std::string(track_kind_name(track.kind));
  v["bytes"] = track.bytes;
  return json::write_compact(v).value_or(std::string());
}

std::string write_sign_body(const SignBody& body) {
  json::Value v = json::Value::object();
  v["recording_id"] = body.recording_id;
  v["workspace_id"] = body.workspace_id;
  if (body.parent_id) v["parent_id"] = *body.parent_id;
  json::Value tracks = json::Value::array();
  for (const auto& track : body.tracks) {
    json::Value t = json::Value::object();
    t["kind"] = std::string(track_kind_name(track.kind));
    t["bytes"] = track.bytes;
    tracks.push_back(std::move(t));
  }
  v["tracks"] = std::move(tracks);
  return json::write_compact(v).value_or(std::string());
}

std::string write_discard_body(const DiscardBody& body) {
  json::Value v = json::Value::object();
  v["recording_id"] = body.recording_id;
  v["workspace_id"] = body.workspace_id;
  return json::write_compact(v).value_or(std::string());
}

template <>
std::expected<SignTarget, json::JsonError> from_json<SignTarget>(const json::Value& value) {
  RecordReader r(value, {"kind", "path", "token", "signed_upload_url"}, "sign target",
                 json::Unknown::Ignore);
  SignTarget target;
  target.kind = read_kind(r);
  target.path = r.string("path");
  target.token = r.string("token");
  const std::string url = r.string("signed_upload_url");
  if (r.ok()) {
    auto parsed = parse_url(url);
    if (!parsed) {
      r.fail("\"signed_upload_url\" is not an absolute URL");
    } else {
      target.signed_upload_url = std::move(*parsed);
    }
  }
  return finished_record(r, std::move(target));
}

template <>
std::expected<RemoteTrack, json::JsonError> from_json<RemoteTrack>(const json::Value& value) {
  RecordReader r(value, {"kind", "path", "bytes", "present"}, "remote track",
                 json::Unknown::Ignore);
  RemoteTrack track;
  track.kind = read_kind(r);
  track.path = r.string("path");
  track.bytes = r.u64("bytes");
  track.present = r.boolean("present");
  return finished_record(r, std::move(track));
}

std::expected<SignResponse, json::JsonError> read_sign_response(std::string_view body) {
  return read_body<SignResponse>(body, [](const json::Value& value) {
    RecordReader r(value, {"expires_in_seconds", "targets"}, "sign response",
                   json::Unknown::Ignore);
    SignResponse response;
    response.expires_in_seconds = r.u64("expires_in_seconds");
    response.targets = read_record_list<SignTarget>(r, "targets");
    return finished_record(r, std::move(response));
  });
}

std::expected<RemoteTrack, json::JsonError> read_remote_track(std::string_view body) {
  return read_body<RemoteTrack>(
      body, [](const json::Value& value) { return from_json<RemoteTrack>(value); });
}

std::expected<DiscardResponse, json::JsonError> read_discard_response(std::string_view body) {
  return read_body<DiscardResponse>(body, [](const json::Value& value) {
    RecordReader r(value, {"recording_id", "state"}, "discard response", json::Unknown::Ignore);
    DiscardResponse response;
    response.recording_id = r.string("recording_id");
    response.state = r.string("state");
    return finished_record(r, std::move(response));
  });
}

std::expected<AuthorizationWire, json::JsonError> read_authorization_wire(std::string_view body) {
  return read_body<AuthorizationWire>(body, [](const json::Value& value) {
    RecordReader r(value, {"authorized", "userId", "workspaceId", "tenantKind", "tenantId"},
                   "authorization reply");
    AuthorizationWire wire;
    wire.authorized = r.boolean("authorized");
    wire.user_id = r.string("userId");
    wire.workspace_id = r.string("workspaceId");
    const std::string kind = r.string("tenantKind");
    wire.tenant_id = r.string("tenantId");
    if (r.ok()) {
      auto tenant = tenant_kind_from_name(kind);
      if (!tenant) {
        r.fail("\"tenantKind\" is not \"organization\" or \"personal\"");
      } else {
        wire.tenant_kind = *tenant;
      }
    }
    return finished_record(r, std::move(wire));
  });
}

std::expected<AccountAuthorizationWire, json::JsonError> read_account_authorization_wire(
    std::string_view body) {
  return read_body<AccountAuthorizationWire>(body, [](const json::Value& value) {
    RecordReader r(value, {"authorized", "userId", "canCapture"}, "account authorization reply");
    AccountAuthorizationWire wire;
    wire.authorized = r.boolean("authorized");
    wire.user_id = r.string("userId");
    const json::Value* capture = r.member("canCapture", true);
    if (capture != nullptr && !capture->is_null()) {
      if (!capture->is_boolean()) {
        r.fail("\"canCapture\" is not a boolean or null");
      } else {
        wire.can_capture = capture->get<bool>();
      }
    }
    return finished_record(r, std::move(wire));
  });
}

std::expected<StatusWire, json::JsonError> read_status_wire(std::string_view body) {
  return read_body<StatusWire>(body, [](const json::Value& value) {
    RecordReader r(
        value,
        {"state", "recording_id", "workspace_id", "owner_user_id", "tracks", "finalize_response"},
        "status reply");
    StatusWire wire;
    wire.state = r.string("state");
    wire.recording_id = r.string("recording_id");
    wire.workspace_id = r.string("workspace_id");
    wire.owner_user_id = r.string("owner_user_id");
    wire.tracks = read_record_list<RemoteTrack>(r, "tracks");
    const json::Value* finalize = r.member("finalize_response", false);
    if (finalize != nullptr && !finalize->is_null()) {
      auto response = from_json<FinalizeResponse>(*finalize);
      if (!response) {
        r.fail(response.error().message);
      } else {
        wire.finalize_response = std::move(*response);
      }
    }
    return finished_record(r, std::move(wire));
  });
}

}  // namespace quarn::recording
