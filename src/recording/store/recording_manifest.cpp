#include "recording/store/recording_manifest.h"

#include <limits>

namespace quarn::recording {
namespace {

template <class T>
json::Value nullable_record(const std::optional<T>& record) {
  return record ? to_json(*record) : json::Value(nullptr);
}

json::Value write_tracks(const std::vector<TrackManifest>& tracks) {
  json::Value list = json::Value::array();
  for (const auto& track : tracks) list.push_back(to_json(track));
  return list;
}

std::uint32_t read_u32(RecordReader& r, std::string_view key) {
  std::uint64_t n = r.u64(key);
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    r.fail("\"" + std::string(key) + "\" must be an unsigned 32-bit integer");
    return 0;
  }
  return static_cast<std::uint32_t>(n);
}

template <class T>
T read_record(RecordReader& r, const json::Value& value) {
  auto record = from_json<T>(value);
  if (!record) {
    r.fail(record.error().message);
    return T{};
  }
  return std::move(*record);
}

template <class T>
T read_required_record(RecordReader& r, std::string_view key) {
  const json::Value* value = r.member(key, true);
  if (!value) return T{};
  return read_record<T>(r, *value);
}

// Missing or null gives an absent record.
template <class T>
std::optional<T> read_optional_record(RecordReader& r, std::string_view key) {
  const json::Value* value = r.member(key, false);
  if (!value || value->is_null()) return std::nullopt;
  return read_record<T>(r, *value);
}

std::vector<TrackManifest> read_tracks(RecordReader& r) {
  std::vector<TrackManifest> tracks;
  for (const auto& entry : r.array("tracks")) {
    if (!r.ok()) break;
    tracks.push_back(read_record<TrackManifest>(r, entry));
  }
  return tracks;
}

template <class T>
std::expected<std::string, ManifestError> encode(const T& manifest) {
  auto text = json::write_compact(to_json(manifest));
  if (!text) return std::unexpected(ManifestError::Invalid);
  return std::move(*text);
}

}  // namespace

std::expected<Manifest, ManifestError> ManifestV2::upload_manifest() const {
  if (!upload_intent) return std::unexpected(ManifestError::Invalid);
  Manifest view;
  view.schema_version = 1;
  view.recording_id = recording_id;
  view.identity = LocalRecordingIdentity{identity.owner_user_id,
                                         identity.backend_origin,
                                         upload_intent->workspace_id,
                                         identity.owner_user_id,
                                         std::nullopt,
                                         RecordingTenantKind::Personal};
  view.parent_id = upload_intent->parent_id;
  view.title = upload_intent->title;
  view.started_at = started_at;
  view.state = finalize_response ? RecordingState::Uploaded : RecordingState::Uploading;
  view.tracks = tracks;
  view.frozen_stopped = frozen_stopped;
  view.stable_finalize = stable_finalize;
  view.finalize_response = finalize_response;
  view.last_error = last_error;
  return view;
}

json::Value to_json(const Manifest& m) {
  json::Value v = json::Value::object();
  v["schema_version"] = m.schema_version;
  v["recording_id"] = m.recording_id;
  v["identity"] = to_json(m.identity);
  v["parent_id"] = nullable_text(m.parent_id);
  v["title"] = m.title;
  v["started_at"] = m.started_at;
  v["state"] = to_json(m.state);
  v["tracks"] = write_tracks(m.tracks);
  v["frozen_stopped"] = nullable_record(m.frozen_stopped);
  v["stable_finalize"] = nullable_record(m.stable_finalize);
  v["finalize_response"] = nullable_record(m.finalize_response);
  v["last_error"] = nullable_text(m.last_error);
  return v;
}

json::Value to_json(const UploadIntent& intent) {
  json::Value v = json::Value::object();
  v["workspace_id"] = intent.workspace_id;
  v["parent_id"] = nullable_text(intent.parent_id);
  v["title"] = intent.title;
  v["locked"] = intent.locked;
  return v;
}

json::Value to_json(const ManifestV2& m) {
  json::Value v = json::Value::object();
  v["schema_version"] = m.schema_version;
  v["recording_id"] = m.recording_id;
  v["identity"] = to_json(m.identity);
  v["started_at"] = m.started_at;
  v["generated_title"] = m.generated_title;
  v["tracks"] = write_tracks(m.tracks);
  v["capture_state"] = to_json(m.capture_state);
  v["upload_intent"] = nullable_record(m.upload_intent);
  v["frozen_stopped"] = nullable_record(m.frozen_stopped);
  v["stable_finalize"] = nullable_record(m.stable_finalize);
  v["finalize_response"] = nullable_record(m.finalize_response);
  v["last_error"] = nullable_text(m.last_error);
  return v;
}

