#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "common/ids.h"

namespace quarn::platform {

namespace {
// An autostart entry is a few lines; a larger file is not read as one.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
}  // namespace

std::expected<std::string, std::string> desktop_exec_value(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return std::unexpected(std::string("executable path is not absolute"));
  // Inside double quotes: `"`, "`", "$" and "\" take a backslash. The string escapes of the
  // file format then apply on top, so every backslash is doubled again; "%" is a field code.
  std::string out = "\"";
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return std::unexpected(std::string("executable path holds a control character"));
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::expected<std::string, std::string> autostart_entry(std::string_view name,
                                                        std::string_view executable) {
  auto exec = desktop_exec_value(executable);
  if (!exec) return std::unexpected(exec.error());
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += name;
  text += "\nExec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

bool autostart_entry_disabled(std::string_view text) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
      v.remove_suffix(1);
    }
    return v;
  };
  bool in_entry = false;
  bool disabled = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_entry || line.starts_with('#') || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") disabled = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") disabled = true;
  }
  return disabled;
}

XdgAutostart::XdgAutostart(std::string config_home, std::string identifier, std::string name,
                           std::string executable)
    : config_home_(std::move(config_home)),
      identifier_(std::move(identifier)),
      name_(std::move(name)),
      executable_(std::move(executable)) {}

std::string XdgAutostart::entry_path() const {
  return config_home_ + "/autostart/" + identifier_ + ".desktop";
}

bool XdgAutostart::withdraw() const {
  auto existing = read_small_file(entry_path(), kMaxEntryBytes, true);
  auto own = autostart_entry(name_, executable_);
  if (!existing || !own || *existing != *own) return false;
  return ::unlink(entry_path().c_str()) == 0;
}

std::expected<AutostartResult, std::string> XdgAutostart::enable() const {
  // Desktops turn an entry off by editing it; writing it anew would turn it back on.
  if (auto existing = read_small_file(entry_path(), kMaxEntryBytes, true);
      existing && autostart_entry_disabled(*existing)) {
    return AutostartResult::DisabledByUser;
  }
  auto text = autostart_entry(name_, executable_);
  if (!text) return std::unexpected(text.error());
  auto error = [](const char* what) {
    return std::unexpected(std::string(what) + ": " + std::strerror(errno));
  };
  ::mkdir(config_home_.c_str(), 0700);  // an existing one is fine; the next open tells
  const std::string dir_path = config_home_ + "/autostart";
  if (::mkdir(dir_path.c_str(), 0700) != 0 && errno != EEXIST) return error("autostart directory");
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return error("autostart directory");
  const std::string final_name = identifier_ + ".desktop";
  // The entry has one writer, this application's single instance: a temporary file already
  // there was left by a write that a crash cut off, and would stay for good.
  remove_leftovers_at(dir.get(), [&](std::string_view entry) {
    return entry.starts_with("." + final_name + ".") && entry.ends_with(".tmp");
  });
  std::uint8_t nonce[6];
  random_bytes(nonce);
  const std::string temp_name = "." + final_name + "." + hex_lower(nonce) + ".tmp";
  UniqueFd file(::openat(dir.get(), temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) return error("autostart entry");
  if (!write_all(file.get(), *text) || !fsync_retrying(file.get()) || !file.close()) {
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return error("autostart entry");
  }
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), final_name.c_str()) != 0) {
    auto failed = error("autostart entry");
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return failed;
  }
  fsync_retrying(dir.get());
  return AutostartResult::Enabled;
}

}  // namespace quarn::platform
