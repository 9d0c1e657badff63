#include "platform/gtk/webkit_host.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/ids.h"
#include "common/net/url.h"
#include "platform/gtk/webview_calling_window.h"

namespace quarn::platform {

namespace {

// Holds a window of fixed size at width x height through equal minimum and maximum size hints.
// GTK's own non-resizable mode is not used for that: it sizes the window to its content's natural
// size, and a web view's natural height never falls below its current viewport, so such a window
// could grow but never shrink.
void pin_size(GtkWidget* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

}  // namespace

class WebKitWindowHost::HostWindow final : public quarn::Window {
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
  bool set_focusable(bool focusable) override {
    return on_ui([focusable](GtkWidget* w, WebKitWebView* view) {
      gtk_window_set_accept_focus(GTK_WINDOW(w), focusable);
      gtk_window_set_focus_on_map(GTK_WINDOW(w), focusable);
      gtk_widget_set_can_focus(GTK_WIDGET(view), focusable);
    });
  }
  std::optional<bool> has_focus() const override {
    std::optional<bool> out;
    const_cast<HostWindow*>(this)->on_ui(
        [&](GtkWidget* w, WebKitWebView*) { out = gtk_window_is_active(GTK_WINDOW(w)) != FALSE; });
    return out;
  }
  bool present() override {
    return on_ui([](GtkWidget* w, WebKitWebView* view) {
      gtk_window_present_with_time(GTK_WINDOW(w), gtk_get_current_event_time());
      gtk_widget_grab_focus(GTK_WIDGET(view));
    });
  }
  bool move_to(int x, int y) override {
    return on_ui([x, y](GtkWidget* w, WebKitWebView*) { gtk_window_move(GTK_WINDOW(w), x, y); });
  }
  bool resize(int width, int height) override {
    return on_ui([width, height, fixed = fixed_size](GtkWidget* w, WebKitWebView*) {
      if (fixed) pin_size(w, width, height);
      gtk_window_resize(GTK_WINDOW(w), width, height);
    });
  }
  bool begin_move_drag() override {
    return on_ui([](GtkWidget* w, WebKitWebView*) {
      GdkDisplay* display = gtk_widget_get_display(w);
      GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w), GDK_BUTTON_PRIMARY, x, y,
                                 gtk_get_current_event_time());
    });
  }
  bool run_script(const std::string& script) override {
    return on_ui([script](GtkWidget*, WebKitWebView* view) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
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
  void set_committed(std::string url) {
    std::lock_guard lock(mutex_);
    committed_ = url;
    url_ = std::move(url);
  }
  // A load ended, committed or not: the page on show is the one last committed (a refused or
  // failed navigation leaves the earlier page in place).
  void load_ended() {
    std::lock_guard lock(mutex_);
    url_ = committed_;
  }
  void detach() {
    window_ = nullptr;
    view_ = nullptr;
    std::lock_guard lock(mutex_);
    url_.reset();
    committed_.reset();
  }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

  WebKitWindowHost& host_;
  std::optional<std::pair<std::string, std::string>> confined_to;  // scheme, host
  std::function<bool(std::string_view)> navigation_filter;
  bool deny_new_windows = false;
  bool fixed_size = false;  // the user cannot resize it; resize() still does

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
  std::optional<std::string> committed_;
};

namespace {

using HostWindow = WebKitWindowHost::HostWindow;

constexpr const char* kWindowKey = "quarn-host-window";

HostWindow* window_of(gpointer object) {
  return static_cast<HostWindow*>(g_object_get_data(G_OBJECT(object), kWindowKey));
}

// A page's pending call: answered once on the UI thread, or refused when dropped unanswered.
class PendingReply {
 public:
  PendingReply(quarn::MainThread& main, WebKitScriptMessageReply* reply, JSCContext* context)
      : main_(main),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) post(std::unexpected(std::string("the call was not answered")));
  }
  void answer(std::expected<json::Value, std::string> result) {
    if (answered_.exchange(true)) return;
    post(std::move(result));
  }

 private:
  void post(std::expected<json::Value, std::string> result) {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    main_.post([reply, context, result = std::move(result)] {
      std::optional<std::string> text;
      if (result) text = json::write_compact(*result).value_or("null");
      if (text) {
        // Sent as its JSON text, which the relay parses: a structured value would cross to the
        // page's process as a map that keeps no member order.
        JSCValue* value = jsc_value_new_string(context, text->c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  quarn::MainThread& main_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// The page's entry point, `window.quarnDesktop.invoke(name, args)`, defined in the top frame
// before any page script runs. It reaches the "ipc" handler only through the relay below,
// which lives in a script world of its own: no script of the page or of any frame can reach
// the handler itself, and a frame of another origin cannot reach the top frame's document.
// Calls and replies cross between the two worlds as JSON texts in document events.
constexpr const char* kIpcWorld = "quarn-ipc";

constexpr const char* kInvokeScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "quarnDesktop")) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  let next = 1;
  doc.addEventListener("quarn-ipc-reply", function (event) {
    let reply;
    try { reply = parse(event.detail); } catch (e) { return; }
    const call = pending.get(reply && reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });
  function base64(view) {
    const bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = next++;
      let text;
      try {
        const message = { id: id, cmd: String(cmd) };
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = base64(args);
        else message.args = args === undefined ? {} : args;
        text = stringify(message);
      } catch (e) {
        reject(String(e && e.message !== undefined ? e.message : e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(doc, new Custom("quarn-ipc-call", { detail: text }));
    });
  }
  Object.defineProperty(window, "quarnDesktop", {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

constexpr const char* kRelayScript = R"JS((function () {
  "use strict";
  const handler = window.webkit.messageHandlers.ipc;
  const doc = document;
  function text(e) { return String(e && e.message !== undefined ? e.message : e); }
  doc.addEventListener("quarn-ipc-call", function (event) {
    if (typeof event.detail !== "string") return;
    let message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    if (!message || typeof message !== "object") return;
    const id = message.id;
    delete message.id;
    function reply(body) {
      body.id = id;
      doc.dispatchEvent(new CustomEvent("quarn-ipc-reply", { detail: JSON.stringify(body) }));
    }
    let sent;
    try { sent = handler.postMessage(message); } catch (e) { reply({ ok: false, error: text(e) }); return; }
    Promise.resolve(sent).then(
      function (json) {
        let value;
        try { value = JSON.parse(json); } catch (e) { reply({ ok: false, error: text(e) }); return; }
        reply({ ok: true, value: value });
      },
      function (e) { reply({ ok: false, error: text(e) }); });
  });
})();)JS";

void add_user_script(WebKitUserContentManager* scripts, const char* source, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(scripts, script);
  webkit_user_script_unref(script);
}

bool navigation_allowed(const HostWindow& window, const char* uri) {
  if (window.navigation_filter && (uri == nullptr || !window.navigation_filter(uri))) return false;
  if (!window.confined_to) return true;
  auto url = uri == nullptr ? std::nullopt : parse_url(uri);
  return url && url->scheme == window.confined_to->first && url->host == window.confined_to->second;
}

}  // namespace

struct SchemeHook {
  WebKitWindowHost* host;
  WebKitWindowHost::SchemeHandler handler;
};

namespace {

// The session cookies live in the data folder: both folders must be this user's alone before a
// web view opens them (folders an earlier version left readable to others are tightened), and
// the cookie file too, whatever the umask; SQLite gives its journal files the database's mode.
std::expected<void, std::string> prepare_web_storage(const std::string& data,
                                                     const std::string& cache) {
  for (const std::string& folder : {data, cache}) {
    if (!make_owner_only_directory(folder)) {
      return std::unexpected("the web views' folder " + folder +
                             " cannot be made private: " + std::strerror(errno));
    }
  }
  const std::string cookies = data + "/cookies.sqlite";
  const auto refused = [&] {
    return std::unexpected("the web views' cookie file " + cookies +
                           " cannot be made private: " + std::strerror(errno));
  };
  UniqueFd file(
      ::open(cookies.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0) return refused();
  if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
    errno = EPERM;
    return refused();
  }
  if ((info.st_mode & 0077) != 0 && ::fchmod(file.get(), 0600) != 0) return refused();
  return {};
}

}  // namespace

std::expected<std::unique_ptr<WebKitWindowHost>, std::string> WebKitWindowHost::open(
    quarn::MainThread& main, const std::string& data_dir, const std::string& cache_dir,
    WindowEvents events) {
  if (auto prepared = prepare_web_storage(data_dir + "/webkit", cache_dir + "/webkit"); !prepared) {
    return std::unexpected(prepared.error());
  }
  return std::unique_ptr<WebKitWindowHost>(
      new WebKitWindowHost(main, data_dir, cache_dir, std::move(events)));
}

WebKitWindowHost::WebKitWindowHost(quarn::MainThread& main, const std::string& data_dir,
                                   const std::string& cache_dir, WindowEvents events)
    : main_(main), events_(std::move(events)) {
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

std::shared_ptr<quarn::Window> WebKitWindowHost::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

GtkWindow* WebKitWindowHost::native_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  GtkWidget* widget = it == windows_.end() ? nullptr : it->second->widget();
  return widget ? GTK_WINDOW(widget) : nullptr;
}

std::shared_ptr<trust::CallingWindow> WebKitWindowHost::calling_window(
    std::string_view label) const {
  std::shared_ptr<HostWindow> window;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    window = it->second;
  }
  std::shared_ptr<trust::CallingWindow> caller;
  main_.run_and_wait([&] {
    if (window->view() != nullptr)
      caller = std::make_shared<WebViewCallingWindow>(window->label(), window->view());
  });
  return caller;
}

bool WebKitWindowHost::any_window_active() const {
  std::lock_guard lock(mutex_);
  for (const auto& [label, window] : windows_) {
    if (GtkWidget* w = window->widget(); w && gtk_window_is_active(GTK_WINDOW(w))) return true;
  }
  return false;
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

std::shared_ptr<quarn::Window> WebKitWindowHost::create(const quarn::WindowOptions& options) {
  std::shared_ptr<HostWindow> created;
  main_.run_and_wait([&] {
    {
      std::lock_guard lock(mutex_);
      if (windows_.contains(options.label)) return;
      created = std::make_shared<HostWindow>(*this, options.label);
      windows_.emplace(options.label, created);
    }
    std::shared_ptr<HostWindow> parent;
    if (options.transient_for) {
      parent = std::static_pointer_cast<HostWindow>(window(*options.transient_for));
      if (!parent || !parent->widget()) {
        std::lock_guard lock(mutex_);
        windows_.erase(options.label);
        created.reset();
        return;
      }
    }
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(widget), GTK_WINDOW(parent->widget()));
    gtk_window_set_title(GTK_WINDOW(widget), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget), options.width, options.height);
    if (!options.resizable) {
      pin_size(widget, std::max(options.width, options.min_width.value_or(0)),
               std::max(options.height, options.min_height.value_or(0)));
    } else if (options.min_width || options.min_height) {
      GdkGeometry hints{};
      hints.min_width = options.min_width.value_or(0);
      hints.min_height = options.min_height.value_or(0);
      gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options.centered) gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(widget), options.decorated);
    gtk_window_set_keep_above(GTK_WINDOW(widget), options.keep_above);
    if (options.all_workspaces) gtk_window_stick(GTK_WINDOW(widget));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(widget), options.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(widget), options.skip_taskbar);
    if (options.utility) gtk_window_set_type_hint(GTK_WINDOW(widget), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_accept_focus(GTK_WINDOW(widget), options.accept_focus);
    gtk_window_set_focus_on_map(GTK_WINDOW(widget), options.accept_focus);
    created->confined_to = options.confined_to;
    created->navigation_filter = options.navigation_allowed;
    created->deny_new_windows = options.deny_new_windows;
    created->fixed_size = !options.resizable;
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    gtk_widget_set_can_focus(GTK_WIDGET(view), options.accept_focus);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));  // shown with the window, whenever that is
    // A view whose window is created hidden paints nothing through WebKit's accelerated
    // path once the window is shown (seen under Xvfb): such views draw in software.
    if (!options.visible) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    } else {
      // Through the accelerated path, a draw of part of the view paints nothing there, only the
      // window's background. Such draws come from the display server when something over the
      // window goes away (the recorder widget shrinking, a dialog closing) and no compositor
      // keeps the window's contents: the uncovered part is drawn again as a whole view.
      // Once per partial draw: the whole view's draw is never itself a reason for another.
      g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget* drawn, cairo_t* cr, gpointer) {
                         static const GQuark redrawing = g_quark_from_static_string("quarn-redraw");
                         if (g_object_steal_qdata(G_OBJECT(drawn), redrawing) != nullptr) {
                           return FALSE;
                         }
                         GdkRectangle clip;
                         if (gdk_cairo_get_clip_rectangle(cr, &clip) &&
                             (clip.x > 0 || clip.y > 0 ||
                              clip.x + clip.width < gtk_widget_get_allocated_width(drawn) ||
                              clip.y + clip.height < gtk_widget_get_allocated_height(drawn))) {
                           g_object_set_qdata(G_OBJECT(drawn), redrawing, GINT_TO_POINTER(1));
                           gtk_widget_queue_draw(drawn);
                         }
                         return FALSE;
                       }),
                       nullptr);
    }
    g_object_set_data(G_OBJECT(widget), kWindowKey, created.get());
    g_object_set_data(G_OBJECT(view), kWindowKey, created.get());
    created->attach(widget, view);

    // Calls from the page: {cmd, args} posted to the "ipc" handler, answered through a promise.
    WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(scripts, "ipc",
                                                                           kIpcWorld);
    add_user_script(scripts, kRelayScript, kIpcWorld);
    add_user_script(scripts, kInvokeScript, nullptr);
    g_object_set_data(G_OBJECT(scripts), kWindowKey, created.get());
    g_signal_connect(
        scripts, "script-message-with-reply-received::ipc",
        G_CALLBACK(+[](WebKitUserContentManager* manager, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer) -> gboolean {
          HostWindow* self = window_of(manager);
          if (self == nullptr || self->view() == nullptr) return FALSE;
          auto pending = std::make_shared<PendingReply>(self->host_.main_, reply,
                                                        jsc_value_get_context(message));
          IpcReply answer = [pending](std::expected<json::Value, std::string> result) {
            pending->answer(std::move(result));
          };
          char* text = jsc_value_to_json(message, 0);
          auto parsed = json::parse_strict(text != nullptr ? text : "");
          g_free(text);
          const json::Value* cmd = nullptr;
          const json::Value* args = nullptr;
          std::optional<std::string> bytes;
          bool bad_bytes = false;
          if (parsed && parsed->is_object()) {
            if (auto it = parsed->find("cmd"); it != parsed->end() && it->is_string()) cmd = &*it;
            if (auto it = parsed->find("args"); it != parsed->end()) args = &*it;
            if (auto it = parsed->find("bytes"); it != parsed->end()) {
              auto decoded =
                  it->is_string() ? base64_decode(it->get_ref<const std::string&>()) : std::nullopt;
              if (decoded) bytes.emplace(decoded->begin(), decoded->end());
              bad_bytes = !decoded;
            }
          }
          if (cmd == nullptr || bad_bytes || (args != nullptr && !args->is_object()) ||
              (args != nullptr && bytes)) {
            answer(std::unexpected(std::string("invalid call")));
            return TRUE;
          }
          if (!self->host_.events_.ipc) {
            answer(std::unexpected(std::string("no command handler")));
            return TRUE;
          }
          IpcCall call;
          call.label = self->label();
          call.url = self->url();
          call.command = cmd->get<std::string>();
          call.args = args != nullptr ? *args : json::Value::object();
          call.bytes = std::move(bytes);
          call.caller = std::make_shared<WebViewCallingWindow>(self->label(), self->view());
          self->host_.events_.ipc(std::move(call), std::move(answer));
          return TRUE;
        }),
        nullptr);
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) -> gboolean {
          HostWindow* self = window_of(v);
          if (self == nullptr || (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                                  type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
            return FALSE;
          }
          if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && self->deny_new_windows) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
          }
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          WebKitURIRequest* request = webkit_navigation_action_get_request(action);
          if (navigation_allowed(*self, webkit_uri_request_get_uri(request))) return FALSE;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }),
        nullptr);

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
                         self->host_.events_.moved(self->label(), e->x * scale, e->y * scale,
                                                   scale);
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
                           if (uri) {
                             self->set_committed(uri);
                           } else {
                             self->set_url(std::nullopt);
                           }
                           break;
                         case WEBKIT_LOAD_FINISHED:
                           self->load_ended();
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
        SchemeRequest asked;
        asked.label = window != nullptr ? window->label() : "";
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        asked.method = method ? method : "GET";
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (auto url = uri ? parse_url(uri) : std::nullopt) asked.host = url->host;
        const char* path = webkit_uri_scheme_request_get_path(request);
        asked.path = path ? path : "";
        SchemeResponse response = hook->handler(asked);
        GInputStream* stream = g_memory_input_stream_new_from_data(
            g_memdup2(response.body.data(), response.body.size()),
            static_cast<gssize>(response.body.size()), g_free);
        WebKitURISchemeResponse* reply =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
        webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
        if (!response.headers.empty()) {
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          for (const auto& [name, value] : response.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
          webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
        }
        webkit_uri_scheme_request_finish_with_response(request, reply);
        g_object_unref(reply);
        g_object_unref(stream);
      },
      hook, +[](gpointer data) { delete static_cast<SchemeHook*>(data); });
}

}  // namespace quarn::platform
