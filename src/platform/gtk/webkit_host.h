// Windows with WebKitGTK web views, found by label. All web views share one web context whose
// data (cookies in SQLite, caches) live under the application's data directory, so a sign-in
// to the service survives a restart; web processes run in WebKitGTK's sandbox.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/window_host.h"
#include "common/json/json.h"
#include "trust/window_guard.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkWindow GtkWindow;

namespace quarn::platform {

struct SchemeRequest {
  std::string label;  // of the requesting web view; empty when it is none of the host's
  std::string method;
  std::string host;
  std::string path;
};

struct SchemeResponse {
  int status = 404;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

// One call a page made through `window.quarnDesktop.invoke(cmd, args)` in its top frame.
struct IpcCall {
  std::string label;               // of the calling web view
  std::optional<std::string> url;  // the page committed in it; none while a load is pending
  std::string command;
  json::Value args;                  // an object
  std::optional<std::string> bytes;  // a raw byte body sent in place of `args`
  // The calling window for the command's own checks (its URL and cookies, read on demand).
  std::shared_ptr<trust::CallingWindow> caller;
};
// Answers a call once, from any thread: a value resolves the page's promise, a text rejects it.
// A call dropped without an answer is rejected.
using IpcReply = std::function<void(std::expected<json::Value, std::string>)>;

struct WindowEvents {
  // A close was requested; answer true to let the window close.
  std::function<bool(const std::string& label)> close_requested;
  // The window moved to (x, y) in physical pixels; `scale` is its scale factor.
  std::function<void(const std::string& label, int x, int y, double scale)> moved;
  // A page finished loading.
  std::function<void(const std::string& label, const std::string& url)> load_finished;
  // A page called the application; on the UI thread. Without a handler every call is refused.
  std::function<void(IpcCall call, IpcReply reply)> ipc;
};

class WebKitWindowHost final : public quarn::WindowHost {
 public:
  // Opens on the UI thread after gtk_init. The "webkit" folders of `data_dir` and `cache_dir`
  // hold the web context's data: each must be a folder of this user's, not a link, and is made
  // owner-only (0700), and the cookie file in it 0600; otherwise no web context opens and the
  // error names the folder or file.
  static std::expected<std::unique_ptr<WebKitWindowHost>, std::string> open(
      quarn::MainThread& main, const std::string& data_dir, const std::string& cache_dir,
      WindowEvents events);
  ~WebKitWindowHost() override;

  std::shared_ptr<quarn::Window> window(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  std::shared_ptr<quarn::Window> create(const quarn::WindowOptions& options) override;

  // Serves `scheme` for every web view; `handler` answers on the UI thread.
  using SchemeHandler = std::function<SchemeResponse(const SchemeRequest& request)>;
  void register_scheme(const std::string& scheme, SchemeHandler handler);

  WebKitWebContext* context() const { return context_; }
  quarn::MainThread& main_thread() const { return main_; }
  // The toolkit window of `label`; none when there is no such window. UI thread only.
  GtkWindow* native_window(std::string_view label) const;
  // The window labelled `label` as a command caller (its page's URL and cookies); none when
  // there is no such window.
  std::shared_ptr<trust::CallingWindow> calling_window(std::string_view label) const;
  // Whether one of the host's windows has the keyboard focus. UI thread only.
  bool any_window_active() const;

  class HostWindow;

 private:
  WebKitWindowHost(quarn::MainThread& main, const std::string& data_dir,
                   const std::string& cache_dir, WindowEvents events);
  friend class HostWindow;
  void forget(const std::string& label);

  quarn::MainThread& main_;
  WindowEvents events_;
  WebKitWebContext* context_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HostWindow>, std::less<>> windows_;
};

}  // namespace quarn::platform
