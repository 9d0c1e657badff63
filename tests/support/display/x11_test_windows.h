// Test windows made with Xlib on the display a test runs on: instance and class, title, exact
// placement (no decorations), owner pid, a background colour and optional coloured panes.
// Every window made is destroyed with the object.
#pragma once

#include <functional>
#include <map>
#include <vector>

typedef struct _XDisplay Display;

namespace quarn::testing {

class X11TestWindows {
 public:
  X11TestWindows();  // its own connection to $DISPLAY
  ~X11TestWindows();
  X11TestWindows(const X11TestWindows&) = delete;
  X11TestWindows& operator=(const X11TestWindows&) = delete;

  bool ok() const { return display_ != nullptr; }

  struct Pane {
    int x, y, width, height;
    unsigned long rgb;  // 0xRRGGBB
  };
  // A mapped top-level window; `title` null leaves it untitled. It stands for another
  // application's: `pid` 0 names the process that started the test (alive, and not the one the
  // window system would take for this application's own). `keep_above` asks the window manager
  // to keep it above the others, as dialogs that must stay in sight are.
  unsigned long make(const char* instance, const char* klass, const char* title, int x, int y,
                     int width, int height, long pid = 0, unsigned long rgb = 0x3366cc,
                     const std::vector<Pane>& panes = {}, bool keep_above = false);
  void destroy(unsigned long window);
  // The button and key events that reached `window` (a window made here) so far.
  int input_events(unsigned long window);

 private:
  Display* display_;
  std::vector<unsigned long> made_;
  std::map<unsigned long, int> input_events_;
};

// Asks `done` every 10 ms for up to 5 s.
bool eventually(const std::function<bool()>& done);

}  // namespace quarn::testing
