// The tray layer on a real GTK menu exported by libayatana-appindicator3, read and clicked
// through a tray host of the test's own on the private session bus, as desktop hosts do; and
// the recorder shortcut on keybinder against a chord another X client holds.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "display_test_main.h"
#include "platform/gtk/ayatana_tray.h"
#include "platform/gtk/keybinder_shortcuts.h"
#include "recorder/recorder_locale.h"
#include "recorder/recorder_settings_menu.h"
#include "recorder/recording_tray.h"
#include "recorder_language.h"
#include "display/status_notifier_host.h"
#include "display/x11_test_display.h"

namespace quarn::platform::testing {
namespace {

using namespace std::chrono_literals;
using quarn::testing::StatusNotifierHost;
using recorder_prefs::RecorderPrefs;
using recorder_prefs::SharedPrefs;
using recorder_widget::RecorderContext;
using recorder_widget::RecorderWidget;

std::shared_ptr<RecorderWidget> widget_with(RecorderPrefs prefs) {
  auto shared = std::make_shared<SharedPrefs>(
      std::move(prefs), [](const RecorderPrefs&) { return std::expected<void, std::string>(); });
  return std::make_shared<RecorderWidget>(shared, nullptr);
}

RgbaImage read_png(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  RgbaImage image{std::uint32_t(gdk_pixbuf_get_width(pixbuf)),
                  std::uint32_t(gdk_pixbuf_get_height(pixbuf)),
                  {}};
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    image.rgba.insert(image.rgba.end(), pixels + std::size_t(y) * stride,
                      pixels + std::size_t(y) * stride + image.width * 4);
  }
  g_object_unref(pixbuf);
  return image;
}

GtkWidget* nth_child(GtkWidget* container, guint n) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  auto* child = GTK_WIDGET(g_list_nth_data(children, n));
  g_list_free(children);
  return child;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TrayOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    REQUIRE_ENGLISH();
    menu = std::make_shared<GtkNativeMenu>([this](const std::string& id) { chosen.push_back(id); });
  }

  std::vector<std::string> chosen;
  std::shared_ptr<GtkNativeMenu> menu;
};

