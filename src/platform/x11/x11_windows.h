// The computer attempts' window system on X11: the window manager's client list (EWMH), the
// windows' owners and frames, and activation through the window manager.
//
// X11 activates windows rather than applications: `activate` asks the window manager to make
// the one window active and succeeds only once it is, so synthetic keys never reach another
// window.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "attempts/computer/computer.h"

namespace quarn::platform {

class X11WindowSystem final : public computer::WindowSystem {
 public:
  // Its own connection to `display_name` (none: $DISPLAY); without a display every list is
  // empty and every activation fails.
  explicit X11WindowSystem(const char* display_name = nullptr,
                           std::chrono::milliseconds focus_timeout = std::chrono::seconds(1));
  ~X11WindowSystem() override;
  X11WindowSystem(const X11WindowSystem&) = delete;
  X11WindowSystem& operator=(const X11WindowSystem&) = delete;

  bool connected() const;

  // `_NET_CLIENT_LIST` windows that are mapped, not hidden, of type normal or dialog (or of no
  // type): `windowId` the XID, `ownerPid` from `_NET_WM_PID`, `bundleId` the
  // `_GTK_APPLICATION_ID`, else the WM_CLASS class, `appName` the WM_CLASS instance, the title
  // from `_NET_WM_NAME` (else WM_NAME), the frame in root coordinates, in pixels. Windows of this
  // process and of the WebKit processes it started are marked as this application's.
  std::vector<computer::ListedWindow> list() override;
  bool running(std::int32_t pid) override;
  bool activate(const computer::NativeWindow& window) override;
  void pause_after_activation() override;
  // From the root down, each step taking the topmost mapped child that holds the point (the
  // server's own answer, shapes included); the target must be on that path.
  bool receives_pointer(const computer::NativeWindow& window,
                        std::optional<computer::ScreenPoint> point) override;
  // `_NET_ACTIVE_WINDOW` is the window and the input focus is on it or inside it.
  bool holds_focus(const computer::NativeWindow& window) override;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  const std::chrono::milliseconds focus_timeout_;
};

}  // namespace quarn::platform
