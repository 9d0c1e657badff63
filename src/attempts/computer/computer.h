// The native windows of other applications as the computer attempts see them: the window
// records, the exclusion of applications that must never be observed or driven, the
// observation versions, and discovery, lookup and activation over a window system (X11 on this
// desktop, platform/x11_windows.h; a fake in tests).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace quarn::computer {

inline constexpr std::size_t kMaxWindows = 200;
inline constexpr double kMinWindowWidth = 80;
inline constexpr double kMinWindowHeight = 60;
inline constexpr std::uint64_t kVersionMask = (std::uint64_t{1} << 53) - 1;

inline constexpr std::string_view kNoLongerRunning = "Computer application is no longer running";
inline constexpr std::string_view kCouldNotFocus = "Computer application could not be focused";

struct NativeWindowFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const NativeWindowFrame&) const = default;
};

struct NativeWindow {
  std::string bundle_id;
  std::string window_id;  // decimal, never "0"
  std::string app_name;
  std::string title;
  NativeWindowFrame frame;
  std::uint64_t observation_version = 0;
  std::int32_t owner_pid = 0;  // never serialised
  bool operator==(const NativeWindow&) const = default;
};

struct ComputerPermissionStatus {
  bool screen_recording = false;
  bool accessibility = false;
};

json::Value to_json(const NativeWindowFrame& frame);
json::Value to_json(const NativeWindow& window);  // without ownerPid
json::Value to_json(const ComputerPermissionStatus& status);

// After ASCII lowercasing: this application, a terminal, a password store or the system's
// settings, by bundle identifier (prefix "one.quarn.desktop", or one of a fixed list) or by a
// word in the application's name.
bool excluded_application(std::string_view bundle_id, std::string_view app_name);

// SHA-256 over bundle id, 0, window id, 0, title, 0 and the frame's four doubles
// (little-endian), folded to 53 bits; never 0.
std::uint64_t observation_version(const NativeWindow& window);
// SHA-256 over the window's version (8 bytes, little-endian) and the image bytes, folded.
std::uint64_t screenshot_observation_version(const NativeWindow& window,
                                             std::span<const std::uint8_t> png);
// The fold: the digest's first 8 bytes little-endian, top 11 bits cleared, 0 becoming 1.
std::uint64_t fold_version(std::span<const std::uint8_t, 32> digest);

// Stable sort by app name, title, window id (bytes), then the first 200.
void sort_and_cap(std::vector<NativeWindow>& windows);

// One window as the window system lists it, before the eligibility checks.
struct ListedWindow {
  std::uint64_t window_number = 0;
  std::optional<std::int32_t> owner_pid;  // none: unknown owner
  std::optional<std::string> bundle_id;   // none: the application reports none
  std::optional<std::string> app_name;
  std::optional<std::string> title;
  std::optional<NativeWindowFrame> frame;
  bool normal_layer = true;  // an ordinary application window on screen
  // Owned by this application's own processes (this one, its web processes), whatever class
  // it carries: never listed.
  bool this_application = false;
};

struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The on-screen windows, in the system's order; empty when the list cannot be read.
  virtual std::vector<ListedWindow> list() = 0;
  // Whether the process still runs.
  virtual bool running(std::int32_t pid) = 0;
  // Brings the window forward and gives it the focus; true only once it is the active window.
  virtual bool activate(const NativeWindow& window) = 0;
  // The pause after a successful activation.
  virtual void pause_after_activation() = 0;
  // Whether a pointer event at the screen point (none: where the pointer is) goes to `window`:
  // the window found there from the root down is the window or one inside it, not another
  // window over it (a keep-above dialog, say).
  virtual bool receives_pointer(const NativeWindow& window, std::optional<ScreenPoint> point) = 0;
  // Whether `window` is still the active window and holds the keyboard focus.
  virtual bool holds_focus(const NativeWindow& window) = 0;
};

std::vector<NativeWindow> discover_windows(WindowSystem& system);
std::optional<NativeWindow> current_window(WindowSystem& system, std::string_view bundle_id,
                                           std::string_view window_id);
std::expected<void, std::string_view> activate(WindowSystem& system, const NativeWindow& window);

}  // namespace quarn::computer
