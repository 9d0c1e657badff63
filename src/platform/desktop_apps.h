// Desktop applications found by name among the installed desktop entries, in place of opening
// an application bundle by name: the entries of the XDG data directories ($XDG_DATA_HOME, else
// ~/.local/share, then $XDG_DATA_DIRS, else /usr/local/share:/usr/share), in that order, each
// directory's "applications" folder, the first visible entry whose Name is the name asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness/harness_status.h"

namespace quarn::platform {

// The desktop entry file of the application named `name`, none when none is installed.
std::optional<std::string> desktop_entry_named(std::string_view name);

class DesktopApplicationLauncher final : public harness::ApplicationLauncher {
 public:
  // Launches through GIO, which starts the entry's command and reaps it itself.
  bool open(std::string_view application_name) override;
};

}  // namespace quarn::platform
