#include "platform/x11/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "attempts/file/image_preview.h"
#include "common/fd.h"
#include "platform/x11/x11_connection.h"

namespace quarn::platform {

struct X11CaptureTools::Connection : X11Connection {
  bool composite = false;
};

namespace {

// The largest file the resize reads back: a window of the largest side allowed, barely
// compressed.
constexpr std::size_t kMaxResizeSource = 256u * 1024 * 1024;

std::optional<unsigned long> window_xid(const std::string& text) {
  unsigned long xid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), xid);
  if (error != std::errc() || end != text.data() + text.size() || xid == 0) return std::nullopt;
  return xid;
}

// The bit position and width of a colour mask, to spread its values to 8 bits.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    while (!(mask & 1)) mask >>= 1, ++shift;
    while (mask & 1) mask >>= 1, ++bits;
  }
  std::uint8_t of(unsigned long pixel) const {
    if (bits == 0) return 0;
    const unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    return static_cast<std::uint8_t>(value * 255 / ((1ul << bits) - 1));
  }
};

std::vector<std::uint8_t> to_rgba(XImage* image, const Visual* visual) {
  const auto width = static_cast<std::size_t>(image->width);
  const auto height = static_cast<std::size_t>(image->height);
  std::vector<std::uint8_t> rgba(width * height * 4);
  // The common layout of a 24- or 32-bit TrueColor screen is copied directly.
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
      visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF) {
    for (std::size_t y = 0; y < height; ++y) {
      const auto* in = reinterpret_cast<const std::uint8_t*>(image->data) +
                       y * static_cast<std::size_t>(image->bytes_per_line);
      std::uint8_t* out = rgba.data() + y * width * 4;
      for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
    }
    return rgba;
  }
  const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      std::uint8_t* out = rgba.data() + (y * width + x) * 4;
      out[0] = red.of(pixel);
      out[1] = green.of(pixel);
      out[2] = blue.of(pixel);
      out[3] = 255;
    }
  }
  return rgba;
}

bool write_file(const std::string& path, std::string_view bytes, bool create) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return false;
  return write_all(fd.get(), bytes);
}

std::optional<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxResizeSource) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

X11CaptureTools::X11CaptureTools(const char* display_name)
    : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(display_name);
  if (!connection_->display) return;
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  connection_->composite =
      XCompositeQueryExtension(connection_->display, &event_base, &error_base) &&
      XCompositeQueryVersion(connection_->display, &major, &minor) && (major > 0 || minor >= 2);
}

X11CaptureTools::~X11CaptureTools() = default;

std::expected<void, std::string> X11CaptureTools::screencapture_to(
    const computer::NativeWindow& window, const std::string& path) {
  auto failed = [] { return std::unexpected(std::string(computer::kCaptureFailed)); };
  std::vector<std::uint8_t> rgba;
  XWindowAttributes attributes{};
  {
    std::lock_guard lock(connection_->mutex);
    Display* display = connection_->display;
    if (!display) return std::unexpected(std::string(computer::kCaptureUnavailable));
    const auto xid = window_xid(window.window_id);
    if (!xid) return failed();
    auto previous = XSetErrorHandler(ignore_x_errors);
    XImage* image = nullptr;
    if (XGetWindowAttributes(display, *xid, &attributes) && attributes.map_state == IsViewable &&
        attributes.width > 0 && attributes.height > 0) {
      if (connection_->composite) {
        // Redirection keeps the window's contents in a pixmap of its own, whatever covers it;
        // a compositing manager's redirection is shared, not replaced.
        XCompositeRedirectWindow(display, *xid, CompositeRedirectAutomatic);
        XSync(display, False);
        const Pixmap pixmap = XCompositeNameWindowPixmap(display, *xid);
        XSync(display, False);
        image = XGetImage(display, pixmap, 0, 0, static_cast<unsigned>(attributes.width),
                          static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        XFreePixmap(display, pixmap);
        XCompositeUnredirectWindow(display, *xid, CompositeRedirectAutomatic);
      } else {
        image = XGetImage(display, *xid, 0, 0, static_cast<unsigned>(attributes.width),
                          static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
      }
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!image) return failed();
    rgba = to_rgba(image, attributes.visual);
    XDestroyImage(image);
  }
  auto png = file_attempts::encode_rgba_png(rgba, static_cast<std::uint32_t>(attributes.width),
                                            static_cast<std::uint32_t>(attributes.height));
  if (!png || !write_file(path, *png, true)) return failed();
  return {};
}

std::expected<void, std::string> X11CaptureTools::sips_fit(const std::string& path,
                                                           std::uint32_t size) {
  auto failed = [] { return std::unexpected(std::string(computer::kResizeFailed)); };
  auto bytes = read_file(path);
  if (!bytes) return failed();
  auto fitted = file_attempts::fit_png(*bytes, size);
  if (!fitted || !write_file(path, fitted->png, false)) return failed();
  return {};
}

}  // namespace quarn::platform
