#include "app/ipc/ipc_authority.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/json/json.h"

namespace quarn::app {

std::optional<Url> url_pattern_origin(std::string_view pattern) {
  constexpr std::string_view kSuffix = "/*";
  if (pattern.size() <= kSuffix.size() || !pattern.ends_with(kSuffix)) return std::nullopt;
  std::string_view origin = pattern.substr(0, pattern.size() - kSuffix.size());
  auto url = parse_url(origin);
  if (!url || url->host.empty() || url->has_credentials() || url->path != "/" || url->query ||
      url->fragment) {
    return std::nullopt;
  }
  // Written exactly as an origin: nothing between the authority and "/*".
  std::string rebuilt = url->scheme + "://" + url->host;
  if (url->port) rebuilt += ":" + std::to_string(*url->port);
  if (rebuilt != origin) return std::nullopt;
  return url;
}

namespace {

std::expected<std::vector<std::string>, std::string> labels(const json::Value& value,
                                                            std::string_view what) {
  std::vector<std::string> out;
  if (!value.is_array()) return std::unexpected(fmt::format("{} patterns must be an array", what));
  for (const auto& label : value) {
    if (!label.is_string() || label.get_ref<const std::string&>().empty()) {
      return std::unexpected(fmt::format("{} pattern must be a non-empty string", what));
    }
    out.push_back(label.get<std::string>());
  }
  return out;
}

bool context_matches(const AuthorityEntry& entry, const PageOrigin& origin) {
  if (!entry.origin) return origin.is_local();
  return !origin.is_local() && same_origin(*origin.remote, *entry.origin);
}

bool any_equal(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return p == label; });
}

}  // namespace

std::expected<IpcAuthority, std::string> IpcAuthority::parse(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected("IPC authority is not JSON: " + document.error().message);
  if (!document->is_array()) return std::unexpected(std::string("IPC authority must be an array"));
  IpcAuthority authority;
  for (const auto& item : *document) {
    if (!item.is_object())
      return std::unexpected(std::string("IPC authority entry must be an object"));
    json::ObjectReader reader(item, json::Unknown::Reject, "IPC authority entry");
    AuthorityEntry entry;
    entry.command = reader.string("command");
    const json::Value* windows = reader.get("windows");
    std::optional<bool> local = reader.optional_boolean("local");
    std::optional<std::string> url = reader.optional_string("url");
    if (auto done = reader.finish(); !done) return std::unexpected(done.error().message);
    if (entry.command.empty())
      return std::unexpected(std::string("IPC authority command is empty"));
    if (windows == nullptr)
      return std::unexpected(std::string("IPC authority entry has no windows"));
    auto window_labels = labels(*windows, "window");
    if (!window_labels) return std::unexpected(window_labels.error());
    entry.windows = std::move(*window_labels);
    if (local.value_or(false) == url.has_value()) {
      return std::unexpected("IPC authority entry for " + entry.command +
                             " needs exactly one context");
    }
    if (url) {
      entry.origin = url_pattern_origin(*url);
      if (!entry.origin) return std::unexpected("IPC authority URL pattern is invalid: " + *url);
      entry.url_pattern = *url;
    }
    authority.entries_.push_back(std::move(entry));
  }
  return authority;
}

std::vector<const AuthorityEntry*> IpcAuthority::query(std::string_view command,
                                                       std::string_view window,
                                                       std::string_view webview,
                                                       const PageOrigin& origin) const {
  // No deny entries exist: both permissions' deny lists are empty and the generator refuses others.
  std::vector<const AuthorityEntry*> out;
  for (const auto& entry : entries_) {
    if (entry.command != command || !context_matches(entry, origin)) continue;
    if (any_equal(entry.windows, window) || any_equal(entry.webviews, webview))
      out.push_back(&entry);
  }
  return out;
}

}  // namespace quarn::app
