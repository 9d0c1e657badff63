// The test framework first: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/x11_windows.h"
#include "x11_test_display.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// Test windows made with Xlib: class, title, exact placement (no decorations), owner pid.
class TestWindows {
 public:
  TestWindows() : display_(XOpenDisplay(nullptr)) {}
  ~TestWindows() {
    if (!display_) return;
    for (Window w : made_) XDestroyWindow(display_, w);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  Window make(const char* instance, const char* klass, const char* title, int x, int y, int width,
              int height, long pid = ::getpid()) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, 0,
                                   0x3366cc);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
    XSetClassHint(display_, w, &hint);
    if (title) {
      XStoreName(display_, w, title);
      XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                      XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title),
                      static_cast<int>(strlen(title)));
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

 private:
  Display* display_;
  std::vector<Window> made_;
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class X11Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      GTEST_SKIP() << "no X display: these tests run through tests/support/display_session.sh";
    }
    ASSERT_TRUE(windows.ok());
    ASSERT_TRUE(system.connected());
  }
  std::optional<computer::NativeWindow> find(Window w) {
    for (auto& found : computer::discover_windows(system)) {
      if (found.window_id == std::to_string(w)) return found;
    }
    return std::nullopt;
  }
  bool listed_by_wm(Window w) {
    for (const auto& client : screen.clients()) {
      if (client.window == w) return true;
    }
    return false;
  }

  TestWindows windows;
  X11WindowSystem system;
  quarn::testing::X11TestDisplay screen;
};

TEST_F(X11Windows, DiscoveryReadsOwnerClassTitleAndFrame) {
  Window big = windows.make("editor", "Org.Example.Editor", "Notes", 100, 120, 300, 200);
  Window exact = windows.make("editor", "Org.Example.Editor", "Exact", 500, 100, 80, 60);
  Window narrow = windows.make("editor", "Org.Example.Editor", "Narrow", 700, 100, 79, 60);
  Window untitled = windows.make("viewer", "Viewer", nullptr, 100, 400, 200, 150);
  Window terminal = windows.make("xterm", "XTerm", "shell", 400, 400, 200, 150);
  ASSERT_TRUE(eventually([&] {
    return listed_by_wm(big) && listed_by_wm(exact) && listed_by_wm(narrow) &&
           listed_by_wm(untitled) && listed_by_wm(terminal);
  }));
  std::optional<computer::NativeWindow> found;
  ASSERT_TRUE(eventually([&] { return (found = find(big)) && found->frame.x == 100; }));
  EXPECT_EQ(found->bundle_id, "Org.Example.Editor");
  EXPECT_EQ(found->app_name, "editor");
  EXPECT_EQ(found->title, "Notes");
  EXPECT_EQ(found->owner_pid, ::getpid());
  EXPECT_EQ(found->frame, (computer::NativeWindowFrame{100, 120, 300, 200}));
  EXPECT_EQ(found->observation_version, computer::observation_version(*found));
  EXPECT_TRUE(find(exact).has_value()) << "80 x 60 is listed";
  EXPECT_FALSE(find(narrow).has_value()) << "79 x 60 is not";
  auto plain = find(untitled);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->title, "");
  EXPECT_FALSE(find(terminal).has_value()) << "terminals are never listed";
  EXPECT_NE(screen.screenshot("x11_windows_discovery"), std::nullopt);
}

TEST_F(X11Windows, ActivationFocusesTheWindowAndAnExitedOwnerFails) {
  Window first = windows.make("first", "First", "First", 100, 100, 200, 150);
  Window second = windows.make("second", "Second", "Second", 400, 100, 200, 150);
  ASSERT_TRUE(eventually([&] { return find(first) && find(second); }));
  auto target = find(first);
  ASSERT_TRUE(computer::activate(system, *target).has_value());
  EXPECT_EQ(screen.active_window(), first);
  target = find(second);
  ASSERT_TRUE(computer::activate(system, *target).has_value());
  EXPECT_EQ(screen.active_window(), second);

  // An owner that has exited.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  Window orphan = windows.make("orphan", "Orphan", "Orphan", 100, 400, 200, 150, child);
  ASSERT_TRUE(eventually([&] { return listed_by_wm(orphan); }));
  EXPECT_FALSE(find(orphan).has_value()) << "a window of an exited process is not listed";
  computer::NativeWindow gone = *target;
  gone.window_id = std::to_string(orphan);
  gone.owner_pid = child;
  const unsigned long before = screen.active_window();
  EXPECT_EQ(computer::activate(system, gone).error(), "Computer application is no longer running");
  EXPECT_EQ(screen.active_window(), before) << "nothing was asked of the window manager";
}

}  // namespace
}  // namespace quarn::platform
