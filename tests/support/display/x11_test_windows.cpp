#include "display/x11_test_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "display/x11_test_display.h"
#include "poll_until.h"

namespace quarn::testing {

X11TestWindows::X11TestWindows() : display_(XOpenDisplay(nullptr)) {}

X11TestWindows::~X11TestWindows() {
  if (!display_) return;
  for (unsigned long w : made_) XDestroyWindow(display_, w);
  XSync(display_, False);
  // The next connection gets the same window ids. Until the window manager has let go of these
  // windows it would take a new window with one of their ids for the old one (and give it the old
  // one's place and size), so their end is waited for.
  X11TestDisplay screen;
  eventually([&] {
    for (unsigned long listed : screen.client_list()) {
      if (std::find(made_.begin(), made_.end(), listed) != made_.end()) return false;
    }
    return true;
  });
  XCloseDisplay(display_);
}

namespace {
constexpr long kInputEvents = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
}  // namespace

unsigned long X11TestWindows::make(const char* instance, const char* klass, const char* title,
                                   int x, int y, int width, int height, long pid, unsigned long rgb,
                                   const std::vector<Pane>& panes, bool keep_above) {
  if (pid == 0) pid = ::getppid();
  Window w =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, 0, rgb);
  XSelectInput(display_, w, kInputEvents);
  if (keep_above) {
    Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&above), 1);
  }
  for (const Pane& pane : panes) {
    Window child =
        XCreateSimpleWindow(display_, w, pane.x, pane.y, pane.width, pane.height, 0, 0, pane.rgb);
    XMapWindow(display_, child);
  }
  XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
  XSetClassHint(display_, w, &hint);
  if (title) {
    XStoreName(display_, w, title);
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), static_cast<int>(strlen(title)));
  }
  XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = x;
  size.y = y;
  size.width = width;
  size.height = height;
  XSetWMNormalHints(display_, w, &size);
  long motif[5] = {2, 0, 0, 0, 0};  // no decorations: the window sits exactly where placed
  Atom motif_atom = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display_, w, motif_atom, motif_atom, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(motif), 5);
  XMapWindow(display_, w);
  XSync(display_, False);
  made_.push_back(w);
  return w;
}

int X11TestWindows::input_events(unsigned long window) {
  XSync(display_, False);
  XEvent event;
  while (XCheckWindowEvent(display_, window, kInputEvents, &event)) ++input_events_[window];
  return input_events_[window];
}

void X11TestWindows::destroy(unsigned long window) {
  auto it = std::find(made_.begin(), made_.end(), window);
  if (it == made_.end()) return;
  made_.erase(it);
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

bool eventually(const std::function<bool()>& done) {
  return poll_until(done, std::chrono::seconds(5));
}

}  // namespace quarn::testing
