#include "bridge/worker_bootstrap.h"

#include <array>

#include "common/ids.h"
#include "common/json/json_lookup.h"
#include "common/net/url.h"

namespace quarn::bridge {
namespace {

using json::Value;

constexpr std::array<std::string_view, 10> kKeys = {
    "server_url",    "channel",       "worker_token",   "harness_kind", "executable_path",
    "allowed_roots", "process_nonce", "runtime_global", "codex_home",   "manifest"};
constexpr std::size_t kRequiredKeys = 8;
constexpr std::size_t kNonceLength = 43;  // base64url of 32 bytes, without padding

std::unexpected<std::string> broken(std::string_view key, std::string_view rule) {
  return std::unexpected("\"" + std::string(key) + "\" " + std::string(rule));
}

bool absolute(const Value& value) {
  return value.is_string() && value.get_ref<const std::string&>().starts_with('/');
}

// An origin as the supervisor writes it: scheme, host and optional port, nothing else.
bool origin(const std::string& text) {
  auto url = parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty() &&
         !url->has_credentials() && url->path == "/" && !url->query && !url->fragment &&
         !text.ends_with('/');
}

}  // namespace

std::expected<WorkerBootstrap, std::string> read_worker_bootstrap(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("not one JSON object"));
  Value& object = *parsed;
  // The token leaves the parsed document first, so no way out leaves a copy unwiped.
  SecretBytes token;
  bool token_read = false;
  if (auto found = object.find("worker_token"); found != object.end() && found->is_string()) {
    token = SecretBytes::from(found->get_ref<const std::string&>());
    wipe(found->get_ref<std::string&>());
    token_read = true;
  }

  // Every key known, none repeated (the reader refuses that), and in the table's order.
  std::size_t next = 0;
  for (const auto& [key, value] : object.items()) {
    std::size_t at = next;
    while (at < kKeys.size() && kKeys[at] != key) ++at;
    if (at == kKeys.size()) {
      for (std::string_view known : kKeys) {
        if (known == key) return broken(key, "is out of order");
      }
      return std::unexpected(std::string("holds an unknown key"));
    }
    next = at + 1;
  }
  for (std::size_t i = 0; i < kRequiredKeys; ++i) {
    if (!object.contains(kKeys[i])) return broken(kKeys[i], "is missing");
  }

  WorkerBootstrap out;
  if (!token_read || token.empty()) return broken("worker_token", "is not a token");
  out.worker_token = std::move(token);

  const Value& url = object["server_url"];
  if (!url.is_string() || !origin(url.get_ref<const std::string&>())) {
    return broken("server_url", "is not an origin");
  }
  out.server_url = url.get<std::string>();

  const Value& channel = object["channel"];
  const auto named = channel.is_string() ? channel_from_name(channel.get_ref<const std::string&>())
                                         : std::nullopt;
  if (!named) return broken("channel", "is not a channel");
  out.channel = *named;

  const Value& kind = object["harness_kind"];
  const auto parsed_kind =
      kind.is_string() ? runtime::parse_harness_kind(kind.get_ref<const std::string&>())
                       : std::nullopt;
  if (!parsed_kind) return broken("harness_kind", "is not a harness kind");
  out.harness_kind = *parsed_kind;

  if (!absolute(object["executable_path"])) return broken("executable_path", "is not absolute");
  out.executable_path = object["executable_path"].get<std::string>();

  const Value& roots = object["allowed_roots"];
  if (!roots.is_array()) return broken("allowed_roots", "is not an array");
  for (const Value& root : roots) {
    if (!absolute(root)) return broken("allowed_roots", "holds a path that is not absolute");
    out.allowed_roots.push_back(root.get<std::string>());
  }

  const Value& nonce = object["process_nonce"];
  if (!nonce.is_string() || nonce.get_ref<const std::string&>().size() != kNonceLength ||
      !base64url_decode(nonce.get_ref<const std::string&>())) {
    return broken("process_nonce", "is not a nonce");
  }
  out.process_nonce = nonce.get<std::string>();

  const Value& global = object["runtime_global"];
  if (!global.is_null()) {
    const Value* supported = json::member(global, "supported");
    const Value* cwd = json::member(global, "cwd");
    if (!global.is_object() || global.size() != 2 || supported == nullptr || *supported != true ||
        cwd == nullptr || !absolute(*cwd) || global.begin().key() != "supported") {
      return broken("runtime_global", "is neither null nor a global runtime");
    }
    out.runtime_global_cwd = cwd->get<std::string>();
  }

  if (object.contains("codex_home")) {
    if (!absolute(object["codex_home"])) return broken("codex_home", "is not absolute");
    out.codex_home = object["codex_home"].get<std::string>();
  }
  if (object.contains("manifest")) {
    if (!object["manifest"].is_object()) return broken("manifest", "is not an object");
    out.manifest = std::move(object["manifest"]);
  }
  return out;
}

}  // namespace quarn::bridge
