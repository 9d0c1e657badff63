// One strict recogniser of web origins and navigation URLs. The origin is the authority
// boundary of browser attempts, so only text that every browser reads the same way is accepted,
// and everything else is refused rather than normalised: a text accepted here is its own origin
// serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::browser_attempts {

// An origin written exactly as browsers serialise it: "http" or "https", "://", a host, and a
// port only when it is not the scheme's default. The host is a name of lowercase ASCII letters,
// digits, dots and hyphens (labels not empty, not ending in a number), a dotted-decimal IPv4
// address of four parts without leading zeros, or a bracketed IPv6 address in its canonical
// form. No user information, path, backslash, white space, control character or percent sign.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written; brackets kept for IPv6
  std::optional<std::uint16_t> port;
};
std::optional<Origin> parse_origin(std::string_view text);
bool is_canonical_origin(std::string_view text);

// Why a navigation URL was refused.
enum class UrlRefusal {
  NotUrl,       // not a URL this recogniser reads
  WrongOrigin,  // another scheme, credentials, or an origin other than the page's
};

// Checks that `url` is an http or https URL whose origin is exactly `page_origin` (itself
// canonical). The origin part of the URL must be written canonically too; the rest (path,
// query, fragment) may hold any printable character but white space, controls and backslash.
std::optional<UrlRefusal> check_navigation_url(std::string_view url, std::string_view page_origin);

}  // namespace quarn::browser_attempts
