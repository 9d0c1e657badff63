#include "platform/desktop_apps.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace quarn::platform {
namespace {

std::vector<std::string> data_directories() {
  std::vector<std::string> out;
  const char* home_data = std::getenv("XDG_DATA_HOME");
  if (home_data != nullptr && home_data[0] == '/') {
    out.emplace_back(home_data);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    out.push_back(std::string(home) + "/.local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list =
      dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') out.push_back(dir);
    start = end + 1;
  }
  return out;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfo = std::unique_ptr<GDesktopAppInfo, Unref>;

}  // namespace

std::optional<std::string> desktop_entry_named(std::string_view name) {
  for (const std::string& dir : data_directories()) {
    std::error_code error;
    std::filesystem::directory_iterator entries(dir + "/applications", error);
    if (error) continue;
    std::vector<std::string> files;
    for (const auto& entry : entries) {
      if (entry.path().extension() == ".desktop") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      AppInfo info(g_desktop_app_info_new_from_filename(file.c_str()));
      if (!info || g_desktop_app_info_get_is_hidden(info.get()) ||
          !g_app_info_should_show(G_APP_INFO(info.get()))) {
        continue;
      }
      const char* shown = g_app_info_get_name(G_APP_INFO(info.get()));
      if (shown != nullptr && name == shown) return file;
    }
  }
  return std::nullopt;
}

bool DesktopApplicationLauncher::open(std::string_view application_name) {
  const std::optional<std::string> file = desktop_entry_named(application_name);
  if (!file) return true;  // nothing installed under that name: not an error
  AppInfo info(g_desktop_app_info_new_from_filename(file->c_str()));
  if (!info) return false;
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return launched != FALSE;
}

}  // namespace quarn::platform
