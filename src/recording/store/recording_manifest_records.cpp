#include "recording/store/recording_manifest_records.h"

namespace quarn::recording {
namespace {

constexpr std::string_view kTrackKindNames[] = {"mic", "system"};
constexpr std::string_view kRecordingStateNames[] = {"recording", "stopped", "uploading",
                                                     "uploaded", "error"};

template <class T>
json::Value write_list(const std::vector<T>& items) {
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace

std::string_view track_kind_name(TrackKind kind) {
  return kTrackKindNames[static_cast<std::size_t>(kind)];
}

std::string_view track_file_name(TrackKind kind) {
  return kind == TrackKind::Mic ? "mic.ogg" : "system.ogg";
}

std::optional<TrackKind> track_kind_from_name(std::string_view name) {
  for (TrackKind kind : kTrackKinds) {
    if (track_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string_view recording_state_name(RecordingState state) {
  return kRecordingStateNames[static_cast<std::size_t>(state)];
}

std::optional<RecordingState> recording_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRecordingStateNames); ++i) {
    if (kRecordingStateNames[i] == name) return static_cast<RecordingState>(i);
  }
  return std::nullopt;
}

TrackManifest initial_track(TrackKind kind) {
  TrackManifest track;
  track.kind = kind;
  track.file = std::string(track_file_name(kind));
  return track;
}

json::Value to_json(TrackKind kind) { return json::Value(track_kind_name(kind)); }
json::Value to_json(RecordingState state) { return json::Value(recording_state_name(state)); }

json::Value to_json(const TrackManifest& track) {
  json::Value v = json::Value::object();
  v["kind"] = to_json(track.kind);
  v["file"] = track.file;
  v["duration_ms"] = track.duration_ms;
  v["bytes"] = track.bytes;
  v["committed_samples_16k"] = track.committed_samples_16k;
  v["committed_ogg_bytes"] = track.committed_ogg_bytes;
  v["server_path"] = nullable_text(track.server_path);
  v["server_present"] = track.server_present;
  return v;
}

json::Value to_json(const StoppedTrack& track) {
  json::Value v = json::Value::object();
  v["kind"] = to_json(track.kind);
  v["duration_ms"] = track.duration_ms;
  v["bytes"] = track.bytes;
  return v;
}

json::Value to_json(const FrozenStoppedManifest& record) {
  json::Value v = json::Value::object();
  v["recording_id"] = record.recording_id;
  v["workspace_id"] = record.workspace_id;
  v["parent_id"] = nullable_text(record.parent_id);
  v["title"] = record.title;
  v["tracks"] = write_list(record.tracks);
  return v;
}

json::Value to_json(const FinalizeTrack& track) {
  json::Value v = json::Value::object();
  v["kind"] = to_json(track.kind);
  v["path"] = track.path;
  v["duration_ms"] = track.duration_ms;
  v["bytes"] = track.bytes;
  return v;
}

json::Value to_json(const StableFinalizeManifest& record) {
  json::Value v = json::Value::object();
  v["recording_id"] = record.recording_id;
  v["workspace_id"] = record.workspace_id;
  v["parent_id"] = nullable_text(record.parent_id);
  v["title"] = record.title;
  v["tracks"] = write_list(record.tracks);
  return v;
}

json::Value to_json(const FinalizeResponse& record) {
  json::Value v = json::Value::object();
  v["recording_id"] = record.recording_id;
  v["resource_id"] = record.resource_id;
  v["file_id"] = record.file_id;
  v["path"] = record.path;
  return v;
}

template <>
std::expected<TrackKind, json::JsonError> from_json<TrackKind>(const json::Value& value) {
  auto index = read_word(value, kTrackKindNames);
  if (!index) return std::unexpected(json::JsonError{"track kind is not \"mic\" or \"system\""});
  return static_cast<TrackKind>(*index);
}

template <>
std::expected<RecordingState, json::JsonError> from_json<RecordingState>(const json::Value& value) {
  auto index = read_word(value, kRecordingStateNames);
  if (!index) return std::unexpected(json::JsonError{"recording state is not one of its words"});
  return static_cast<RecordingState>(*index);
}

template <>
std::expected<TrackManifest, json::JsonError> from_json<TrackManifest>(const json::Value& value) {
  RecordReader r(value,
                 {"kind", "file", "duration_ms", "bytes", "committed_samples_16k",
                  "committed_ogg_bytes", "server_path", "server_present"},
                 "track entry");
  TrackManifest track;
  track.kind = static_cast<TrackKind>(r.word("kind", kTrackKindNames));
  track.file = r.string("file");
  track.duration_ms = r.u64("duration_ms");
  track.bytes = r.u64("bytes");
  track.committed_samples_16k = r.u64("committed_samples_16k");
  track.committed_ogg_bytes = r.u64("committed_ogg_bytes");
  track.server_path = r.optional_string("server_path");
  track.server_present = r.boolean("server_present");
  return finished_record(r, std::move(track));
}

template <>
std::expected<StoppedTrack, json::JsonError> from_json<StoppedTrack>(const json::Value& value) {
  RecordReader r(value, {"kind", "duration_ms", "bytes"}, "stopped track");
  StoppedTrack track;
  track.kind = static_cast<TrackKind>(r.word("kind", kTrackKindNames));
  track.duration_ms = r.u64("duration_ms");
  track.bytes = r.u64("bytes");
  return finished_record(r, track);
}

template <>
std::expected<FrozenStoppedManifest, json::JsonError> from_json<FrozenStoppedManifest>(
    const json::Value& value) {
  RecordReader r(value, {"recording_id", "workspace_id", "parent_id", "title", "tracks"},
                 "stop record");
  FrozenStoppedManifest record;
  record.recording_id = r.string("recording_id");
  record.workspace_id = r.string("workspace_id");
  record.parent_id = r.optional_string("parent_id");
  record.title = r.string("title");
  record.tracks = read_record_list<StoppedTrack>(r, "tracks");
  return finished_record(r, std::move(record));
}

template <>
std::expected<FinalizeTrack, json::JsonError> from_json<FinalizeTrack>(const json::Value& value) {
  RecordReader r(value, {"kind", "path", "duration_ms", "bytes"}, "finalize track");
  FinalizeTrack track;
  track.kind = static_cast<TrackKind>(r.word("kind", kTrackKindNames));
  track.path = r.string("path");
  track.duration_ms = r.u64("duration_ms");
  track.bytes = r.u64("bytes");
  return finished_record(r, std::move(track));
}

template <>
std::expected<StableFinalizeManifest, json::JsonError> from_json<StableFinalizeManifest>(
    const json::Value& value) {
  RecordReader r(value, {"recording_id", "workspace_id", "parent_id", "title", "tracks"},
                 "finalize record");
  StableFinalizeManifest record;
  record.recording_id = r.string("recording_id");
  record.workspace_id = r.string("workspace_id");
  record.parent_id = r.optional_string("parent_id");
  record.title = r.string("title");
  record.tracks = read_record_list<FinalizeTrack>(r, "tracks");
  return finished_record(r, std::move(record));
}

template <>
std::expected<FinalizeResponse, json::JsonError> from_json<FinalizeResponse>(
    const json::Value& value) {
  RecordReader r(value, {"recording_id", "resource_id", "file_id", "path"}, "finalize response");
  FinalizeResponse record;
  record.recording_id = r.string("recording_id");
  record.resource_id = r.string("resource_id");
  record.file_id = r.string("file_id");
  record.path = r.string("path");
  return finished_record(r, std::move(record));
}

}  // namespace quarn::recording
