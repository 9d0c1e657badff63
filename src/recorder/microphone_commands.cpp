#include "recorder/microphone_commands.h"

#include <future>

namespace quarn::recorder {
namespace {

std::expected<void, std::string> guard(const trust::CallingWindow& window, Channel channel) {
  if (auto valid = trust::validate_window(window, channel); !valid)
    return std::unexpected(std::string(valid.error()));
  return {};
}

json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

std::expected<std::optional<std::string>, json::JsonError> read_set_microphone_request(
    const json::Value& request) {
  const json::Value* name = nullptr;
  if (request.is_array()) {
    if (request.size() != 1) return std::unexpected(json::JsonError{"request: expected one name"});
    name = &request[0];
  } else if (request.is_object()) {
    auto found = request.find("name");
    if (found != request.end()) name = &*found;
  } else {
    return std::unexpected(json::JsonError{"request: invalid type"});
  }
  if (name == nullptr || name->is_null()) return std::nullopt;
  if (!name->is_string()) return std::unexpected(json::JsonError{"name: must be a string or null"});
  return std::optional(name->get<std::string>());
}

std::expected<json::Value, std::string> recording_list_microphones(
    const trust::CallingWindow& window, Channel channel, recorder_widget::RecorderWidget& widget,
    const MicrophoneLister& list) {
  if (auto guarded = guard(window, channel); !guarded) return std::unexpected(guarded.error());
  const std::optional<std::string> selected = widget.prefs().get().microphone;
  recording::MicrophoneList microphones;
  try {
    // The audio layer may wait on its server: never on the caller's thread.
    microphones = std::async(std::launch::async, list).get();
  } catch (...) {
    return std::unexpected(std::string(kMicrophoneListUnavailable));
  }
  json::Value devices = json::Value::array();
  for (const std::string& name : microphones.devices) {
    json::Value device = json::Value::object();
    device["name"] = name;
    devices.push_back(std::move(device));
  }
  json::Value result = json::Value::object();
  result["devices"] = std::move(devices);
  result["selected"] = nullable(selected);
  result["default"] = nullable(microphones.default_device);
  return result;
}

std::expected<json::Value, std::string> recording_set_microphone(
    const trust::CallingWindow& window, Channel channel, recorder_widget::RecorderWidget& widget,
    const std::optional<std::string>& name) {
  if (auto guarded = guard(window, channel); !guarded) return std::unexpected(guarded.error());
  return nullable(widget.set_microphone(name));
}

}  // namespace quarn::recorder
