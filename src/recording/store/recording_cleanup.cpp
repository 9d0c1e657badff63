#include "recording/store/recording_cleanup.h"

#include "recording/store/recording_json.h"

namespace quarn::recording {
namespace {

constexpr std::string_view kCleanupKindNames[] = {"uploaded", "remote_discarded",
                                                  "local_pending_discard"};
constexpr std::string_view kDiscardModeNames[] = {"server", "confirm_local_pending"};

}  // namespace

std::string_view cleanup_kind_name(CleanupKind kind) {
  return kCleanupKindNames[static_cast<std::size_t>(kind)];
}

json::Value to_json(CleanupKind kind) { return json::Value(cleanup_kind_name(kind)); }

json::Value to_json(const CleanupIntent& intent) {
  json::Value v = json::Value::object();
  v["recording_id"] = intent.recording_id;
  v["owner_user_id"] = intent.owner_user_id;
  v["kind"] = to_json(intent.kind);
  return v;
}

template <>
std::expected<CleanupKind, json::JsonError> from_json<CleanupKind>(const json::Value& value) {
  auto index = read_word(value, kCleanupKindNames);
  if (!index) return std::unexpected(json::JsonError{"cleanup kind is not one of its words"});
  return static_cast<CleanupKind>(*index);
}

template <>
std::expected<CleanupIntent, json::JsonError> from_json<CleanupIntent>(const json::Value& value) {
  RecordReader r(value, {"recording_id", "owner_user_id", "kind"}, "cleanup intent");
  CleanupIntent intent;
  intent.recording_id = r.string("recording_id");
  intent.owner_user_id = r.string("owner_user_id");
  intent.kind = static_cast<CleanupKind>(r.word("kind", kCleanupKindNames));
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return intent;
}

template <>
std::expected<DiscardMode, json::JsonError> from_json<DiscardMode>(const json::Value& value) {
  auto index = read_word(value, kDiscardModeNames);
  if (!index)
    return std::unexpected(
        json::JsonError{"discard mode is not \"server\" or \"confirm_local_pending\""});
  return static_cast<DiscardMode>(*index);
}

std::expected<CleanupIntent, json::JsonError> parse_cleanup_intent(std::string_view bytes) {
  if (bytes.size() > kCleanupReadLimit)
    return std::unexpected(json::JsonError{"cleanup intent is too long"});
  return from_json_text<CleanupIntent>(bytes);
}

}  // namespace quarn::recording
