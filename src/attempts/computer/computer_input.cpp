#include "attempts/computer/computer_input.h"

#include <cmath>
#include <limits>

#include "common/text_failure.h"
#include "common/unicode.h"

namespace quarn::computer {
namespace {

using Result = std::expected<void, std::string>;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool fits_int32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

// The check of each pointer event at `point` (none: where the pointer is).
PointerCheck pointer_on(WindowSystem& windows, const NativeWindow& window,
                        std::optional<ScreenPoint> point) {
  return [&windows, &window, point]() -> Result {
    if (!windows.receives_pointer(window, point)) return text_failure(kInputReachesAnotherWindow);
    return {};
  };
}

Result focus_held(WindowSystem& windows, const NativeWindow& window) {
  if (!windows.holds_focus(window)) return text_failure(kFocusLeftWindow);
  return {};
}

bool matches(AccessibleElement& element, std::string_view role,
             const std::optional<std::string>& name) {
  auto element_role = element.role();
  if (!element_role || !role_matches(*element_role, role)) return false;
  if (!name) return true;
  // A present title hides the description and the value, even when it is empty.
  std::optional<std::string> label = element.title();
  if (!label) label = element.description();
  if (!label) label = element.value();
  return label && *label == *name;
}

}  // namespace

std::vector<std::u16string> text_chunks(std::string_view utf8) {
  // The request's text is valid UTF-8: the claim's strict reader saw to that.
  const std::u16string units = unicode::to_utf16(utf8).value_or(std::u16string());
  std::vector<std::u16string> chunks;
  for (std::size_t at = 0; at < units.size();) {
    std::size_t length = std::min(kTextChunkUnits, units.size() - at);
    // A character outside the basic plane stays whole: its two halves go out together.
    if (at + length < units.size() && units[at + length - 1] >= 0xD800 &&
        units[at + length - 1] <= 0xDBFF) {
      --length;
    }
    chunks.push_back(units.substr(at, length));
    at += length;
  }
  return chunks;
}

std::optional<std::string_view> key_symbol(std::string_view key) {
  struct Entry {
    std::string_view name;
    std::string_view keysym;
  };
  static constexpr Entry kKeys[] = {
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"space", "space"},
      {"backspace", "BackSpace"},
      {"delete", "BackSpace"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"forwarddelete", "Delete"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"up", "Up"},
      {"arrowup", "Up"},
  };
  for (const Entry& entry : kKeys) {
    if (equal_folded(entry.name, key) && entry.name.size() == key.size()) return entry.keysym;
  }
  return std::nullopt;
}

std::uint32_t scroll_clicks(std::int64_t delta) {
  if (delta == 0) return 0;
  const double clicks = std::llround(std::fabs(static_cast<double>(delta)) / kPixelsPerScrollClick);
  return static_cast<std::uint32_t>(std::max(1.0, clicks));
}

bool role_matches(std::string_view element_role, std::string_view requested) {
  if (equal_folded(element_role, requested)) return true;
  if (element_role.size() >= 2 && element_role.starts_with("AX") &&
      equal_folded(element_role.substr(2), requested)) {
    return true;
  }
  return requested.size() >= 2 && requested.starts_with("AX") &&
         equal_folded(requested.substr(2), element_role);
}

std::expected<std::shared_ptr<AccessibleElement>, std::string> find_accessibility_element(
    Accessibility& accessibility, const NativeWindow& window, std::string_view role,
    const std::optional<std::string>& name) {
  auto windows = accessibility.windows(window.owner_pid);
  if (!windows) return std::unexpected(windows.error());
  std::vector<std::shared_ptr<AccessibleElement>> candidates;
  for (auto& element : *windows) {
    if (window.title.empty()) {
      candidates.push_back(element);
    } else if (auto title = element->title(); title && *title == window.title) {
      candidates.push_back(element);
    }
  }
  if (candidates.size() != 1) return std::unexpected(std::string(kNoUniqueAccessibilityWindow));
  std::vector<std::shared_ptr<AccessibleElement>> stack{candidates.front()};
  std::size_t examined = 0;
  while (!stack.empty()) {
    std::shared_ptr<AccessibleElement> element = std::move(stack.back());
    stack.pop_back();
    if (examined == kMaxExaminedElements) {
      return std::unexpected(std::string(kAccessibilityTreeTooLarge));
    }
    ++examined;
    if (matches(*element, role, name)) return element;
    if (auto children = element->children()) {
      for (auto& child : *children) stack.push_back(std::move(child));
    }
  }
  return std::unexpected(std::string(kAccessibilityTargetNotFound));
}

