#include "display/x11_test_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace quarn::testing {
namespace {

std::vector<unsigned char> property(Display* display, Window window, const char* name, Atom type,
                                    int& format, unsigned long& items) {
  Atom atom = XInternAtom(display, name, False);
  Atom actual = None;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  items = 0;
  if (XGetWindowProperty(display, window, atom, 0, 1 << 20, False, type, &actual, &format, &items,
                         &after, &data) != Success ||
      data == nullptr) {
    return {};
  }
  std::size_t unit = format == 32 ? sizeof(long) : format / 8;
  std::vector<unsigned char> out(data, data + items * unit);
  XFree(data);
  return out;
}

std::string title_of(Display* display, Window window) {
  int format = 0;
  unsigned long items = 0;
  auto name = property(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False),
                       format, items);
  if (name.empty()) name = property(display, window, "WM_NAME", XA_STRING, format, items);
  return std::string(name.begin(), name.end());
}

}  // namespace

namespace {
bool window_gone = false;
int note_window_gone(Display*, XErrorEvent*) {
  window_gone = true;
  return 0;
}
}  // namespace

X11TestDisplay::X11TestDisplay() {
  if (std::getenv("DISPLAY") != nullptr) display_ = XOpenDisplay(nullptr);
}

X11TestDisplay::~X11TestDisplay() {
  if (display_) XCloseDisplay(display_);
}

void X11TestDisplay::request_clipboard() {
  if (!display_) return;
  if (requestor_ == 0) {
    requestor_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  }
  XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False),
                    XInternAtom(display_, "UTF8_STRING", False),
                    XInternAtom(display_, "QUARN_TEST_PASTE", False), requestor_, CurrentTime);
  XFlush(display_);
}

std::optional<std::string> X11TestDisplay::clipboard_answer() {
  if (!display_ || requestor_ == 0) return std::nullopt;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != SelectionNotify || event.xselection.requestor != requestor_) continue;
    if (event.xselection.property == None) return std::string();
    int format = 0;
    unsigned long items = 0;
    auto data = property(display_, requestor_, "QUARN_TEST_PASTE", AnyPropertyType, format, items);
    XDeleteProperty(display_, requestor_, event.xselection.property);
    return std::string(data.begin(), data.end());
  }
  return std::nullopt;
}

std::vector<unsigned long> X11TestDisplay::client_list() {
  if (!display_) return {};
  int format = 0;
  unsigned long items = 0;
  auto data =
      property(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW, format, items);
  const auto* windows = reinterpret_cast<const unsigned long*>(data.data());
  return std::vector<unsigned long>(windows, windows + items);
}

std::vector<X11TestDisplay::Client> X11TestDisplay::clients() {
  std::vector<Client> out;
  if (!display_) return out;
  const std::vector<unsigned long> windows = client_list();
  // A listed window may be destroyed before its title is read: it is left out, not an error.
  XSync(display_, False);
  auto previous = XSetErrorHandler(note_window_gone);
  for (unsigned long window : windows) {
    window_gone = false;
    std::string title = title_of(display_, window);
    if (!window_gone) out.push_back({window, std::move(title)});
  }
  XSync(display_, False);
  XSetErrorHandler(previous);
  return out;
}

std::optional<X11TestDisplay::Client> X11TestDisplay::client_titled(const std::string& title) {
  for (auto& client : clients()) {
    if (client.title == title) return client;
  }
  return std::nullopt;
}

unsigned long X11TestDisplay::active_window() {
  if (!display_) return 0;
  int format = 0;
  unsigned long items = 0;
  auto data = property(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW,
                       format, items);
  if (items == 0) return 0;
  return *reinterpret_cast<const unsigned long*>(data.data());
}

bool X11TestDisplay::composited() {
  if (!display_) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display_));
  return XGetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False)) != None;
}

void X11TestDisplay::click(int x, int y) {
  if (!display_) return;
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, 30);
  XFlush(display_);
}

void X11TestDisplay::key(const std::string& keysym) {
  if (!display_) return;
  KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str()));
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, 30);
  XFlush(display_);
}

