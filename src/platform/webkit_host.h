// Windows with WebKitGTK web views, found by label. All web views share one web context whose
// data (cookies in SQLite, caches) live under the application's data directory, so a sign-in
// to the service survives a restart; web processes run in WebKitGTK's sandbox.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/shell_services.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quarn::platform {

struct SchemeResponse {
  int status = 404;
  std::string content_type = "text/plain";
  std::string body;
};

struct WindowEvents {
  // A close was requested; answer true to let the window close.
  std::function<bool(const std::string& label)> close_requested;
  // The window moved to (x, y) in physical pixels.
  std::function<void(const std::string& label, int x, int y)> moved;
  // A page finished loading.
  std::function<void(const std::string& label, const std::string& url)> load_finished;
};

class WebKitWindowHost final : public app::WindowHost {
 public:
  // Construct on the UI thread after gtk_init. `data_dir` and `cache_dir` hold the web
  // context's data.
  WebKitWindowHost(app::MainThread& main, const std::string& data_dir, const std::string& cache_dir,
                   WindowEvents events);
  ~WebKitWindowHost() override;

  std::shared_ptr<app::Window> window(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  std::shared_ptr<app::Window> create(const app::WindowOptions& options) override;

  // Serves `scheme` for every web view: `handler` gets the requesting view's label and the
  // request's URI path, and answers on the UI thread.
  using SchemeHandler =
      std::function<SchemeResponse(const std::string& label, const std::string& path)>;
  void register_scheme(const std::string& scheme, SchemeHandler handler);

  WebKitWebContext* context() const { return context_; }

  class HostWindow;

 private:
  friend class HostWindow;
  void forget(const std::string& label);

  app::MainThread& main_;
  WindowEvents events_;
  WebKitWebContext* context_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HostWindow>, std::less<>> windows_;
};

}  // namespace quarn::platform
