// Synthetic input and accessibility on another application's window: a left click at a point
// of the window, typing text, one named key, scrolling, and pressing or focusing an element
// found in the window's accessibility tree. Each operation first activates the window, so the
// input reaches that window and no other; and since another window may still lie over it (this
// application's keep-above dialogs, for one) or take the focus meanwhile, every pointer event
// is sent only while the window found under it is the target or inside it, and every chunk of
// text and every key only while the target holds the focus. The events themselves go through
// `SyntheticInput` (XTest on this desktop, platform/x11_input.h) and the tree through
// `Accessibility` (AT-SPI, platform/atspi_accessibility.h); tests use fakes of both.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attempts/computer/computer.h"

namespace quarn::computer {

inline constexpr std::size_t kTextChunkUnits = 256;
inline constexpr std::size_t kMaxExaminedElements = 5000;
inline constexpr double kPixelsPerScrollClick = 40;

inline constexpr std::string_view kCoordinateOutside =
    "Computer coordinate is outside the authorized window";
inline constexpr std::string_view kInputSourceUnavailable =
    "Computer input event source is unavailable";
inline constexpr std::string_view kClickEventUnavailable = "Computer click event is unavailable";
inline constexpr std::string_view kTextEventUnavailable = "Computer text event is unavailable";
inline constexpr std::string_view kKeyEventUnavailable = "Computer key event is unavailable";
inline constexpr std::string_view kKeyUnsupported = "Computer key is unsupported";
inline constexpr std::string_view kHorizontalScrollOutOfRange =
    "Computer horizontal scroll is out of range";
inline constexpr std::string_view kVerticalScrollOutOfRange =
    "Computer vertical scroll is out of range";
inline constexpr std::string_view kScrollEventUnavailable = "Computer scroll event is unavailable";
inline constexpr std::string_view kInputReachesAnotherWindow =
    "Computer input would reach another window";
inline constexpr std::string_view kFocusLeftWindow =
    "Computer authorized window lost the keyboard focus";
inline constexpr std::string_view kAccessibilityApplicationUnavailable =
    "Computer accessibility application is unavailable";
inline constexpr std::string_view kAccessibilityWindowsUnavailable =
    "Computer accessibility windows are unavailable";
inline constexpr std::string_view kNoUniqueAccessibilityWindow =
    "Authorized window does not have one unique Accessibility window";
inline constexpr std::string_view kAccessibilityTreeTooLarge =
    "Computer accessibility tree is too large";
inline constexpr std::string_view kAccessibilityTargetNotFound =
    "Computer accessibility target was not found";
inline constexpr std::string_view kAccessibilityNoPress =
    "Computer accessibility target does not support press";
inline constexpr std::string_view kAccessibilityNoFocus =
    "Computer accessibility target cannot receive focus";

// Asked before each pointer event goes out; an error stops the operation with that event unsent
// and is its result.
using PointerCheck = std::function<std::expected<void, std::string>()>;

// The desktop's event injection. Scroll buttons follow X11: 4 up, 5 down, 6 left, 7 right.
class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  // Moves the pointer to the screen point, then presses and releases the first button; `check`
  // comes before the move and before the press (the release goes where the press went).
  virtual std::expected<void, std::string> click(double screen_x, double screen_y,
                                                 const PointerCheck& check) = 0;
  // Types the characters of one chunk of UTF-16 units (never half a surrogate pair).
  virtual std::expected<void, std::string> type_units(std::u16string_view units) = 0;
  // Presses and releases the key of an X keysym name ("Return", "Left", ...).
  virtual std::expected<void, std::string> key(std::string_view keysym) = 0;
  // `clicks` presses of a scroll button where the pointer is, `check` before each.
  virtual std::expected<void, std::string> scroll(int button, std::uint32_t clicks,
                                                  const PointerCheck& check) = 0;
};

// One element of an application's accessibility tree, with the AX-style names of its role
// ("AXButton") and its labels; an absent attribute is none.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  virtual std::optional<std::string> role() = 0;
  virtual std::optional<std::string> title() = 0;
  virtual std::optional<std::string> description() = 0;
  virtual std::optional<std::string> value() = 0;
  // None when the children cannot be read.
  virtual std::optional<std::vector<std::shared_ptr<AccessibleElement>>> children() = 0;
  virtual bool press() = 0;
  virtual bool focus() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The windows of the application of `pid`, or "Computer accessibility application is
  // unavailable" / "Computer accessibility windows are unavailable".
  virtual std::expected<std::vector<std::shared_ptr<AccessibleElement>>, std::string> windows(
      std::int32_t pid) = 0;
};

// What the operations act through.
struct ComputerDesktop {
  WindowSystem& windows;
  SyntheticInput& input;
  Accessibility& accessibility;
};

std::expected<void, std::string> click_point(ComputerDesktop& desktop, const NativeWindow& window,
                                             std::int64_t x, std::int64_t y);
std::expected<void, std::string> type_text(ComputerDesktop& desktop, const NativeWindow& window,
                                           std::string_view text);
std::expected<void, std::string> keypress(ComputerDesktop& desktop, const NativeWindow& window,
                                          std::string_view key);
std::expected<void, std::string> scroll(ComputerDesktop& desktop, const NativeWindow& window,
                                        std::int64_t delta_x, std::int64_t delta_y);
std::expected<void, std::string> click_accessibility(ComputerDesktop& desktop,
                                                     const NativeWindow& window,
                                                     std::string_view role,
                                                     const std::optional<std::string>& name);
std::expected<void, std::string> focus_accessibility(ComputerDesktop& desktop,
                                                     const NativeWindow& window,
                                                     std::string_view role,
                                                     const std::optional<std::string>& name);

// The pure parts, apart for their tests.
// UTF-16 chunks of at most 256 units; a boundary that would split a surrogate pair moves back
// one unit.
std::vector<std::u16string> text_chunks(std::string_view utf8);
// The X keysym name of a key name (ASCII letters folded), or none.
std::optional<std::string_view> key_symbol(std::string_view key);
// Scroll clicks of one axis: one per 40 pixels, rounded, at least one for a non-zero amount.
std::uint32_t scroll_clicks(std::int64_t delta);
// Whether an element's role R answers the requested role Q (rules a to c).
bool role_matches(std::string_view element_role, std::string_view requested);
// The element of the window found by role and optional label.
std::expected<std::shared_ptr<AccessibleElement>, std::string> find_accessibility_element(
    Accessibility& accessibility, const NativeWindow& window, std::string_view role,
    const std::optional<std::string>& name);

}  // namespace quarn::computer
