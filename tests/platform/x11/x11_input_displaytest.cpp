// The test framework first: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "attempts/computer/computer_input.h"
#include "display/computer_test_app.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/x11_windows.h"
#include "display/x11_test_display.h"
#include "display/x11_test_windows.h"

namespace quarn::platform {
namespace {

using quarn::testing::ComputerTestApp;
using quarn::testing::eventually;

class NoAccessibility final : public computer::Accessibility {
 public:
  std::expected<std::vector<std::shared_ptr<computer::AccessibleElement>>, std::string> windows(
      std::int32_t) override {
    return std::unexpected(std::string(computer::kAccessibilityApplicationUnavailable));
  }
};

// Whether some key of the keyboard map gives `keysym`, asked on a connection of its own.
bool on_the_keyboard(KeySym keysym) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const bool found = XKeysymToKeycode(display, keysym) != 0;
  XCloseDisplay(display);
  return found;
}

std::optional<computer::NativeWindow> window_titled(computer::WindowSystem& system,
                                                    const std::string& title) {
  for (auto& window : computer::discover_windows(system)) {
    if (window.title == title) return window;
  }
  return std::nullopt;
}

// The test application's window once the window system lists it where the tests place it.
std::optional<computer::NativeWindow> placed(computer::WindowSystem& system,
                                             const std::string& title) {
  std::optional<computer::NativeWindow> window;
  const bool listed = eventually([&] {
    window = window_titled(system, title);
    return window && window->frame.x == 200 && window->frame.y == 150;
  });
  return listed ? window : std::nullopt;
}

TEST(X11Input, ClicksTypingKeysAndScrollingReachTheWindow) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no X display: these tests run through tests/support/display/display_session.sh";
  }
  ComputerTestApp app(QUARN_COMPUTER_TEST_APP, "Input target", 200, 150, 320, 240);
  ASSERT_TRUE(app.wait_for("ready"));
  X11WindowSystem system;
  std::optional<X11Input> input(std::in_place);
  NoAccessibility accessibility;
  computer::ComputerDesktop desktop{system, *input, accessibility};
  const std::optional<computer::NativeWindow> window = placed(system, "Input target");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->owner_pid, app.pid());
  EXPECT_EQ(window->frame.width, 320);

  // The click lands exactly at the window-relative point.
  ASSERT_TRUE(computer::click_point(desktop, *window, 17, 23).has_value());
  EXPECT_TRUE(app.wait_for("click 17 23"));
  ASSERT_TRUE(computer::click_point(desktop, *window, 0, 0).has_value());
  EXPECT_TRUE(app.wait_for("click 0 0"));
  // x = width passes the bounds, but its pixel is the first one past the window's right edge:
  // not the window's, so nothing is sent there.
  const auto past_the_edge = computer::click_point(desktop, *window, 320, 0);
  ASSERT_FALSE(past_the_edge.has_value());
  EXPECT_EQ(past_the_edge.error(), "Computer input would reach another window");
  EXPECT_EQ(computer::click_point(desktop, *window, 321, 0).error(),
            "Computer coordinate is outside the authorized window");

  // Typing into the entry below the drawing area, characters beyond any keyboard included.
  ASSERT_TRUE(computer::click_point(desktop, *window, 60, 132).has_value());
  ASSERT_TRUE(app.wait_for("focus entry"));
  ASSERT_TRUE(computer::type_text(desktop, *window, "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9D\x84\x9E"));
  EXPECT_TRUE(app.wait_for("text h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9D\x84\x9E"))
      << ::testing::PrintToString(app.lines());

  // A client that reads its keys late (here: stopped while they are typed) translates them with
  // the keyboard map of that moment, which still has the character off the keyboard.
  constexpr KeySym kUmbrella = 0x01002602, kCheck = 0x01002713;
  ASSERT_FALSE(on_the_keyboard(kUmbrella));
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  const auto late = input->type_units(u"\u2602");
  ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_TRUE(app.wait_for("text h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9D\x84\x9E\xE2\x98\x82"))
      << ::testing::PrintToString(app.lines());

  for (auto [name, keysym] :
       {std::pair{"Enter", "Return"}, {"ESCAPE", "Escape"}, {"ArrowUp", "Up"}}) {
    ASSERT_TRUE(computer::keypress(desktop, *window, name).has_value()) << name;
    EXPECT_TRUE(app.wait_for(std::string("key ") + keysym)) << name;
  }
  EXPECT_EQ(computer::keypress(desktop, *window, "f1").error(), "Computer key is unsupported");

  // Scrolling acts where the pointer is: over the drawing area after a click there.
  ASSERT_TRUE(computer::click_point(desktop, *window, 100, 50).has_value());
  ASSERT_TRUE(app.wait_for("click 100 50"));
  app.clear();
  ASSERT_TRUE(computer::scroll(desktop, *window, 0, 120).has_value());
  ASSERT_TRUE(eventually([&] { return app.lines().size() >= 3; }));
  EXPECT_EQ(app.lines(), (std::vector<std::string>{"scroll down", "scroll down", "scroll down"}));
  quarn::testing::X11TestDisplay screen;
  EXPECT_NE(screen.screenshot("x11_input_target"), std::nullopt);
  // The keys lent to characters are given back with the input.
  EXPECT_TRUE(on_the_keyboard(kUmbrella));
  input.reset();
  EXPECT_FALSE(on_the_keyboard(kUmbrella));
  EXPECT_FALSE(on_the_keyboard(kCheck));
}

