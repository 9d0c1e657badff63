#include "platform/webkit_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

namespace quarn::platform {

class WebKitWindowHost::HostWindow final : public app::Window {
 public:
  HostWindow(WebKitWindowHost& host, std::string label) : host_(host), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  std::optional<std::string> url() const override {
    std::lock_guard lock(mutex_);
    return url_;
  }

  bool show() override {
    return on_ui([](GtkWidget* w, WebKitWebView*) { gtk_widget_show(w); });
  }
  bool hide() override {
    return on_ui([](GtkWidget* w, WebKitWebView*) { gtk_widget_hide(w); });
  }
  bool focus() override {
    // A request to the window manager only; unlike gtk_window_present it does not deiconify.
    return on_ui([](GtkWidget* w, WebKitWebView*) {
      if (GdkWindow* gdk = gtk_widget_get_window(w))
        gdk_window_focus(gdk, gtk_get_current_event_time());
    });
  }
  bool unminimize() override {
    return on_ui([](GtkWidget* w, WebKitWebView*) { gtk_window_deiconify(GTK_WINDOW(w)); });
  }
  bool destroy() override {
    return on_ui([](GtkWidget* w, WebKitWebView*) { gtk_widget_destroy(w); });
  }
  bool navigate(const std::string& url) override {
    return on_ui(
        [url](GtkWidget*, WebKitWebView* view) { webkit_web_view_load_uri(view, url.c_str()); });
  }
  std::optional<bool> visible() const override {
    std::optional<bool> out;
    const_cast<HostWindow*>(this)->on_ui(
        [&](GtkWidget* w, WebKitWebView*) { out = gtk_widget_get_visible(w) != FALSE; });
    return out;
  }

  // UI thread only.
  void attach(GtkWidget* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }
  void set_url(std::optional<std::string> url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }
  void detach() {
    window_ = nullptr;
    view_ = nullptr;
    set_url(std::nullopt);
  }
  GtkWidget* widget() const { return window_; }

  WebKitWindowHost& host_;

 private:
  template <class F>
  bool on_ui(F&& f) {
    bool done = false;
    host_.main_.run_and_wait([&] {
      if (window_ == nullptr) return;
      f(window_, view_);
      done = true;
    });
    return done;
  }

  std::string label_;
  GtkWidget* window_ = nullptr;  // UI thread only
  WebKitWebView* view_ = nullptr;
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
};

namespace {

using HostWindow = WebKitWindowHost::HostWindow;

constexpr const char* kWindowKey = "quarn-host-window";

HostWindow* window_of(gpointer object) {
  return static_cast<HostWindow*>(g_object_get_data(G_OBJECT(object), kWindowKey));
}

}  // namespace

struct SchemeHook {
  WebKitWindowHost* host;
  WebKitWindowHost::SchemeHandler handler;
};

WebKitWindowHost::WebKitWindowHost(app::MainThread& main, const std::string& data_dir,
                                   const std::string& cache_dir, WindowEvents events)
    : main_(main), events_(std::move(events)) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  std::filesystem::create_directories(cache_dir, ec);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_dir + "/webkit").c_str(), "base-cache-directory",
      (cache_dir + "/webkit").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (data_dir + "/webkit/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
}

WebKitWindowHost::~WebKitWindowHost() {
  std::map<std::string, std::shared_ptr<HostWindow>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
  }
  for (auto& [label, window] : windows) {
    if (GtkWidget* w = window->widget()) gtk_widget_destroy(w);
  }
  if (context_ != nullptr) g_object_unref(context_);
}

std::shared_ptr<app::Window> WebKitWindowHost::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> WebKitWindowHost::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

void WebKitWindowHost::forget(const std::string& label) {
  std::shared_ptr<HostWindow> gone;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    gone = it->second;
    windows_.erase(it);
  }
}

std::shared_ptr<app::Window> WebKitWindowHost::create(const app::WindowOptions& options) {
  std::shared_ptr<HostWindow> created;
  main_.run_and_wait([&] {
    {
      std::lock_guard lock(mutex_);
      if (windows_.contains(options.label)) return;
      created = std::make_shared<HostWindow>(*this, options.label);
      windows_.emplace(options.label, created);
    }
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(widget), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(widget), options.resizable);
    if (options.min_width || options.min_height) {
      GdkGeometry hints{};
      hints.min_width = options.min_width.value_or(0);
      hints.min_height = options.min_height.value_or(0);
      gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options.transient_for) {
      if (auto parent = std::static_pointer_cast<HostWindow>(window(*options.transient_for));
          parent && parent->widget()) {
        gtk_window_set_transient_for(GTK_WINDOW(widget), GTK_WINDOW(parent->widget()));
      }
    }
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    g_object_set_data(G_OBJECT(widget), kWindowKey, created.get());
    g_object_set_data(G_OBJECT(view), kWindowKey, created.get());
    created->attach(widget, view);

    g_signal_connect(widget, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       HostWindow* self = window_of(w);
                       if (self == nullptr || !self->host_.events_.close_requested) return FALSE;
                       return self->host_.events_.close_requested(self->label()) ? FALSE : TRUE;
                     }),
                     nullptr);
    g_signal_connect(widget, "configure-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* e, gpointer) -> gboolean {
                       HostWindow* self = window_of(w);
                       if (self != nullptr && self->host_.events_.moved) {
                         int scale = gtk_widget_get_scale_factor(w);
                         self->host_.events_.moved(self->label(), e->x * scale, e->y * scale);
                       }
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       HostWindow* self = window_of(w);
                       if (self == nullptr) return;
                       g_object_set_data(G_OBJECT(w), kWindowKey, nullptr);
                       std::string label = self->label();
                       WebKitWindowHost& host = self->host_;
                       self->detach();
                       host.forget(label);
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                       HostWindow* self = window_of(v);
                       if (self == nullptr) return;
                       const char* uri = webkit_web_view_get_uri(v);
                       switch (event) {
                         case WEBKIT_LOAD_STARTED:
                           self->set_url(std::nullopt);  // nothing committed yet: no calls answered
                           break;
                         case WEBKIT_LOAD_COMMITTED:
                           self->set_url(uri ? std::optional<std::string>(uri) : std::nullopt);
                           break;
                         case WEBKIT_LOAD_FINISHED:
                           if (self->host_.events_.load_finished)
                             self->host_.events_.load_finished(self->label(), uri ? uri : "");
                           break;
                         default:
                           break;
                       }
                     }),
                     nullptr);
    webkit_web_view_load_uri(view, options.url.c_str());
    if (options.visible) gtk_widget_show_all(widget);
  });
  return created;
}

void WebKitWindowHost::register_scheme(const std::string& scheme, SchemeHandler handler) {
  auto* hook = new SchemeHook{this, std::move(handler)};
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) {
        auto* hook = static_cast<SchemeHook*>(data);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        HostWindow* window = view ? window_of(view) : nullptr;
        const char* path = webkit_uri_scheme_request_get_path(request);
        SchemeResponse response;
        if (window != nullptr) response = hook->handler(window->label(), path ? path : "");
        GInputStream* stream = g_memory_input_stream_new_from_data(
            g_memdup2(response.body.data(), response.body.size()),
            static_cast<gssize>(response.body.size()), g_free);
        WebKitURISchemeResponse* reply =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
        webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, reply);
        g_object_unref(reply);
        g_object_unref(stream);
      },
      hook, +[](gpointer data) { delete static_cast<SchemeHook*>(data); });
}

}  // namespace quarn::platform
