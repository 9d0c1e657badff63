#include "attempts/browser/browser_origin.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

#include "common/unicode.h"

namespace quarn::browser_attempts {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// Decimal without sign or leading zero, at most `max`.
std::optional<unsigned> plain_decimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5 || !all_of(text, is_digit)) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > max) return std::nullopt;
  return value;
}

// Browsers read a host whose last label is a number (decimal, octal or "0x" hexadecimal) as an
// IPv4 address in any of its short forms ("127.1", "0x7f.1").
bool ends_in_number(std::string_view host) {
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && all_of(last, is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         all_of(last.substr(2), is_hex_digit);
}

bool is_dotted_decimal_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (part.size() > 3 || !plain_decimal(part, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_domain_char(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; }

bool is_domain(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || !all_of(label, is_domain_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The address between the brackets, as browsers serialise it: lowercase hexadecimal pieces
// without leading zeros, the first longest run of two or more zero pieces written "::".
bool is_canonical_ipv6(std::string_view inner) {
  if (inner.empty() || inner.size() > 45) return false;
  for (char c : inner) {
    if (!(is_digit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
  }
  std::array<unsigned char, 16> bytes{};
  const std::string text(inner);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", pieces[i]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out == inner;
}

bool is_canonical_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return is_canonical_ipv6(host.substr(1, host.size() - 2));
  }
  if (!is_domain(host)) return false;
  return !ends_in_number(host) || is_dotted_decimal_ipv4(host);
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
  Origin origin;
  std::string_view rest;
  if (text.starts_with("http://")) {
    origin.scheme = "http";
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    origin.scheme = "https";
    rest = text.substr(8);
  } else {
    return std::nullopt;
  }
  std::size_t host_end;
  if (rest.starts_with('[')) {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = rest.find(':');
    if (host_end == std::string_view::npos) host_end = rest.size();
  }
  std::string_view host = rest.substr(0, host_end);
  if (!is_canonical_host(host)) return std::nullopt;
  origin.host = std::string(host);
  std::string_view after = rest.substr(host_end);
  if (!after.empty()) {
    if (after[0] != ':') return std::nullopt;
    auto port = plain_decimal(after.substr(1), 65535);
    const unsigned default_port = origin.scheme == "http" ? 80 : 443;
    if (!port || *port == 0 || *port == default_port) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(*port);
  }
  return origin;
}

bool is_canonical_origin(std::string_view text) { return parse_origin(text).has_value(); }

std::optional<UrlRefusal> check_navigation_url(std::string_view url, std::string_view page_origin) {
  // Browsers drop tabs and line breaks, trim spaces and read "\" as "/" before parsing, so a
  // text holding any of them does not mean what it shows.
  for (std::size_t i = 0; i < url.size();) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x80) {
      if (c <= 0x20 || c == 0x7f || c == '\\') return UrlRefusal::NotUrl;
      ++i;
      continue;
    }
    auto scalar = unicode::decode_next(url, i);
    if (!scalar || unicode::is_control(*scalar) || unicode::is_white_space(*scalar)) {
      return UrlRefusal::NotUrl;
    }
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return UrlRefusal::NotUrl;
  const std::string_view scheme = url.substr(0, colon);
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' ||
           c == '-' || c == '.';
  };
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return UrlRefusal::NotUrl;
  }
  for (char c : scheme) {
    if (!scheme_char(c)) return UrlRefusal::NotUrl;
  }
  if (scheme != "http" && scheme != "https") return UrlRefusal::WrongOrigin;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return UrlRefusal::NotUrl;
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return UrlRefusal::NotUrl;
  if (authority.find('@') != std::string_view::npos) return UrlRefusal::WrongOrigin;
  const std::string origin = std::string(scheme) + "://" + std::string(authority);
  if (origin != page_origin || !is_canonical_origin(origin)) return UrlRefusal::WrongOrigin;
  return std::nullopt;
}

}  // namespace quarn::browser_attempts
