// An Xlib connection of one platform layer's own, closed with it. Xlib calls on one connection
// must come from one thread at a time: callers hold `mutex` around them.
#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace quarn::platform {

struct X11Connection {
  Display* display = nullptr;
  std::mutex mutex;

  X11Connection() = default;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  ~X11Connection() {
    if (display) XCloseDisplay(display);
  }
};

// An error handler that ignores errors: installed around calls on windows that may vanish while
// they are looked at, whose failure the call itself answers.
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace quarn::platform
