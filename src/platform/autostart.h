// Launch at login as an XDG autostart entry: `<config home>/autostart/<identifier>.desktop`,
// starting the executable by its absolute path with no arguments.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarn::platform {

// The Exec value for `path`: always quoted, with the Desktop Entry quoting and string escapes
// and "%" doubled. None for a path that is not absolute or holds a control character (no
// Exec value can carry it).
std::expected<std::string, std::string> desktop_exec_value(std::string_view path);

// The entry's whole text.
std::expected<std::string, std::string> autostart_entry(std::string_view name,
                                                        std::string_view executable);

// Whether an entry's text turns it off the way desktops do: "Hidden=true", or GNOME's
// "X-GNOME-Autostart-enabled=false", in its [Desktop Entry] group.
bool autostart_entry_disabled(std::string_view text);

enum class AutostartResult {
  Enabled,
  DisabledByUser,  // the user's entry turns launch at login off; it was left as it is
  NotInstalled,    // this copy is not an installed one: no entry is written for it
};

class XdgAutostart {
 public:
  // `config_home`: $XDG_CONFIG_HOME, else ~/.config.
  XdgAutostart(std::string config_home, std::string identifier, std::string name,
               std::string executable);

  std::string entry_path() const;
  // Writes the entry (temporary file, fsync, rename, directory fsync), unless the entry there
  // is one the user turned off. Creates the autostart directory (0700) when missing; removes
  // the temporary files of earlier writes that a crash cut off.
  std::expected<AutostartResult, std::string> enable() const;
  // Removes the entry when it is exactly the one `enable` writes for this executable (one the
  // user edited, or written for another copy, stays); true when it removed one.
  bool withdraw() const;

 private:
  std::string config_home_, identifier_, name_, executable_;
};

}  // namespace quarn::platform
