// Desktop applications found by name among the installed desktop entries, in place of opening
// an application bundle by name: the entries of the XDG data directories ($XDG_DATA_HOME, else
// ~/.local/share, then $XDG_DATA_DIRS, else /usr/local/share:/usr/share), in that order, each
// directory's "applications" folder, the first visible entry whose Name is the name asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/commands/harness_status.h"

namespace quarn::platform {

// The desktop entry file of the application named `name`, none when none is installed.
std::optional<std::string> desktop_entry_named(std::string_view name);

// The entry's command: its Exec line split as the shell would, field codes dropped, "%%" made
// "%", the program found through PATH; none when it cannot be read or the program is missing.
std::optional<std::vector<std::string>> desktop_entry_command(const std::string& file);

class DesktopApplicationLauncher final : public harness::ApplicationLauncher {
 public:
  // Starts the entry's command in a process group of its own, with the desktop's environment
  // and standard streams, without waiting for it; a thread reaps it when it ends.
  bool open(std::string_view application_name) override;
};

}  // namespace quarn::platform
