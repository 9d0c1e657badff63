#include "platform/x11/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "platform/x11/x11_connection.h"

namespace quarn::platform {

struct X11WindowSystem::Connection : X11Connection {};

namespace {

// A window property as raw items; empty when absent or of another type.
std::vector<unsigned char> property(Display* display, Window window, const char* name, Atom type,
                                    unsigned long& items, int& format) {
  Atom actual = None;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  items = 0;
  format = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 16, False,
                         type, &actual, &format, &items, &after, &data) != Success ||
      data == nullptr) {
    return {};
  }
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format) / 8;
  std::vector<unsigned char> out(data, data + items * unit);
  XFree(data);
  return out;
}

std::optional<std::string> text_property(Display* display, Window window, const char* name,
                                         Atom type) {
  unsigned long items = 0;
  int format = 0;
  auto bytes = property(display, window, name, type, items, format);
  if (format != 8) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::vector<unsigned long> long_property(Display* display, Window window, const char* name,
                                         Atom type) {
  unsigned long items = 0;
  int format = 0;
  auto bytes = property(display, window, name, type, items, format);
  if (format != 32) return {};
  const auto* values = reinterpret_cast<const unsigned long*>(bytes.data());
  return std::vector<unsigned long>(values, values + items);
}

bool has_atom(const std::vector<unsigned long>& atoms, Atom atom) {
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

unsigned long active_window(Display* display) {
  auto active = long_property(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? 0 : active[0];
}

// The window a NativeWindow names; 0 when its id is not one.
unsigned long window_number(const computer::NativeWindow& window) {
  try {
    return std::stoul(window.window_id);
  } catch (...) {
    return 0;
  }
}

// The parent of `pid`, from /proc; 0 when unknown.
pid_t parent_of(pid_t pid) {
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096, true);
  if (!stat) return 0;
  // The program name in parentheses may hold anything; the fields after it are fixed.
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat->substr(name_end + 1));
  char state = 0;
  long parent = 0;
  return fields >> state >> parent ? static_cast<pid_t>(parent) : 0;
}

// This process, or one of WebKit's processes (web, network, GPU) that it started.
bool this_application_process(pid_t pid) {
  const pid_t self = ::getpid();
  if (pid == self) return true;
  char target[4096];
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string program(target, static_cast<std::size_t>(n));
  if (!program.substr(program.rfind('/') + 1).starts_with("WebKit")) return false;
  // WebKit starts them through its sandbox launcher: a few generations down.
  pid_t ancestor = parent_of(pid);
  for (int generation = 0; generation < 8 && ancestor > 1; ++generation) {
    if (ancestor == self) return true;
    ancestor = parent_of(ancestor);
  }
  return false;
}

}  // namespace

X11WindowSystem::X11WindowSystem(const char* display_name, std::chrono::milliseconds focus_timeout)
    : connection_(std::make_unique<Connection>()), focus_timeout_(focus_timeout) {
  connection_->display = XOpenDisplay(display_name);
}

X11WindowSystem::~X11WindowSystem() = default;

bool X11WindowSystem::connected() const { return connection_->display != nullptr; }

std::vector<computer::ListedWindow> X11WindowSystem::list() {
  std::vector<computer::ListedWindow> out;
  std::lock_guard lock(connection_->mutex);
  Display* display = connection_->display;
  if (!display) return out;
  auto previous = XSetErrorHandler(ignore_x_errors);
  const Window root = DefaultRootWindow(display);
  const Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  const Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  for (unsigned long window : long_property(display, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) continue;
    computer::ListedWindow listed;
    listed.window_number = window;
    auto types = long_property(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    auto states = long_property(display, window, "_NET_WM_STATE", XA_ATOM);
    listed.normal_layer = attributes.map_state == IsViewable && !has_atom(states, hidden) &&
                          (types.empty() || has_atom(types, normal) || has_atom(types, dialog));
    auto pid = long_property(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty() && pid[0] > 0 && pid[0] <= 0x7FFFFFFF) {
      listed.owner_pid = static_cast<std::int32_t>(pid[0]);
      listed.this_application = this_application_process(*listed.owner_pid);
    }
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
      if (hint.res_name) listed.app_name = hint.res_name;
      if (hint.res_class) listed.bundle_id = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (auto application = text_property(display, window, "_GTK_APPLICATION_ID", utf8);
        application && !application->empty()) {
      listed.bundle_id = std::move(*application);
    }
    listed.title = text_property(display, window, "_NET_WM_NAME", utf8);
    if (!listed.title) listed.title = text_property(display, window, "WM_NAME", XA_STRING);
    int x = 0, y = 0;
    Window child = 0;
    if (XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
      listed.frame = computer::NativeWindowFrame{static_cast<double>(x), static_cast<double>(y),
                                                 static_cast<double>(attributes.width),
                                                 static_cast<double>(attributes.height)};
    }
    out.push_back(std::move(listed));
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return out;
}

bool X11WindowSystem::running(std::int32_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

bool X11WindowSystem::activate(const computer::NativeWindow& window) {
  std::lock_guard lock(connection_->mutex);
  Display* display = connection_->display;
  if (!display) return false;
  const unsigned long xid = window_number(window);
  if (xid == 0) return false;
  const Window root = DefaultRootWindow(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // a request from a pager or tool, on the user's behalf
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
  const auto end = std::chrono::steady_clock::now() + focus_timeout_;
  while (std::chrono::steady_clock::now() < end) {
    if (active_window(display) == xid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return active_window(display) == xid;
}

void X11WindowSystem::pause_after_activation() {
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
}

bool X11WindowSystem::receives_pointer(const computer::NativeWindow& window,
                                       std::optional<computer::ScreenPoint> point) {
  std::lock_guard lock(connection_->mutex);
  Display* display = connection_->display;
  const unsigned long xid = window_number(window);
  if (!display || xid == 0) return false;
  auto previous = XSetErrorHandler(ignore_x_errors);
  const Window root = DefaultRootWindow(display);
  int x = 0, y = 0;
  bool found = false;
  if (point) {
    x = static_cast<int>(std::lround(point->x));
    y = static_cast<int>(std::lround(point->y));
    found = true;
  } else {
    Window root_out = 0, child = 0;
    int window_x = 0, window_y = 0;
    unsigned int buttons = 0;
    found = XQueryPointer(display, root, &root_out, &child, &x, &y, &window_x, &window_y,
                          &buttons) == True;
  }
  bool on_target = false;
  Window current = root;
  // Window trees are shallow; the bound only keeps a changing tree from holding the walk.
  for (int depth = 0; found && depth < 64; ++depth) {
    int inside_x = 0, inside_y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, root, current, x, y, &inside_x, &inside_y, &child) ||
        child == 0) {
      break;
    }
    current = child;
    on_target = on_target || current == xid;
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return on_target;
}

bool X11WindowSystem::holds_focus(const computer::NativeWindow& window) {
  std::lock_guard lock(connection_->mutex);
  Display* display = connection_->display;
  const unsigned long xid = window_number(window);
  if (!display || xid == 0 || active_window(display) != xid) return false;
  auto previous = XSetErrorHandler(ignore_x_errors);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  bool inside = false;
  // Up from the focus window to the root (None and PointerRoot are no window).
  for (int depth = 0; !inside && focus > PointerRoot && focus != root && depth < 64; ++depth) {
    inside = focus == xid;
    Window root_out = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, focus, &root_out, &parent, &children, &count)) break;
    if (children) XFree(children);
    focus = parent;
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return inside;
}

}  // namespace quarn::platform
