// URLs compared with the service origin: the origin check of the window guard and the pairing
// page, and the recordings page derived from the current page. URLs are parsed with libcurl's
// URL API; only absolute http and https URLs written in printable ASCII are read (a web view's
// serialised URL always is), anything else counts as another origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"

namespace quarn::trust {

struct UrlParts {
  std::string scheme;         // lowercase
  std::string host;           // lowercase
  std::string port;           // the explicit port, else the scheme's default
  bool default_port = false;  // `port` is the scheme's default
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string path;
  std::optional<std::string> query;
};

// None for anything but an absolute http or https URL of printable ASCII without a backslash
// (which some parsers read as a slash and others as data).
std::optional<UrlParts> parse_url(std::string_view text);

// Scheme, host and port equal (an explicit default port equals none).
bool same_origin(const UrlParts& a, const UrlParts& b);
// A non-empty user name or password.
bool has_user_info(const UrlParts& url);

namespace origin {

// The URL is on the channel's service origin and carries no user information; path, query and
// fragment do not count.
bool is_allowed_origin_for(std::string_view url, Channel channel);

// The recordings page on the service origin: the URL with its path set to
// "/meeting-recordings" and no query or fragment. None when the URL is not on the origin or is
// already the recordings page (its path, trailing "/"s removed, is "/meeting-recordings").
std::optional<std::string> recordings_page_from(std::string_view url,
                                                Channel channel = build_channel());

}  // namespace origin
}  // namespace quarn::trust