template <>
std::expected<Manifest, json::JsonError> from_json<Manifest>(const json::Value& value) {
  RecordReader r(
      value,
      {"schema_version", "recording_id", "identity", "parent_id", "title", "started_at", "state",
       "tracks", "frozen_stopped", "stable_finalize", "finalize_response", "last_error"},
      "manifest");
  Manifest m;
  m.schema_version = read_u32(r, "schema_version");
  m.recording_id = r.string("recording_id");
  m.identity = read_required_record<LocalRecordingIdentity>(r, "identity");
  m.parent_id = r.optional_string("parent_id");
  m.title = r.string("title");
  m.started_at = r.string("started_at");
  m.state = read_required_record<RecordingState>(r, "state");
  m.tracks = read_tracks(r);
  m.frozen_stopped = read_optional_record<FrozenStoppedManifest>(r, "frozen_stopped");
  m.stable_finalize = read_optional_record<StableFinalizeManifest>(r, "stable_finalize");
  m.finalize_response = read_optional_record<FinalizeResponse>(r, "finalize_response");
  m.last_error = r.optional_string("last_error");
  return finished_record(r, std::move(m));
}

template <>
std::expected<UploadIntent, json::JsonError> from_json<UploadIntent>(const json::Value& value) {
  RecordReader r(value, {"workspace_id", "parent_id", "title", "locked"}, "upload intent");
  UploadIntent intent;
  intent.workspace_id = r.string("workspace_id");
  intent.parent_id = r.optional_string("parent_id");
  intent.title = r.string("title");
  intent.locked = r.boolean("locked");
  return finished_record(r, std::move(intent));
}

template <>
std::expected<ManifestV2, json::JsonError> from_json<ManifestV2>(const json::Value& value) {
  RecordReader r(value,
                 {"schema_version", "recording_id", "identity", "started_at", "generated_title",
                  "tracks", "capture_state", "upload_intent", "frozen_stopped", "stable_finalize",
                  "finalize_response", "last_error"},
                 "account manifest");
  ManifestV2 m;
  m.schema_version = read_u32(r, "schema_version");
  m.recording_id = r.string("recording_id");
  m.identity = read_required_record<AccountRecordingIdentity>(r, "identity");
  m.started_at = r.string("started_at");
  m.generated_title = r.string("generated_title");
  m.tracks = read_tracks(r);
  m.capture_state = read_required_record<RecordingState>(r, "capture_state");
  m.upload_intent = read_optional_record<UploadIntent>(r, "upload_intent");
  m.frozen_stopped = read_optional_record<FrozenStoppedManifest>(r, "frozen_stopped");
  m.stable_finalize = read_optional_record<StableFinalizeManifest>(r, "stable_finalize");
  m.finalize_response = read_optional_record<FinalizeResponse>(r, "finalize_response");
  m.last_error = r.optional_string("last_error");
  return finished_record(r, std::move(m));
}

std::expected<std::string, ManifestError> encode_manifest(const Manifest& manifest) {
  return encode(manifest);
}

std::expected<std::string, ManifestError> encode_manifest(const ManifestV2& manifest) {
  return encode(manifest);
}

std::expected<Manifest, ManifestError> decode_manifest(std::string_view bytes) {
  auto value = parse_record_text(bytes);
  if (!value) return std::unexpected(ManifestError::Invalid);
  auto manifest = from_json<Manifest>(*value);
  if (!manifest) return std::unexpected(ManifestError::Invalid);
  return std::move(*manifest);
}

std::expected<StoredManifest, ManifestError> decode_stored_manifest(std::string_view bytes) {
  json::ReadOptions options;
  options.last_wins_everywhere = true;
  auto value = parse_record_text(bytes, options);
  if (!value || !value->is_object()) return std::unexpected(ManifestError::Invalid);
  auto version = value->find("schema_version");
  if (version == value->end()) return std::unexpected(ManifestError::Invalid);
  auto number = json::as_uint64(*version);
  if (number == 1u) {
    auto manifest = from_json<Manifest>(*value);
    if (!manifest) return std::unexpected(ManifestError::Invalid);
    return StoredManifest{std::move(*manifest)};
  }
  if (number == 2u) {
    auto manifest = from_json<ManifestV2>(*value);
    if (!manifest) return std::unexpected(ManifestError::Invalid);
    return StoredManifest{std::move(*manifest)};
  }
  return std::unexpected(ManifestError::Invalid);
}

}  // namespace quarn::recording
