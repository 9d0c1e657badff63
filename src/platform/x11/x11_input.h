// Synthetic input on X11 through the XTEST extension: pointer moves, button clicks and scroll
// buttons, keys by keysym, and text typed character by character. A character that the
// keyboard map has on no key (at the plain or the shifted level) is typed through a spare
// keycode mapped to it; the keycode keeps that character until another character needs it and
// is given back when the input goes away.
#pragma once

#include <memory>

#include "attempts/computer/computer_input.h"

namespace quarn::platform {

class X11Input final : public computer::SyntheticInput {
 public:
  // Its own connection to `display_name` (none: $DISPLAY); without a display or without XTEST
  // every operation fails with "Computer input event source is unavailable".
  explicit X11Input(const char* display_name = nullptr);
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // The pointer moves to the point first, since XTEST clicks where the pointer is; the button
  // is held 24 ms.
  std::expected<void, std::string> click(double screen_x, double screen_y,
                                         const computer::PointerCheck& check) override;
  // Line feed and carriage return go out as Return, tab as Tab; other control characters are
  // not typed.
  std::expected<void, std::string> type_units(std::u16string_view units) override;
  std::expected<void, std::string> key(std::string_view keysym) override;
  std::expected<void, std::string> scroll(int button, std::uint32_t clicks,
                                          const computer::PointerCheck& check) override;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace quarn::platform