TEST_F(TrayOnDisplay, HostsReadTheMenuAndChooseItsEntries) {
  StatusNotifierHost host;
  if (!host.error().empty()) GTEST_SKIP() << "no tray host on the session bus: " << host.error();

  ASSERT_TRUE(menu->append_item("status", "Quarn Bridge", false));
  auto stop = menu->append_item(recording_tray::kStopItemId, "Stop Recording", false);
  ASSERT_TRUE(stop);
  auto widget = widget_with({.muted_apps = {"zoom"}});
  RecorderContext context{widget, nullptr, std::make_shared<recorder::RecorderSettingsMenuSlot>(),
                          nullptr};
  auto settings = recorder::build_recorder_settings_menu(*menu);
  ASSERT_TRUE(settings) << settings.error();
  context.settings_menu->set(*settings);
  recorder::refresh_recorder_settings_menu(context);

  const RgbaImage icon = recording_tray::fallback_ordinary_icon();
  auto tray = AyatanaTray::create("quarn-tray-test", icon, "Quarn Desktop", menu);
  ASSERT_TRUE(tray) << tray.error();
  auto item = host.wait_for_item();
  ASSERT_TRUE(item) << "the indicator never registered with the watcher";
  EXPECT_EQ(host.property(*item, "Id").value_or(""), "quarn-tray-test");
  EXPECT_EQ(host.property(*item, "Title").value_or(""), "Quarn Desktop");
  EXPECT_EQ(host.property(*item, "Status").value_or(""), "Active");

  auto layout = host.layout(*item);
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->children.size(), 3u);
  EXPECT_EQ(layout->children[0].label, "Quarn Bridge");
  EXPECT_FALSE(layout->children[0].enabled);
  EXPECT_EQ(layout->children[1].label, "Stop Recording");
  const auto& submenu = layout->children[2];
  EXPECT_EQ(submenu.label, "Meeting Recording Settings");
  EXPECT_TRUE(submenu.submenu);
  ASSERT_EQ(submenu.children.size(), 4u);
  EXPECT_EQ(submenu.children[0].label, "Remind Me When a Meeting Is Detected");
  EXPECT_EQ(submenu.children[0].toggle_type, "checkmark");
  EXPECT_EQ(submenu.children[0].toggle_state, 1);
  EXPECT_EQ(submenu.children[1].label, "Shortcut Ctrl+Alt+Super+R");
  EXPECT_EQ(submenu.children[1].toggle_state, 1);
  EXPECT_EQ(submenu.children[2].type, "separator");
  EXPECT_EQ(submenu.children[3].label, "Not Reminding For");
  ASSERT_EQ(submenu.children[3].children.size(), 1u);
  EXPECT_EQ(submenu.children[3].children[0].label, "Remind for Zoom Again");
  EXPECT_TRUE(submenu.children[3].children[0].enabled);

  // Enabled later, Stop reaches the handler with its id; so does the detect check item.
  ASSERT_TRUE((*stop)->set_enabled(true));
  ASSERT_TRUE(host.click(*item, layout->children[1].id));
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }));
  ASSERT_TRUE(host.click(*item, submenu.children[0].id));
  ASSERT_TRUE(pump_until([&] { return chosen.size() >= 2; }));
  pump_for(100ms);
  EXPECT_EQ(chosen, (std::vector<std::string>{"recording_stop", "recording_detect"}));

  // A refresh that changes every check mark and the muted list chooses nothing.
  widget->prefs().update([](RecorderPrefs& p) {
    p.meeting_prompts = false;
    p.shortcut = false;
    p.muted_apps.clear();
  });
  recorder::refresh_recorder_settings_menu(context);
  pump_for(200ms);
  EXPECT_EQ(chosen.size(), 2u);
  layout = host.layout(*item);
  ASSERT_TRUE(layout) << layout.error();
  const auto& refreshed = layout->children[2].children;
  EXPECT_EQ(refreshed[0].toggle_state, 0);
  EXPECT_EQ(refreshed[1].toggle_state, 0);
  ASSERT_EQ(refreshed[3].children.size(), 1u);
  EXPECT_EQ(refreshed[3].children[0].label, "No Apps");
  EXPECT_FALSE(refreshed[3].children[0].enabled);

  // Title, tooltip, visibility and the icon as hosts read them.
  ASSERT_TRUE((*tray)->set_title("01:05"));
  ASSERT_TRUE((*tray)->set_tooltip("Recording \u00b7 01:05"));
  EXPECT_EQ(host.property(*item, "XAyatanaLabel").value_or(""), "01:05");
  EXPECT_EQ(host.property(*item, "Title").value_or(""), "Recording \u00b7 01:05");
  ASSERT_TRUE((*tray)->set_visible(false));
  EXPECT_EQ(host.property(*item, "Status").value_or(""), "Passive");
  const std::string first_icon = (*tray)->icon_name();
  const RgbaImage dotted = recording_tray::icon_for_mode(icon, recording_tray::IconMode::Recording);
  ASSERT_TRUE((*tray)->set_icon(dotted));
  EXPECT_NE((*tray)->icon_name(), first_icon);
  const std::string dir = host.property(*item, "IconThemePath").value_or("");
  EXPECT_EQ(dir, (*tray)->icon_directory());
  // Already on the default icon theme's search path, where the fallback icon looks it up.
  gchar** search = nullptr;
  gint searched = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &search, &searched);
  std::vector<std::string> search_path(search, search + searched);
  g_strfreev(search);
  EXPECT_NE(std::find(search_path.begin(), search_path.end(), dir), search_path.end());
  EXPECT_EQ(mode_of(dir), 0700u);
  const std::string file = dir + "/" + host.property(*item, "IconName").value_or("") + ".png";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_png(file), dotted);
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + first_icon + ".png"));
  tray->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The host refuses the first registration; the tray, left unconnected while a watcher is
