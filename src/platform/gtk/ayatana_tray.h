// The tray on Linux: a GTK menu exported by libayatana-appindicator3 as a StatusNotifierItem
// (the desktop's tray host shows the icon and reads the menu over D-Bus; without a host the
// library falls back to an XEmbed icon). The title is the indicator's label; the indicator's
// title stands in for the tooltip, which the protocol lacks; the icon is a PNG written to a
// private directory under a new name each time, so that hosts never show a cached picture.
// Everything here runs on the interface thread.
//
// The library finds the session bus and the desktop's watcher each on a connection request of
// its own and registers the item once both have answered; when the watcher's answer comes
// first (a loaded machine reorders them) it asks the watcher on no connection at all and the
// item never registers. So the bus is connected before the indicator is made, its connected
// state is followed, and an indicator that stays unconnected while a watcher is present is made
// again; without any watcher the library shows its own fallback icon, and that is said once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/rgba_image.h"
#include "recorder/native_menu.h"
#include "recorder/recording_tray.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkMenu GtkMenu;
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;

namespace quarn::platform {

// A GTK menu whose entries report their id to one handler when the user chooses them; setting
// a check mark from the program reports nothing.
class GtkNativeMenu final : public recorder::Menu {
 public:
  using Handler = std::function<void(const std::string& id)>;

  // A top-level menu; its entries and those of its submenus report to `handler`.
  explicit GtkNativeMenu(Handler handler);
  ~GtkNativeMenu() override;
  GtkNativeMenu(const GtkNativeMenu&) = delete;
  GtkNativeMenu& operator=(const GtkNativeMenu&) = delete;

  GtkMenu* widget() const;

  std::expected<std::shared_ptr<recorder::MenuItem>, std::string> append_item(
      std::string_view id, std::string_view text, bool enabled) override;
  std::expected<std::shared_ptr<recorder::MenuItem>, std::string> append_check_item(
      std::string_view id, std::string_view text, bool enabled, bool checked) override;
  recorder::MenuResult append_separator() override;
  std::expected<recorder::Submenu, std::string> append_submenu(std::string_view id,
                                                               std::string_view text,
                                                               bool enabled) override;
  std::size_t size() const override;
  recorder::MenuResult remove_first() override;

 private:
  GtkNativeMenu(GtkWidget* menu, std::shared_ptr<const Handler> handler);
  std::expected<std::shared_ptr<recorder::MenuItem>, std::string> append(GtkWidget* item,
                                                                         std::string_view id,
                                                                         bool enabled);

  GtkWidget* menu_;  // one reference of ours
  std::shared_ptr<const Handler> handler_;
};

class AyatanaTray final : public recording_tray::TrayBackend {
 public:
  // The indicator `id`, shown at once with `icon`, `tooltip` and `menu` (on either click).
  static std::expected<std::shared_ptr<AyatanaTray>, std::string> create(
      std::string_view id, const RgbaImage& icon, std::string_view tooltip,
      std::shared_ptr<GtkNativeMenu> menu);
  ~AyatanaTray() override;
  AyatanaTray(const AyatanaTray&) = delete;
  AyatanaTray& operator=(const AyatanaTray&) = delete;

  AppIndicator* indicator() const { return indicator_; }
  // The directory of the icon files and the name (without ".png") of the one shown.
  const std::string& icon_directory() const { return icon_dir_; }
  const std::string& icon_name() const { return icon_name_; }
  // Whether a watcher has taken the item, and how often the indicator was made again for one
  // that did not.
  bool connected() const { return connected_; }
  unsigned remade() const { return remade_; }

  // How long an indicator may stay unconnected while a watcher is present before it is made
  // again; each further attempt waits twice as long, up to kMaxRegistrationWait.
  static constexpr unsigned kRegistrationWaitMs = 3000;
  static constexpr unsigned kMaxRegistrationWaitMs = 48000;

  recorder::MenuResult set_title(const std::optional<std::string>& title) override;
  recorder::MenuResult set_tooltip(std::string_view tooltip) override;
  recorder::MenuResult set_icon(const RgbaImage& icon) override;
  recorder::MenuResult set_visible(bool visible) override;

 private:
  AyatanaTray() = default;
  // Writes `icon` as the next file; its name without ".png".
  std::expected<std::string, std::string> write_icon(const RgbaImage& icon);
  // Makes the indicator with everything set on it so far; the one before it is let go first.
  bool make_indicator();
  void drop_indicator();
  // Follows the watcher's name on the bus and the indicator's connection.
  void watcher_changed(bool present);
  void connection_changed(bool connected);
  // (Re)arms the check that makes an unconnected indicator again.
  void arm_registration_check();
  void check_registration();

  std::string id_;
  std::string tooltip_;
  std::optional<std::string> title_;
  bool visible_ = true;
  GDBusConnection* bus_ = nullptr;  // one reference of ours, held while the indicator lives
  unsigned watch_ = 0;
  unsigned check_ = 0;  // the pending registration check's source
  unsigned wait_ms_ = kRegistrationWaitMs;
  bool watcher_present_ = false;
  bool connected_ = false;
  bool reported_no_watcher_ = false;
  unsigned remade_ = 0;
  AppIndicator* indicator_ = nullptr;
  std::shared_ptr<GtkNativeMenu> menu_;
  std::string icon_dir_;
  std::string icon_name_;
  unsigned icon_serial_ = 0;
};

}  // namespace quarn::platform
