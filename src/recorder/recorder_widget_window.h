// What the recorder widget's window needs apart from the toolkit: the page served by the
// "quarn-recorder" scheme, the check every widget command makes of its caller, where the window
// is placed, and the debounced saving of its position after a move.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/task_runner.h"
#include "common/time.h"
#include "recorder/recorder_widget.h"
#include "trust/window_guard.h"

namespace quarn::recorder_widget {

inline constexpr const char* kWidgetLabel = "recorder-widget";
inline constexpr const char* kWidgetScheme = "quarn-recorder";
inline constexpr const char* kWidgetHost = "localhost";
inline constexpr const char* kWidgetPageUrl = "quarn-recorder://localhost/index.html";
inline constexpr const char* kWidgetTitle = "Quarn Recorder";
inline constexpr int kWidgetWidth = 340;
inline constexpr int kWidgetHeight = 180;
// The page talks to the application through script messages, which need no connection.
inline constexpr const char* kWidgetCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr std::chrono::milliseconds kMoveSaveDelay{600};

struct SchemeRequest {
  std::string label;   // of the requesting web view
  std::string method;  // "GET", ...
  std::string host;
  std::string path;  // may carry a query
};

struct SchemeReply {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// The widget's page for the widget's own web view: "/index.html" (also "/" and ""),
// "/widget.css", "/widget.js" and "/strings.js" (made for the current language); 404
// "Not found" for anything else. Every answer carries the same four headers.
SchemeReply serve(const SchemeRequest& request);

// Every widget command's first step: the caller is the widget's web view on its own page.
std::expected<void, std::string_view> validate_widget(const trust::CallingWindow& window);

// Logical points.
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Monitor {
  double x = 0, y = 0, width = 0, height = 0;
};

// Where the widget opens: the saved position when a 60 x 30 corner of the widget lies on one of
// `monitors`; else 24 points from the right and 48 from the top of `primary` (or, failing that,
// the monitor the window is on); (80, 80) without any.
Point widget_placement(std::optional<Point> saved, std::span<const Monitor> monitors,
                       std::optional<Monitor> primary);

// The native widget window. Calls come on the UI thread.
class WidgetWindow {
 public:
  virtual ~WidgetWindow() = default;
  virtual void set_focusable(bool focusable) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool has_focus() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual void present_focused() = 0;
  virtual void move_to(Point logical) = 0;
  // Runs `script` in the page; errors are ignored.
  virtual void run_script(const std::string& script) = 0;
  // The content size in logical points.
  virtual void resize(int width, int height) = 0;
  // Moves the window with the pointer until the primary button is released.
  virtual void begin_drag() = 0;
};

// Where the widget window comes from, and the desktop around it. UI thread only.
class WidgetWindowSystem {
 public:
  virtual ~WidgetWindowSystem() = default;
  virtual std::shared_ptr<WidgetWindow> existing() = 0;
  // Builds the window, hidden, on the widget's page.
  virtual std::expected<std::shared_ptr<WidgetWindow>, std::string> create() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  // The primary monitor, else the one `window` is on.
  virtual std::optional<Monitor> primary_monitor(WidgetWindow& window) = 0;
  // Whether one of this program's windows has the focus.
  virtual bool application_active() = 0;
  // Gives the focus back to the window the user came from.
  virtual void deactivate_application() = 0;
};

// The widget window, made and placed on first use.
std::expected<std::shared_ptr<WidgetWindow>, std::string> ensure_window(
    const RecorderContext& context, WidgetWindowSystem& system);
// Hands `view` to the page (nothing without a view).
void push_view(WidgetWindow& window, const std::optional<WidgetView>& view);
void show_window(WidgetWindowSystem& system, WidgetWindow& window,
                 const std::optional<WidgetView>& view, bool focused);
void hide_window(WidgetWindowSystem& system, WidgetWindow& window,
                 const std::optional<WidgetView>& view);

// The widget window moved to a physical position: after 600 ms without a further move, the last
// position is saved in logical points. `scale` is the window's scale factor (1 when unknown).
void on_moved(const RecorderContext& context, double physical_x, double physical_y,
              std::optional<double> scale, TaskRunner& tasks, Sleeper& sleeper);

}  // namespace quarn::recorder_widget
