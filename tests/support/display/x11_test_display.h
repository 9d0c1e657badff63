// What a test sees and does on the X display it runs on: the window manager's client list and
// active window, titles, synthetic clicks and keys through XTest, and screenshots saved as PNG
// test artifacts (in $QUARN_TEST_ARTIFACTS, else the current directory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _XDisplay Display;

namespace quarn::testing {

class X11TestDisplay {
 public:
  // Opens its own connection to $DISPLAY; `ok()` is false when there is none.
  X11TestDisplay();
  ~X11TestDisplay();
  X11TestDisplay(const X11TestDisplay&) = delete;
  X11TestDisplay& operator=(const X11TestDisplay&) = delete;

  bool ok() const { return display_ != nullptr; }

  struct Client {
    unsigned long window;
    std::string title;  // _NET_WM_NAME, else WM_NAME
  };
  // The window manager's _NET_CLIENT_LIST, in its order.
  std::vector<Client> clients();
  // The same list as the window manager last wrote it: it may still name windows that are gone.
  std::vector<unsigned long> client_list();
  std::optional<Client> client_titled(const std::string& title);
  unsigned long active_window();  // _NET_ACTIVE_WINDOW, 0 for none
  // Whether a compositing manager holds the screen (owns _NET_WM_CM_S<screen>).
  bool composited();

  // Moves the pointer to root coordinates (x, y) and clicks the first button.
  void click(int x, int y);
  // Presses and releases the key of `keysym` (an X keysym name, e.g. "Escape").
  void key(const std::string& keysym);

  // Types `text` key by key (letters, digits and the punctuation of file paths), holding Shift
  // where the character needs it on a US layout.
  void type(const std::string& text);

  // Presses or releases the key of `keysym` alone, for chords and auto-repeat.
  void key_event(const std::string& keysym, bool down);

  // Grabs the key of `keysym` with Control, Alt and Super on the root window, as another
  // program holding that global shortcut does; false when the server refused.
  bool grab_chord(const std::string& keysym);
  void ungrab_chord(const std::string& keysym);

  // The size of `window` (width, height); (0, 0) when it cannot be read.
  std::pair<int, int> size(unsigned long window);
  // Asks for `window` to become width x height, as a client would; the window manager decides.
  void request_size(unsigned long window, int width, int height);
  // Asks the window manager to close `window`, as its close button does.
  void request_close(unsigned long window);
  // Asks the window manager to minimise `window`, as its minimise button does.
  void minimize(unsigned long window);
  // The window's WM_TRANSIENT_FOR (the window it belongs to); 0 for none.
  unsigned long transient_for(unsigned long window);

  // The atom names of the window's _NET_WM_STATE ("_NET_WM_STATE_ABOVE", ...).
  std::vector<std::string> window_state(unsigned long window);
  // The window's _NET_WM_DESKTOP; 0xFFFFFFFF is every desktop.
  std::optional<unsigned long> desktop(unsigned long window);
  // The colour at root coordinates (x, y) as 0xRRGGBB; none when it cannot be read.
  std::optional<std::uint32_t> pixel(int x, int y);
  // The window's top-left corner in root coordinates.
  std::pair<int, int> position(unsigned long window);

  // Saves the whole screen as <artifacts>/<name>.png; returns the path, or none on failure.
  std::optional<std::string> screenshot(const std::string& name);

  // Asks the owner of the CLIPBOARD selection for its text, as another client pasting would;
  // `clipboard_answer` gives the text once the owner has answered (empty when it refused). Both
  // return at once, since the owner may be this very process.
  void request_clipboard();
  std::optional<std::string> clipboard_answer();

 private:
  Display* display_ = nullptr;
  unsigned long requestor_ = 0;
};

}  // namespace quarn::testing