void X11TestDisplay::type(const std::string& text) {
  if (!display_) return;
  static const std::pair<char, const char*> kPunctuation[] = {
      {'/', "slash"}, {'.', "period"}, {'-', "minus"}, {'_', "underscore"}, {' ', "space"},
      {',', "comma"}, {'=', "equal"},  {'+', "plus"},  {'~', "asciitilde"}};
  for (const char c : text) {
    std::string keysym(1, c);
    for (const auto& [character, name] : kPunctuation) {
      if (character == c) keysym = name;
    }
    const bool shifted = (c >= 'A' && c <= 'Z') || c == '_' || c == '+' || c == '~';
    if (shifted) key_event("Shift_L", true);
    key(keysym);
    if (shifted) key_event("Shift_L", false);
  }
}

void X11TestDisplay::key_event(const std::string& keysym, bool down) {
  if (!display_) return;
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str())),
                    down ? True : False, CurrentTime);
  XFlush(display_);
}

namespace {
bool grab_refused = false;
int note_refusal(Display*, XErrorEvent*) {
  grab_refused = true;
  return 0;
}
constexpr unsigned kChordMask = ControlMask | Mod1Mask | Mod4Mask;
}  // namespace

bool X11TestDisplay::grab_chord(const std::string& keysym) {
  if (!display_) return false;
  XSync(display_, False);
  grab_refused = false;
  auto previous = XSetErrorHandler(note_refusal);
  XGrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str())), kChordMask,
           DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
  XSync(display_, False);
  XSetErrorHandler(previous);
  return !grab_refused;
}

void X11TestDisplay::ungrab_chord(const std::string& keysym) {
  if (!display_) return;
  XUngrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str())), kChordMask,
             DefaultRootWindow(display_));
  XSync(display_, False);
}

std::pair<int, int> X11TestDisplay::size(unsigned long window) {
  XWindowAttributes attributes{};
  if (!display_ || !XGetWindowAttributes(display_, window, &attributes)) return {0, 0};
  return {attributes.width, attributes.height};
}

void X11TestDisplay::request_size(unsigned long window, int width, int height) {
  if (!display_) return;
  XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(display_);
}

void X11TestDisplay::request_close(unsigned long window) {
  if (!display_) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // a request from the user's own tools
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
}

void X11TestDisplay::minimize(unsigned long window) {
  if (!display_) return;
  XIconifyWindow(display_, window, DefaultScreen(display_));
  XFlush(display_);
}

unsigned long X11TestDisplay::transient_for(unsigned long window) {
  if (!display_) return 0;
  Window owner = 0;
  if (!XGetTransientForHint(display_, window, &owner)) return 0;
  return owner;
}

std::optional<std::string> X11TestDisplay::screenshot(const std::string& name) {
  if (!display_) return std::nullopt;
  const char* dir = std::getenv("QUARN_TEST_ARTIFACTS");
  std::filesystem::path folder = dir ? dir : ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string path = (folder / (name + ".png")).string();

  Window root = DefaultRootWindow(display_);
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, root, &attributes);
  XImage* image =
      XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> owned(image, destroy);

  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return std::nullopt;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<std::size_t>(image->width) * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      row[x * 3 + 0] = static_cast<png_byte>((pixel & image->red_mask) >> 16);
      row[x * 3 + 1] = static_cast<png_byte>((pixel & image->green_mask) >> 8);
      row[x * 3 + 2] = static_cast<png_byte>(pixel & image->blue_mask);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return path;
}

std::vector<std::string> X11TestDisplay::window_state(unsigned long window) {
  std::vector<std::string> out;
  if (!display_) return out;
  int format = 0;
  unsigned long items = 0;
  auto data = property(display_, window, "_NET_WM_STATE", XA_ATOM, format, items);
  const auto* atoms = reinterpret_cast<const unsigned long*>(data.data());
  for (unsigned long i = 0; i < items; ++i) {
    if (char* name = XGetAtomName(display_, atoms[i])) {
      out.emplace_back(name);
      XFree(name);
    }
  }
  return out;
}

std::optional<unsigned long> X11TestDisplay::desktop(unsigned long window) {
  if (!display_) return std::nullopt;
  int format = 0;
  unsigned long items = 0;
  auto data = property(display_, window, "_NET_WM_DESKTOP", XA_CARDINAL, format, items);
  if (items == 0) return std::nullopt;
  return *reinterpret_cast<const unsigned long*>(data.data()) & 0xffffffffUL;
}

std::optional<std::uint32_t> X11TestDisplay::pixel(int x, int y) {
  if (!display_) return std::nullopt;
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return static_cast<std::uint32_t>(value & 0xffffff);
}

std::pair<int, int> X11TestDisplay::position(unsigned long window) {
  if (!display_) return {0, 0};
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y};
}

}  // namespace quarn::testing
