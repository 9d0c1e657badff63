#include "trust/window_guard.h"

#include <cstring>

#include "trust/origin.h"

namespace quarn::trust {

std::expected<void, std::string_view> validate_window(const CallingWindow& window,
                                                      Channel channel) {
  if (window.label() != kMainWindowLabel) return std::unexpected(kWindowDenied);
  auto url = window.current_url();
  if (!url) return std::unexpected(kOriginUnavailable);
  if (!origin::is_allowed_origin_for(*url, channel)) return std::unexpected(kOriginDenied);
  return {};
}

SecretBytes cookie_header_value(const std::vector<WebCookie>& cookies) {
  std::size_t size = 0;
  for (const auto& cookie : cookies) size += cookie.name.size() + 1 + cookie.value.size() + 2;
  if (!cookies.empty()) size -= 2;
  // Sized up front and filled in place: no temporary string holds the values.
  SecretBytes header(size);
  std::uint8_t* out = header.data();
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (i > 0) {
      std::memcpy(out, "; ", 2);
      out += 2;
    }
    std::memcpy(out, cookies[i].name.data(), cookies[i].name.size());
    out += cookies[i].name.size();
    *out++ = '=';
    if (!cookies[i].value.empty()) {
      std::memcpy(out, cookies[i].value.data(), cookies[i].value.size());
      out += cookies[i].value.size();
    }
  }
  return header;
}

}  // namespace quarn::trust