// The real input, with something done once the first chunk of text is out.
class AfterFirstChunk final : public computer::SyntheticInput {
 public:
  AfterFirstChunk(computer::SyntheticInput& input, std::function<void()> then)
      : input_(input), then_(std::move(then)) {}
  int chunks = 0;
  std::expected<void, std::string> click(double x, double y,
                                         const computer::PointerCheck& check) override {
    return input_.click(x, y, check);
  }
  std::expected<void, std::string> type_units(std::u16string_view units) override {
    auto typed = input_.type_units(units);
    if (++chunks == 1) then_();
    return typed;
  }
  std::expected<void, std::string> key(std::string_view keysym) override {
    return input_.key(keysym);
  }
  std::expected<void, std::string> scroll(int button, std::uint32_t clicks,
                                          const computer::PointerCheck& check) override {
    return input_.scroll(button, clicks, check);
  }

 private:
  computer::SyntheticInput& input_;
  std::function<void()> then_;
};

TEST(X11Input, NothingReachesTheDesktopsOwnWindowOverTheTarget) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no X display: these tests run through tests/support/display/display_session.sh";
  }
  ComputerTestApp app(QUARN_COMPUTER_TEST_APP, "Covered target", 200, 150, 320, 240);
  ASSERT_TRUE(app.wait_for("ready"));
  X11WindowSystem system;
  X11Input real_input;
  NoAccessibility accessibility;
  const std::optional<computer::NativeWindow> window = placed(system, "Covered target");
  ASSERT_TRUE(window.has_value());
  // A keep-above window of this process, as the desktop's approval dialogs are, over the right
  // half of the drawing area (window points x >= 160, y < 100).
  quarn::testing::X11TestWindows made;
  const unsigned long dialog = made.make("quarn", "Quarn", "Allow this action?", 360, 150, 200, 100,
                                         ::getpid(), 0xcc3333, {}, true);
  quarn::testing::X11TestDisplay screen;
  ASSERT_TRUE(eventually([&] { return screen.client_titled("Allow this action?").has_value(); }));
  EXPECT_EQ(window_titled(system, "Allow this action?"), std::nullopt) << "never listed";

  const computer::NativeWindow dialog_window{.window_id = std::to_string(dialog)};
  AfterFirstChunk input(real_input, [&] {
    // The desktop's dialog comes forward while the text is typed.
    ASSERT_TRUE(system.activate(dialog_window));
  });
  computer::ComputerDesktop desktop{system, input, accessibility};

  // An uncovered point reaches the target; activating it leaves the dialog above.
  ASSERT_TRUE(computer::click_point(desktop, *window, 17, 23).has_value());
  EXPECT_TRUE(app.wait_for("click 17 23"));
  EXPECT_NE(screen.screenshot("x11_input_dialog_over_target"), std::nullopt);
  // A point under the dialog is refused, and nothing is sent.
  const auto covered = computer::click_point(desktop, *window, 200, 50);
  ASSERT_FALSE(covered.has_value()) << "the click went out";
  EXPECT_EQ(covered.error(), "Computer input would reach another window");
  ASSERT_TRUE(computer::click_point(desktop, *window, 100, 50).has_value());
  EXPECT_TRUE(app.wait_for("click 100 50"));
  EXPECT_EQ(made.input_events(dialog), 0);
  for (const auto& line : app.lines()) EXPECT_NE(line, "click 200 50");

  // Typing stops at the chunk after the focus moved to the dialog.
  ASSERT_TRUE(computer::click_point(desktop, *window, 60, 132).has_value());
  ASSERT_TRUE(app.wait_for("focus entry"));
  const auto typed = computer::type_text(desktop, *window, std::string(600, 'x'));
  ASSERT_FALSE(typed.has_value()) << "typed on after the focus moved";
  EXPECT_EQ(typed.error(), "Computer authorized window lost the keyboard focus");
  EXPECT_EQ(input.chunks, 1);
  EXPECT_TRUE(app.wait_for("text " + std::string(256, 'x')));
  EXPECT_EQ(computer::keypress(desktop, *window, "Enter").has_value(), true)
      << "activation brings the target back first";
  EXPECT_TRUE(app.wait_for("key Return"));
  EXPECT_EQ(made.input_events(dialog), 0);
  for (const auto& line : app.lines()) EXPECT_LE(line.size(), 5 + 256u) << "typed past the move";
}

}  // namespace
}  // namespace quarn::platform