Result click_point(ComputerDesktop& desktop, const NativeWindow& window, std::int64_t x,
                   std::int64_t y) {
  if (auto active = activate(desktop.windows, window); !active) return text_failure(active.error());
  if (x < 0 || y < 0 || static_cast<double>(x) > window.frame.width ||
      static_cast<double>(y) > window.frame.height) {
    return text_failure(kCoordinateOutside);
  }
  const ScreenPoint point{window.frame.x + static_cast<double>(x),
                          window.frame.y + static_cast<double>(y)};
  return desktop.input.click(point.x, point.y, pointer_on(desktop.windows, window, point));
}

Result type_text(ComputerDesktop& desktop, const NativeWindow& window, std::string_view text) {
  if (auto active = activate(desktop.windows, window); !active) return text_failure(active.error());
  for (const std::u16string& chunk : text_chunks(text)) {
    if (auto held = focus_held(desktop.windows, window); !held) return held;
    if (auto typed = desktop.input.type_units(chunk); !typed) return typed;
  }
  return {};
}

Result keypress(ComputerDesktop& desktop, const NativeWindow& window, std::string_view key) {
  if (auto active = activate(desktop.windows, window); !active) return text_failure(active.error());
  auto keysym = key_symbol(key);
  if (!keysym) return text_failure(kKeyUnsupported);
  if (auto held = focus_held(desktop.windows, window); !held) return held;
  return desktop.input.key(*keysym);
}

Result scroll(ComputerDesktop& desktop, const NativeWindow& window, std::int64_t delta_x,
              std::int64_t delta_y) {
  if (auto active = activate(desktop.windows, window); !active) return text_failure(active.error());
  if (!fits_int32(delta_x)) return text_failure(kHorizontalScrollOutOfRange);
  if (!fits_int32(delta_y)) return text_failure(kVerticalScrollOutOfRange);
  // A positive vertical amount scrolls down (button 5), a positive horizontal one right (7).
  const PointerCheck check = pointer_on(desktop.windows, window, std::nullopt);
  if (delta_y != 0) {
    if (auto done = desktop.input.scroll(delta_y > 0 ? 5 : 4, scroll_clicks(delta_y), check);
        !done) {
      return done;
    }
  }
  if (delta_x != 0) {
    return desktop.input.scroll(delta_x > 0 ? 7 : 6, scroll_clicks(delta_x), check);
  }
  return {};
}

Result click_accessibility(ComputerDesktop& desktop, const NativeWindow& window,
                           std::string_view role, const std::optional<std::string>& name) {
  if (auto active = activate(desktop.windows, window); !active) return text_failure(active.error());
  auto element = find_accessibility_element(desktop.accessibility, window, role, name);
  if (!element) return std::unexpected(element.error());
  if (!(*element)->press()) return text_failure(kAccessibilityNoPress);
  return {};
}

Result focus_accessibility(ComputerDesktop& desktop, const NativeWindow& window,
                           std::string_view role, const std::optional<std::string>& name) {
  if (auto active = activate(desktop.windows, window); !active) return text_failure(active.error());
  auto element = find_accessibility_element(desktop.accessibility, window, role, name);
  if (!element) return std::unexpected(element.error());
  if (!(*element)->focus()) return text_failure(kAccessibilityNoFocus);
  return {};
}

}  // namespace quarn::computer
