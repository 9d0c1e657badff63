#include "recorder/recorder_prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/fd.h"
#include "common/ids.h"
#include "common/json/json.h"
#include "common/unicode.h"

namespace quarn::recorder_prefs {

namespace {

bool keepable_text(const std::string& text) {
  return text.size() <= kMaxPrefText && !unicode::is_blank(text);
}

std::string errno_text(int error) { return std::strerror(error); }

constexpr std::string_view kTemporaryPrefix = ".recorder-preferences-";
constexpr std::string_view kTemporarySuffix = ".tmp";

}  // namespace

RecorderPrefs RecorderPrefs::sanitized() && {
  std::erase_if(muted_apps, [](const std::string& app) { return !keepable_text(app); });
  std::sort(muted_apps.begin(), muted_apps.end());
  muted_apps.erase(std::unique(muted_apps.begin(), muted_apps.end()), muted_apps.end());
  if (muted_apps.size() > kMaxMutedApps) muted_apps.resize(kMaxMutedApps);
  if (widget_position &&
      (!std::isfinite(widget_position->x) || !std::isfinite(widget_position->y))) {
    widget_position.reset();
  }
  if (microphone && !keepable_text(*microphone)) microphone.reset();
  return std::move(*this);
}

std::expected<std::string, std::string> encode_prefs(const RecorderPrefs& prefs) {
  json::Value doc = json::Value::object();
  doc["meetingPrompts"] = prefs.meeting_prompts;
  doc["shortcut"] = prefs.shortcut;
  doc["mutedApps"] = prefs.muted_apps;
  if (prefs.widget_position) {
    json::Value position = json::Value::object();
    position["x"] = prefs.widget_position->x;
    position["y"] = prefs.widget_position->y;
    doc["widgetPosition"] = std::move(position);
  } else {
    doc["widgetPosition"] = nullptr;
  }
  doc["widgetCollapsed"] = prefs.widget_collapsed;
  doc["microphone"] = prefs.microphone ? json::Value(*prefs.microphone) : json::Value(nullptr);
  try {
    return doc.dump(2);  // throws on text that is not UTF-8
  } catch (const std::exception&) {
    return std::unexpected(std::string("preferences could not be encoded"));
  }
}

std::optional<RecorderPrefs> decode_prefs(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  RecorderPrefs prefs;
  auto boolean = [&](const char* key, bool& out) {
    auto it = doc->find(key);
    if (it == doc->end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!boolean("meetingPrompts", prefs.meeting_prompts) || !boolean("shortcut", prefs.shortcut) ||
      !boolean("widgetCollapsed", prefs.widget_collapsed)) {
    return std::nullopt;
  }
  if (auto it = doc->find("mutedApps"); it != doc->end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& app : *it) {
      if (!app.is_string()) return std::nullopt;
      prefs.muted_apps.push_back(app.get<std::string>());
    }
  }
  if (auto it = doc->find("widgetPosition"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto x = it->find("x");
    auto y = it->find("y");
    if (x == it->end() || y == it->end() || !x->is_number() || !y->is_number()) return std::nullopt;
    prefs.widget_position = WidgetPosition{x->get<double>(), y->get<double>()};
  }
  if (auto it = doc->find("microphone"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    prefs.microphone = it->get<std::string>();
  }
  return std::move(prefs).sanitized();
}

std::expected<void, std::string> save_prefs_file(const std::string& path,
                                                 const RecorderPrefs& prefs) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path();
  if (dir.empty()) return std::unexpected(std::string("preferences path has no directory"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto text = encode_prefs(RecorderPrefs(prefs).sanitized());
  if (!text) return std::unexpected(text.error());

  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errno_text(errno));
  // Saves run one at a time, so a temporary file already there was left by a save that a crash
  // cut off: it would never be renamed, and one more would stay after every such crash.
  remove_leftovers_at(folder.get(), [](std::string_view entry) {
    return entry.starts_with(kTemporaryPrefix) && entry.ends_with(kTemporarySuffix);
  });
  const std::string temp =
      std::string(kTemporaryPrefix) + uuid_v4() + std::string(kTemporarySuffix);
  const std::string name = target.filename().string();
  UniqueFd file(::openat(folder.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(errno_text(errno));
  int error = 0;
  errno = 0;
  if (!write_all(file.get(), *text) || !fsync_retrying(file.get())) {
    error = errno != 0 ? errno : EIO;
  } else if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    error = errno;
  }
  file.reset();
  if (error != 0) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return std::unexpected(errno_text(error));
  }
  // Without this the rename may not survive a power loss, and the change with it.
  if (!fsync_retrying(folder.get())) return std::unexpected(errno_text(errno));
  return {};
}

std::shared_ptr<SharedPrefs> SharedPrefs::load(const std::string& path) {
  RecorderPrefs prefs;
  if (auto text = read_small_file(path, kPrefsFileLimit, /*follow_links=*/false)) {
    if (auto decoded = decode_prefs(*text)) prefs = std::move(*decoded);
  }
  return std::make_shared<SharedPrefs>(
      std::move(prefs), [path](const RecorderPrefs& p) { return save_prefs_file(path, p); });
}

SharedPrefs::SharedPrefs(RecorderPrefs prefs, Save save, PrefsReport report)
    : save_(std::move(save)), report_(std::move(report)), prefs_(std::move(prefs)) {
  if (!report_) {
    report_ = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
}

RecorderPrefs SharedPrefs::get() const {
  std::lock_guard lock(mutex_);
  return prefs_;
}

RecorderPrefs SharedPrefs::update(const std::function<void(RecorderPrefs&)>& change) {
  std::lock_guard write(write_mutex_);
  RecorderPrefs copy;
  {
    std::lock_guard lock(mutex_);
    change(prefs_);
    copy = prefs_;
  }
  if (auto saved = save_(copy); !saved) {
    report_("Quarn recorder preferences could not be saved: " + saved.error() + "\n");
  }
  return copy;
}

}  // namespace quarn::recorder_prefs