// there, makes its indicator again, which registers with the whole menu still working.
TEST_F(TrayOnDisplay, AnIndicatorTheHostDidNotTakeRegistersAgain) {
  StatusNotifierHost host;
  if (!host.error().empty()) GTEST_SKIP() << "no tray host on the session bus: " << host.error();
  host.refuse_registrations(1);
  ASSERT_TRUE(menu->append_item("open", "Open Quarn", true));
  auto tray = AyatanaTray::create("quarn-tray-again", recording_tray::fallback_ordinary_icon(),
                                  "Quarn Desktop", menu);
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE((*tray)->set_title("00:07"));
  auto item = host.wait_for_item();
  ASSERT_TRUE(item) << "the indicator never registered again";
  EXPECT_EQ((*tray)->remade(), 1u);
  ASSERT_TRUE(pump_until([&] { return (*tray)->connected(); }));
  EXPECT_EQ(host.property(*item, "XAyatanaLabel").value_or(""), "00:07");
  auto layout = host.layout(*item);
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->children.size(), 1u);
  EXPECT_EQ(layout->children[0].label, "Open Quarn");
  ASSERT_TRUE(host.click(*item, layout->children[0].id));
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"open"});
  // Connected, it stays the one indicator.
  pump_for(std::chrono::milliseconds(AyatanaTray::kRegistrationWaitMs + 500));
  EXPECT_EQ((*tray)->remade(), 1u);
  EXPECT_EQ(host.items().size(), 1u);
}

TEST_F(TrayOnDisplay, ARecorderShortcutHeldByAnotherClient) {
  quarn::testing::X11TestDisplay x;
  ASSERT_TRUE(x.ok());
  int presses = 0;
  auto registry = std::make_shared<KeybinderShortcuts>([&](const recorder::ShortcutEvent& event) {
    if (event.accelerator == recorder::kRecorderShortcut && event.pressed) ++presses;
  });
  auto widget = widget_with({});
  RecorderContext context{widget, nullptr, std::make_shared<recorder::RecorderSettingsMenuSlot>(),
                          registry};
  auto settings = recorder::build_recorder_settings_menu(*menu);
  ASSERT_TRUE(settings);
  context.settings_menu->set(*settings);
  GtkWidget* settings_entry = nth_child(GTK_WIDGET(menu->widget()), 0);
  GtkWidget* shortcut_item = nth_child(gtk_menu_item_get_submenu(GTK_MENU_ITEM(settings_entry)), 1);
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(shortcut_item));
  auto label = [&] { return std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(shortcut_item))); };
  auto checked = [&] {
    return bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(shortcut_item)));
  };

  ASSERT_TRUE(x.grab_chord("r"));
  widget->shortcut_registered = recorder::apply_recorder_shortcut(context, true);
  EXPECT_FALSE(widget->shortcut_registered);
  recorder::refresh_recorder_settings_menu(context);
  EXPECT_EQ(label(), "Shortcut Ctrl+Alt+Super+R (Used by Another App)");
  EXPECT_TRUE(checked());

  recorder::toggle_recorder_shortcut(context);  // off: always reached
  recorder::refresh_recorder_settings_menu(context);
  EXPECT_EQ(label(), "Shortcut Ctrl+Alt+Super+R");
  EXPECT_FALSE(checked());
  EXPECT_TRUE(chosen.empty()) << "the refreshes chose nothing";

  // Once the other client lets go, toggling on registers it and a chord acts once.
  x.ungrab_chord("r");
  recorder::toggle_recorder_shortcut(context);
  EXPECT_TRUE(widget->shortcut_registered);
  EXPECT_TRUE(registry->is_registered(recorder::kRecorderShortcut));
  for (const char* key : {"Control_L", "Alt_L", "Super_L", "r"}) {
    x.key_event(key, true);
    pump_for(40ms);
  }
  for (const char* key : {"r", "Super_L", "Alt_L", "Control_L"}) {
    x.key_event(key, false);
    pump_for(40ms);
  }
  EXPECT_TRUE(pump_until([&] { return presses == 1; }));
  pump_for(100ms);
  EXPECT_EQ(presses, 1);
  recorder::toggle_recorder_shortcut(context);
  EXPECT_FALSE(registry->is_registered(recorder::kRecorderShortcut));
}

}  // namespace
}  // namespace quarn::platform::testing
