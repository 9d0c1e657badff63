#include "platform/gtk/ayatana_tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "attempts/file/image_preview.h"
#include "common/fd.h"

namespace quarn::platform {

namespace {

// What an entry's "activate" signal carries; owned by the signal connection, so that entries
// nobody keeps a handle of still report their id.
struct Activation {
  std::shared_ptr<const GtkNativeMenu::Handler> handler;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  if (*activation->handler) (*activation->handler)(activation->id);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

class GtkItem final : public recorder::MenuItem {
 public:
  GtkItem(GtkWidget* widget, gulong activate_handler)
      : widget_(GTK_WIDGET(g_object_ref(widget))), activate_handler_(activate_handler) {}
  ~GtkItem() override { g_object_unref(widget_); }
  GtkItem(const GtkItem&) = delete;
  GtkItem& operator=(const GtkItem&) = delete;

  recorder::MenuResult set_text(std::string_view text) override {
    if (!GTK_IS_MENU_ITEM(widget_)) return std::unexpected(std::string("menu item is gone"));
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), std::string(text).c_str());
    return {};
  }
  recorder::MenuResult set_enabled(bool enabled) override {
    if (!GTK_IS_MENU_ITEM(widget_)) return std::unexpected(std::string("menu item is gone"));
    gtk_widget_set_sensitive(widget_, enabled);
    return {};
  }
  recorder::MenuResult set_checked(bool checked) override {
    if (!GTK_IS_CHECK_MENU_ITEM(widget_)) {
      return std::unexpected(std::string("menu item has no check mark"));
    }
    // GTK activates the item when its state changes; that is no choice of the user.
    if (activate_handler_ != 0) g_signal_handler_block(widget_, activate_handler_);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
    if (activate_handler_ != 0) g_signal_handler_unblock(widget_, activate_handler_);
    return {};
  }

 private:
  GtkWidget* widget_;
  gulong activate_handler_;
};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

std::string runtime_directory() {
  const char* dir = g_get_user_runtime_dir();
  return dir != nullptr && *dir != '\0' ? dir : g_get_tmp_dir();
}

}  // namespace

GtkNativeMenu::GtkNativeMenu(Handler handler)
    : GtkNativeMenu(gtk_menu_new(), std::make_shared<const Handler>(std::move(handler))) {}

GtkNativeMenu::GtkNativeMenu(GtkWidget* menu, std::shared_ptr<const Handler> handler)
    : menu_(GTK_WIDGET(g_object_ref_sink(menu))), handler_(std::move(handler)) {}

GtkNativeMenu::~GtkNativeMenu() { g_object_unref(menu_); }

GtkMenu* GtkNativeMenu::widget() const { return GTK_MENU(menu_); }

std::expected<std::shared_ptr<recorder::MenuItem>, std::string> GtkNativeMenu::append(
    GtkWidget* item, std::string_view id, bool enabled) {
  gulong handler = 0;
  if (!id.empty()) {
    handler = g_signal_connect_data(item, "activate", G_CALLBACK(on_activate),
                                    new Activation{handler_, std::string(id)}, free_activation,
                                    GConnectFlags(0));
  }
  gtk_widget_set_sensitive(item, enabled);
  gtk_widget_show(item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  return std::make_shared<GtkItem>(item, handler);
}

std::expected<std::shared_ptr<recorder::MenuItem>, std::string> GtkNativeMenu::append_item(
    std::string_view id, std::string_view text, bool enabled) {
  return append(gtk_menu_item_new_with_label(std::string(text).c_str()), id, enabled);
}

std::expected<std::shared_ptr<recorder::MenuItem>, std::string> GtkNativeMenu::append_check_item(
    std::string_view id, std::string_view text, bool enabled, bool checked) {
  GtkWidget* item = gtk_check_menu_item_new_with_label(std::string(text).c_str());
  // Set before the handler is connected, so it reports nothing.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  return append(item, id, enabled);
}

recorder::MenuResult GtkNativeMenu::append_separator() {
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_widget_show(separator);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
  return {};
}

std::expected<recorder::Submenu, std::string> GtkNativeMenu::append_submenu(std::string_view,
                                                                            std::string_view text,
                                                                            bool enabled) {
  // A submenu's own entry only opens it; it reports no choice.
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  auto contents = std::shared_ptr<GtkNativeMenu>(new GtkNativeMenu(gtk_menu_new(), handler_));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), contents->menu_);
  auto entry = append(item, {}, enabled);
  if (!entry) return std::unexpected(entry.error());
  return recorder::Submenu{*entry, std::move(contents)};
}

std::size_t GtkNativeMenu::size() const {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  const std::size_t count = g_list_length(children);
  g_list_free(children);
  return count;
}

recorder::MenuResult GtkNativeMenu::remove_first() {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  if (children == nullptr) return std::unexpected(std::string("menu is empty"));
  gtk_container_remove(GTK_CONTAINER(menu_), GTK_WIDGET(children->data));
  g_list_free(children);
  return {};
}

