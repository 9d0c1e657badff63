#include "trust/origin.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace quarn::trust {
namespace {

constexpr std::string_view kRecordingsPath = "/meeting-recordings";

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

void lowercase(std::string& text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '\\') return std::nullopt;
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!scheme || !host || !port || !path) return std::nullopt;
  lowercase(*scheme);
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  UrlParts parts;
  parts.scheme = std::move(*scheme);
  parts.host = std::move(*host);
  lowercase(parts.host);
  parts.port = std::move(*port);
  parts.default_port = parts.port == (parts.scheme == "https" ? "443" : "80");
  parts.path = std::move(*path);
  parts.user = url_part(url.get(), CURLUPART_USER);
  parts.password = url_part(url.get(), CURLUPART_PASSWORD);
  parts.query = url_part(url.get(), CURLUPART_QUERY);
  return parts;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool has_user_info(const UrlParts& url) {
  return (url.user && !url.user->empty()) || (url.password && !url.password->empty());
}

namespace origin {
namespace {

std::optional<UrlParts> on_origin(std::string_view url, Channel channel) {
  auto page = parse_url(url);
  auto service = parse_url(service_origin(channel));
  if (!page || !service || !same_origin(*page, *service) || has_user_info(*page)) {
    return std::nullopt;
  }
  return page;
}

}  // namespace

bool is_allowed_origin_for(std::string_view url, Channel channel) {
  return on_origin(url, channel).has_value();
}

std::optional<std::string> recordings_page_from(std::string_view url, Channel channel) {
  auto page = on_origin(url, channel);
  if (!page) return std::nullopt;
  std::string_view path = page->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path == kRecordingsPath) return std::nullopt;
  // Serialised as a browser would: the default port is not written.
  std::string out = page->scheme + "://" + page->host;
  if (!page->default_port) out.append(":").append(page->port);
  out.append(kRecordingsPath);
  return out;
}

}  // namespace origin
}  // namespace quarn::trust
