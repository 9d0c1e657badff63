#include "platform/x11/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/text_failure.h"
#include "platform/x11/x11_connection.h"

namespace quarn::platform {

struct X11Input::Connection : X11Connection {
  // Spare keycodes keep their character after it is typed: a client translates a key press with
  // the map it fetches when it gets round to the event, and nothing on the X connection tells
  // when that was, so a map restored soon after the press can turn the character into nothing.
  // They are given back when the input goes away (unless someone else changed them since).
  struct BorrowedKey {
    KeyCode code;
    KeySym keysym;
    std::chrono::steady_clock::time_point typed;  // last pressed
  };
  std::vector<BorrowedKey> borrowed;

  ~Connection() {
    if (!display || borrowed.empty()) return;
    for (const BorrowedKey& key : borrowed) {
      int per = 0;
      KeySym* now = XGetKeyboardMapping(display, key.code, 1, &per);
      const bool ours = now != nullptr && per > 0 && now[0] == key.keysym;
      if (now) XFree(now);
      if (!ours) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display, key.code, 2, none, 1);
    }
    XSync(display, False);
  }
};

namespace {

using Result = std::expected<void, std::string>;
using namespace std::chrono_literals;

constexpr auto kButtonHold = 24ms;
// A spare keycode typed this recently is not given another character yet, in case the keys run
// out within one burst of typing: a client may still have its press to read.
constexpr auto kRemapRelease = 250ms;

// The keysym of a character: Latin-1 keysyms equal their code points, others are Unicode
// keysyms.
KeySym keysym_of(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

std::vector<char32_t> code_points(std::u16string_view units) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

class Keyboard {
 public:
  explicit Keyboard(Display* display) : display_(display) {
    XDisplayKeycodes(display, &min_, &max_);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (map) {
      map_.assign(map, map + static_cast<std::size_t>(max_ - min_ + 1) * per_);
      XFree(map);
    }
  }

  // The key and shift level that give `keysym` without remapping.
  std::optional<std::pair<KeyCode, bool>> find(KeySym keysym) const {
    for (int code = min_; code <= max_; ++code) {
      for (int level = 0; level < std::min(per_, 2); ++level) {
        if (sym(code, level) == keysym) return std::pair{static_cast<KeyCode>(code), level == 1};
      }
    }
    return std::nullopt;
  }

  // The keycodes with no keysym at all, free to be given a character.
  std::vector<KeyCode> spares() const {
    std::vector<KeyCode> out;
    for (int code = max_; code >= min_; --code) {
      bool empty = true;
      for (int level = 0; level < per_ && empty; ++level) empty = sym(code, level) == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(code));
    }
    return out;
  }

  // The keysym at the plain level of `code`.
  KeySym plain(KeyCode code) const { return per_ > 0 ? sym(code, 0) : NoSymbol; }

  // Records that `code` now gives `keysym` at its first two levels.
  void remapped(KeyCode code, KeySym keysym) {
    if (map_.empty()) return;
    for (int level = 0; level < per_; ++level) {
      map_[static_cast<std::size_t>(code - min_) * per_ + level] = level < 2 ? keysym : NoSymbol;
    }
  }

 private:
  KeySym sym(int code, int level) const {
    if (map_.empty()) return NoSymbol;
    return map_[static_cast<std::size_t>(code - min_) * per_ + level];
  }
  Display* display_;
  int min_ = 8, max_ = 8, per_ = 0;
  std::vector<KeySym> map_;
};

void tap(Display* display, KeyCode code, bool shifted) {
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (shifted && shift) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shifted && shift) XTestFakeKeyEvent(display, shift, False, CurrentTime);
}

}  // namespace

X11Input::X11Input(const char* display_name) : connection_(std::make_unique<Connection>()) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return;
  }
  connection_->display = display;
}

X11Input::~X11Input() = default;

Result X11Input::click(double screen_x, double screen_y, const computer::PointerCheck& check) {
  std::lock_guard lock(connection_->mutex);
  Display* display = connection_->display;
  if (!display) return text_failure(computer::kInputSourceUnavailable);
  const auto x = static_cast<int>(std::lround(screen_x));
  const auto y = static_cast<int>(std::lround(screen_y));
  if (auto allowed = check(); !allowed) return allowed;
  if (!XTestFakeMotionEvent(display, -1, x, y, CurrentTime)) {
    return text_failure(computer::kClickEventUnavailable);
  }
  XSync(display, False);
  if (auto allowed = check(); !allowed) return allowed;
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(kButtonHold);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  return {};
}

Result X11Input::type_units(std::u16string_view units) {
  std::lock_guard lock(connection_->mutex);
  Display* display = connection_->display;
  if (!display) return text_failure(computer::kInputSourceUnavailable);
  Keyboard keyboard(display);
  // A keycode whose character someone else replaced since is no longer ours to change.
  auto& borrowed = connection_->borrowed;
  std::erase_if(borrowed, [&](const auto& key) { return keyboard.plain(key.code) != key.keysym; });
  // A character missing from the keyboard map goes to a keycode with no keysym, or else to the
  // one of ours typed longest ago.
  auto spare_for = [&](KeySym keysym) -> std::optional<KeyCode> {
    KeyCode code = 0;
    if (const std::vector<KeyCode> free = keyboard.spares(); !free.empty()) {
      code = free.front();
      borrowed.push_back({code, keysym, {}});
    } else if (!borrowed.empty()) {
      auto& oldest =
          *std::min_element(borrowed.begin(), borrowed.end(),
                            [](const auto& a, const auto& b) { return a.typed < b.typed; });
      std::this_thread::sleep_until(oldest.typed + kRemapRelease);
      oldest.keysym = keysym;
      code = oldest.code;
    } else {
      return std::nullopt;
    }
    KeySym mapped[2] = {keysym, keysym};
    XChangeKeyboardMapping(display, code, 2, mapped, 1);
    XSync(display, False);
    keyboard.remapped(code, keysym);
    return code;
  };
  for (char32_t c : code_points(units)) {
    if (c < 0x20 && c != U'\n' && c != U'\r' && c != U'\t') continue;
    if (c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    const KeySym keysym = keysym_of(c);
    std::pair<KeyCode, bool> key;
    if (auto found = keyboard.find(keysym)) {
      key = *found;
    } else if (auto spare = spare_for(keysym)) {
      key = {*spare, false};
    } else {
      return text_failure(computer::kTextEventUnavailable);
    }
    tap(display, key.first, key.second);
    XSync(display, False);
    for (auto& mine : borrowed) {
      if (mine.code == key.first) mine.typed = std::chrono::steady_clock::now();
    }
  }
  return {};
}

Result X11Input::key(std::string_view keysym_name) {
  std::lock_guard lock(connection_->mutex);
  Display* display = connection_->display;
  if (!display) return text_failure(computer::kInputSourceUnavailable);
  const KeySym keysym = XStringToKeysym(std::string(keysym_name).c_str());
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (code == 0) return text_failure(computer::kKeyEventUnavailable);
  tap(display, code, false);
  XSync(display, False);
  return {};
}

Result X11Input::scroll(int button, std::uint32_t clicks, const computer::PointerCheck& check) {
  std::lock_guard lock(connection_->mutex);
  Display* display = connection_->display;
  if (!display) return text_failure(computer::kInputSourceUnavailable);
  if (button < 4 || button > 7) return text_failure(computer::kScrollEventUnavailable);
  for (std::uint32_t i = 0; i < clicks; ++i) {
    if (auto allowed = check(); !allowed) return allowed;
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
    XSync(display, False);
  }
  return {};
}

}  // namespace quarn::platform
