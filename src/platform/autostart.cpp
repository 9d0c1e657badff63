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

XdgAutostart::XdgAutostart(std::string config_home, std::string identifier, std::string name,
                           std::string executable)
    : config_home_(std::move(config_home)),
      identifier_(std::move(identifier)),
      name_(std::move(name)),
      executable_(std::move(executable)) {}

std::string XdgAutostart::entry_path() const {
  return config_home_ + "/autostart/" + identifier_ + ".desktop";
}

std::expected<void, std::string> XdgAutostart::enable() const {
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
  return {};
}

}  // namespace quarn::platform
