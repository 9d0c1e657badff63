// The guard of the web page's commands: a command runs only when it comes from the main window
// while that window's page is on the service origin. The privileged commands add the service's
// authorisation of this device, asked with the page's own session cookies
// (supervisor/supervisor_web_authorization.h).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/secret.h"

namespace quarn::trust {

inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::string_view kWindowDenied = "Desktop command denied for this window";
inline constexpr std::string_view kOriginUnavailable = "Desktop command origin unavailable";
inline constexpr std::string_view kOriginDenied = "Desktop command denied for this origin";
inline constexpr std::string_view kWebAuthenticationUnavailable =
    "Quarn Web authentication is unavailable";

// One cookie of the web view: only its name and value count. Session cookies are as sensitive
// as bearer tokens, so the value lives in wiped memory.
struct WebCookie {
  std::string name;
  SecretBytes value;
};

// The window and web view a command came through. Every read may fail (the view is gone, the
// interface is shutting down). Implementations may be called from any thread.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;

  // The label the window was created with ("main", "recorder", "desktop-pairing", ...).
  virtual std::string label() const = 0;
  // The web view's current URL (after redirects); none when it cannot be read.
  virtual std::optional<std::string> current_url() const = 0;
  // Every cookie the web view holds for `url`, HttpOnly ones included, in the view's order;
  // none when they cannot be read.
  virtual std::optional<std::vector<WebCookie>> cookies_for(const std::string& url) const = 0;
};

// The window is "main" and its page is on the channel's service origin; otherwise the guard's
// message.
std::expected<void, std::string_view> validate_window(const CallingWindow& window, Channel channel);

// The value of a Cookie header: "name=value" for each cookie, joined with "; ", in order.
SecretBytes cookie_header_value(const std::vector<WebCookie>& cookies);

}  // namespace quarn::trust
