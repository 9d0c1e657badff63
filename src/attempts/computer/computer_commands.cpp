#include "attempts/computer/computer_commands.h"

#include "common/ids.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_web_authorization.h"

namespace quarn::computer {
namespace {

using json::Value;

Value permissions_of(const supervisor::ComputerRuntimeStatus& status) {
  return to_json(ComputerPermissionStatus{status.screen_recording, status.accessibility});
}

Value outcome(std::string_view name) {
  Value v = Value::object();
  v["outcome"] = name;
  return v;
}

// One unit of the gate's captures in flight, given back on every path.
class CaptureInFlight {
 public:
  explicit CaptureInFlight(supervisor::PrivateInputGate& gate) : gate_(gate) {
    gate_.operations_in_flight.fetch_add(1);
  }
  ~CaptureInFlight() { gate_.operations_in_flight.fetch_sub(1); }
  CaptureInFlight(const CaptureInFlight&) = delete;
  CaptureInFlight& operator=(const CaptureInFlight&) = delete;

 private:
  supervisor::PrivateInputGate& gate_;
};

}  // namespace

std::expected<WindowRequest, std::string> read_window_request(const Value& value) {
  json::ObjectReader reader(value, json::Unknown::Reject, "request");
  WindowRequest request;
  request.bundle_id = reader.string("bundleId");
  request.window_id = reader.string("windowId");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error().message);
  return request;
}

CommandGuard privileged_guard(const trust::CallingWindow& window,
                              supervisor::BridgeSupervisor& supervisor) {
  return [&window, &supervisor]() -> std::expected<void, std::string> {
    auto authorized = supervisor::authorize_privileged_command(window, supervisor);
    if (!authorized) return std::unexpected(std::move(authorized.error()));
    return {};
  };
}

ComputerCommandState supervisor_command_state(supervisor::BridgeSupervisor& supervisor,
                                              ComputerServices& services,
                                              std::function<void()> request_permissions) {
  return ComputerCommandState{
      .status = [&supervisor] { return supervisor.computer_status(); },
      .gate = supervisor.private_input,
      .services = services,
      .request_permissions = std::move(request_permissions),
  };
}

CommandResult discover_computer_windows(const CommandGuard& guard, ComputerCommandState& state) {
  if (auto allowed = guard(); !allowed) return std::unexpected(std::move(allowed.error()));
  const supervisor::ComputerRuntimeStatus status = state.status();
  Value windows = Value::array();
  if (status.screen_recording) {
    for (const NativeWindow& window : discover_windows(state.services.windows)) {
      windows.push_back(to_json(window));
    }
  }
  Value result = Value::object();
  result["permissions"] = permissions_of(status);
  result["windows"] = std::move(windows);
  return result;
}

CommandResult request_computer_permissions(const CommandGuard& guard, ComputerCommandState& state) {
  if (auto allowed = guard(); !allowed) return std::unexpected(std::move(allowed.error()));
  if (state.request_permissions) state.request_permissions();
  return permissions_of(state.status());
}

CommandResult capture_computer_window(const CommandGuard& guard, ComputerCommandState& state,
                                      const WindowRequest& request) {
  if (auto allowed = guard(); !allowed) return std::unexpected(std::move(allowed.error()));
  if (state.gate.is_active()) return outcome("capture_failed");
  CaptureInFlight counted(state.gate);
  if (state.gate.is_active()) return outcome("capture_failed");
  const supervisor::ComputerRuntimeStatus status = state.status();
  if (!status.screen_recording) {
    Value result = outcome("permission_required");
    result["screenRecording"] = false;
    result["accessibility"] = status.accessibility;
    return result;
  }
  auto window = current_window(state.services.windows, request.bundle_id, request.window_id);
  if (!window) return outcome("window_unavailable");
  auto image = capture_window_preview(*window, kPreviewSide, state.services.capture);
  if (!image) return outcome("capture_failed");
  Value result = outcome("frame");
  result["appName"] = window->app_name;
  result["title"] = window->title;
  result["width"] = image->width;
  result["height"] = image->height;
  result["frameVersion"] = screenshot_observation_version(*window, image->png);
  result["png"] = base64_encode(image->png);
  return result;
}

CommandResult focus_computer_window(const CommandGuard& guard, ComputerCommandState& state,
                                    const WindowRequest& request) {
  if (auto allowed = guard(); !allowed) return std::unexpected(std::move(allowed.error()));
  auto window = current_window(state.services.windows, request.bundle_id, request.window_id);
  if (!window) return Value(false);
  if (auto active = activate(state.services.windows, *window); !active) {
    return std::unexpected(std::string(active.error()));
  }
  return Value(true);
}

}  // namespace quarn::computer
