// The two document forms of a recording's "manifest.json" and their exact bytes.
//
// Schema 1 (`Manifest`) is a recording bound to a workspace; schema 2 (`ManifestV2`) a recording
// owned by an account. Both are written whole as one compact object of twelve keys in a fixed
// order, every optional value written as null when absent. Which values are allowed and which
// changes between saves are legal is checked elsewhere; this module only turns records into
// bytes and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.h"
#include "recording/store/recording_identity.h"
#include "recording/store/recording_manifest_error.h"
#include "recording/store/recording_manifest_records.h"

namespace quarn::recording {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kManifestFileLabel = "manifest";
inline constexpr std::size_t kManifestReadLimit = 262'144;
// The longest error text an errored recording keeps in its manifest.
inline constexpr std::size_t kMaxErrorTextBytes = 4'096;

// A workspace recording (schema 1).
struct Manifest {
  std::uint32_t schema_version = 1;
  std::string recording_id;  // also the name of the recording's directory
  LocalRecordingIdentity identity;
  std::optional<std::string> parent_id;
  std::string title;
  std::string started_at;  // RFC 3339 UTC as written at start; not parsed on reading
  RecordingState state = RecordingState::Recording;
  std::vector<TrackManifest> tracks;
  std::optional<FrozenStoppedManifest> frozen_stopped;
  std::optional<StableFinalizeManifest> stable_finalize;
  std::optional<FinalizeResponse> finalize_response;
  std::optional<std::string> last_error;

  bool operator==(const Manifest&) const = default;
};

// Where and under which title an account recording is to be uploaded.
struct UploadIntent {
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::string title;
  bool locked = true;

  bool operator==(const UploadIntent&) const = default;
};

// An account recording (schema 2). Its parent and title live in the upload intent.
struct ManifestV2 {
  std::uint32_t schema_version = 2;
  std::string recording_id;
  AccountRecordingIdentity identity;
  std::string started_at;
  std::string generated_title;
  std::vector<TrackManifest> tracks;
  RecordingState capture_state = RecordingState::Recording;
  std::optional<UploadIntent> upload_intent;
  std::optional<FrozenStoppedManifest> frozen_stopped;
  std::optional<StableFinalizeManifest> stable_finalize;
  std::optional<FinalizeResponse> finalize_response;
  std::optional<std::string> last_error;

  // The recording seen as a workspace recording for upload: the intent's workspace, parent and
  // title, a personal tenant equal to the owner, no device, and state uploaded once a finalize
  // reply is stored (uploading before). Invalid without an upload intent. Never written.
  std::expected<Manifest, ManifestError> upload_manifest() const;

  bool operator==(const ManifestV2&) const = default;
};

// A manifest of either schema as read back from disk.
using StoredManifest = std::variant<Manifest, ManifestV2>;

json::Value to_json(const Manifest& manifest);
json::Value to_json(const UploadIntent& intent);
json::Value to_json(const ManifestV2& manifest);

template <>
std::expected<Manifest, json::JsonError> from_json<Manifest>(const json::Value&);
template <>
std::expected<UploadIntent, json::JsonError> from_json<UploadIntent>(const json::Value&);
template <>
std::expected<ManifestV2, json::JsonError> from_json<ManifestV2>(const json::Value&);

// The document's bytes: compact, no white space, no trailing line feed. Fails (Invalid) only for
// text that is not valid UTF-8.
std::expected<std::string, ManifestError> encode_manifest(const Manifest& manifest);
std::expected<std::string, ManifestError> encode_manifest(const ManifestV2& manifest);

// Reads a schema-1 document straight from its text: a repeated key anywhere is Invalid, and the
// array form is accepted at every level. The value of schema_version is left to validation.
std::expected<Manifest, ManifestError> decode_manifest(std::string_view bytes);

// Reads a document of either schema, chosen by its schema_version (1 or 2; anything else is
// Invalid). The document is parsed whole first, the later of two equal keys replacing the
// earlier; the top level must be an object. Every failure is Invalid.
std::expected<StoredManifest, ManifestError> decode_stored_manifest(std::string_view bytes);

}  // namespace quarn::recording
