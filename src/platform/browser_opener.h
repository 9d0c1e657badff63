// Opening a web page in the user's default browser.
#pragma once

#include <string>
#include <string_view>

namespace quarn::platform {

inline constexpr std::string_view kDefaultBrowserLauncher = "/usr/bin/xdg-open";

// Starts `launcher` with `url` as its only argument (no shell, standard streams on /dev/null,
// its own process group) and does not wait for it; the child is reaped in the background.
// False when the URL is not an http or https URL or the process could not be started.
bool open_url_in_browser(std::string_view url,
                         const std::string& launcher = std::string(kDefaultBrowserLauncher));

// The pairing window's fallback: the approval page in the default browser. The pairing id is
// not needed to open the page; the caller validated both before.
bool open_pairing_approval_in_browser(std::string_view url, std::string_view pairing_id);

}  // namespace quarn::platform