std::expected<std::shared_ptr<AyatanaTray>, std::string> AyatanaTray::create(
    std::string_view id, const RgbaImage& icon, std::string_view tooltip,
    std::shared_ptr<GtkNativeMenu> menu) {
  std::shared_ptr<AyatanaTray> tray(new AyatanaTray());
  std::string pattern = runtime_directory() + "/quarn-tray-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("tray icon directory could not be created: " +
                           std::string(std::strerror(errno)));
  }
  tray->icon_dir_ = pattern;
  // Without a tray host the indicator falls back to an icon of its own and then adds this
  // directory to the default icon theme's search path, first looking for it with a scan that
  // reads past the end of the path list when it is not there (a crash, depending on what lies
  // beyond). Adding it here first ends that scan inside the list.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), pattern.c_str());
  auto name = tray->write_icon(icon);
  if (!name) return std::unexpected(name.error());
  tray->icon_name_ = *name;
  tray->id_ = id;
  tray->tooltip_ = tooltip;
  tray->menu_ = std::move(menu);
  // Connected here, the bus is there when the indicator's own requests for it are answered.
  GError* error = nullptr;
  tray->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (tray->bus_ == nullptr) {
    std::fprintf(stderr, "Quarn Desktop tray: no session bus (%s); the tray has no menu\n",
                 error->message);
    g_error_free(error);
  }
  if (!tray->make_indicator()) return std::unexpected(std::string("tray icon unavailable"));
  if (tray->bus_ != nullptr) {
    tray->watch_ = g_bus_watch_name_on_connection(
        tray->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer data) {
          static_cast<AyatanaTray*>(data)->watcher_changed(true);
        },
        +[](GDBusConnection*, const char*, gpointer data) {
          static_cast<AyatanaTray*>(data)->watcher_changed(false);
        },
        tray.get(), nullptr);
  }
  return tray;
}

AyatanaTray::~AyatanaTray() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (check_ != 0) g_source_remove(check_);
  drop_indicator();
  if (bus_ != nullptr) g_object_unref(bus_);
  if (!icon_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
  }
}

bool AyatanaTray::make_indicator() {
  if (indicator_ != nullptr) {
    // A stuck indicator keeps a reference the library itself never lets go, so letting go of
    // ours would leave it on the bus under the object path the next one needs: it is disposed
    // now. Its disposal lets go of its menu server each time it runs, and runs again when the
    // last reference goes; the reference taken here is the one that second run lets go.
    DbusmenuServer* server = nullptr;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_run_dispose(G_OBJECT(indicator_));
  }
  drop_indicator();
  indicator_ = app_indicator_new_with_path(id_.c_str(), icon_name_.c_str(),
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon_dir_.c_str());
  if (indicator_ == nullptr) return false;
  connected_ = false;
  g_signal_connect(indicator_, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<AyatanaTray*>(data)->connection_changed(connected);
                   }),
                   this);
  app_indicator_set_title(indicator_, tooltip_.c_str());
  if (title_) app_indicator_set_label(indicator_, title_->c_str(), nullptr);
  app_indicator_set_menu(indicator_, menu_->widget());
  app_indicator_set_status(indicator_,
                           visible_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return true;
}

void AyatanaTray::drop_indicator() {
  if (indicator_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(indicator_, this);
  g_object_unref(indicator_);
  indicator_ = nullptr;
  connected_ = false;
}

void AyatanaTray::watcher_changed(bool present) {
  watcher_present_ = present;
  if (!present && !reported_no_watcher_) {
    reported_no_watcher_ = true;
    std::fprintf(stderr,
                 "Quarn Desktop tray: no tray host (%s) on the session bus; the tray shows the "
                 "toolkit's own icon where the desktop has a system tray\n",
                 kWatcherName);
  }
  if (present && !connected_) arm_registration_check();
}

void AyatanaTray::connection_changed(bool connected) {
  connected_ = connected;
  if (connected) {
    wait_ms_ = kRegistrationWaitMs;
  } else if (watcher_present_) {
    arm_registration_check();
  }
}

void AyatanaTray::arm_registration_check() {
  if (check_ != 0) return;
  check_ = g_timeout_add(
      wait_ms_,
      +[](gpointer data) -> gboolean {
        static_cast<AyatanaTray*>(data)->check_registration();
        return G_SOURCE_REMOVE;
      },
      this);
}

void AyatanaTray::check_registration() {
  check_ = 0;
  if (!watcher_present_ || connected_) return;
  std::fprintf(stderr,
               "Quarn Desktop tray: the tray host has not taken the tray icon after %u ms; "
               "registering it again\n",
               wait_ms_);
  ++remade_;
  if (!make_indicator()) return;
  wait_ms_ = std::min(wait_ms_ * 2, kMaxRegistrationWaitMs);
  arm_registration_check();
}

std::expected<std::string, std::string> AyatanaTray::write_icon(const RgbaImage& icon) {
  auto png = file_attempts::encode_rgba_png(icon.rgba, icon.width, icon.height);
  if (!png) {
    return std::unexpected("tray icon could not be encoded: " +
                           std::string(file_attempts::message(png.error())));
  }
  const std::string name = "quarn-tray-" + std::to_string(++icon_serial_);
  const std::string path = icon_dir_ + "/" + name + ".png";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || !write_all(fd.get(), *png) || !fd.close()) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected("tray icon could not be written: " + std::string(std::strerror(error)));
  }
  return name;
}

recorder::MenuResult AyatanaTray::set_title(const std::optional<std::string>& title) {
  title_ = title;
  app_indicator_set_label(indicator_, title ? title->c_str() : "", nullptr);
  return {};
}

recorder::MenuResult AyatanaTray::set_tooltip(std::string_view tooltip) {
  tooltip_ = tooltip;
  app_indicator_set_title(indicator_, std::string(tooltip).c_str());
  return {};
}

recorder::MenuResult AyatanaTray::set_icon(const RgbaImage& icon) {
  auto name = write_icon(icon);
  if (!name) return std::unexpected(name.error());
  app_indicator_set_icon_full(indicator_, name->c_str(), app_indicator_get_title(indicator_));
  ::unlink((icon_dir_ + "/" + icon_name_ + ".png").c_str());
  icon_name_ = *name;
  return {};
}

recorder::MenuResult AyatanaTray::set_visible(bool visible) {
  visible_ = visible;
  app_indicator_set_status(indicator_,
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

}  // namespace quarn::platform
