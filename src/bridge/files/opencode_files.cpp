#include "bridge/files/opencode_files.h"

namespace quarn::bridge::opencode {
namespace {

// The "mcp" object of the configuration in `folder`: empty when there is none, none when a file
// does not read.
std::optional<json::Value> servers_in(const ToolFolder& folder) {
  json::Value servers = json::Value::object();
  for (const char* name : {"opencode.jsonc", "opencode.json"}) {
    auto text = folder.read(name, kMaxConfigBytes);
    if (!text) return std::nullopt;
    if (!*text) continue;
    auto config = parse_settings_object(plain_json(**text));
    if (!config) return std::nullopt;
    auto mcp = config->find("mcp");
    if (mcp == config->end() || !mcp->is_object()) continue;
    for (auto it = mcp->begin(); it != mcp->end(); ++it) servers[it.key()] = it.value();
  }
  return servers;
}

}  // namespace

std::optional<json::Value> mcp_servers(const HarnessFolder& global, const std::string& cwd) {
  json::Value merged = json::Value::object();
  if (auto folder = global.open("")) {
    auto servers = servers_in(*folder);
    if (!servers) return std::nullopt;
    merged = std::move(*servers);
  }
  if (auto project = open_folder(cwd, "")) {
    auto servers = servers_in(*project);
    if (!servers) return std::nullopt;
    for (auto it = servers->begin(); it != servers->end(); ++it) merged[it.key()] = it.value();
  }
  ServerList list;
  for (auto it = merged.begin(); it != merged.end(); ++it) {
    auto enabled = it.value().is_object() ? it.value().find("enabled") : it.value().end();
    const bool off = it.value().is_object() && enabled != it.value().end() && *enabled == false;
    list.put(it.key(), server_state(it.value(), off));
  }
  return list.to_json();
}

IntegrationState ensure_integration(const HarnessFolder& global, const std::string& server_name,
                                    const std::string& endpoint) {
  auto folder = global.create();
  if (!folder) return IntegrationState::Error;
  // A configuration kept with comments would lose them in a rewrite: it is the user's to edit.
  if (folder->look("opencode.jsonc").kind != EntryLook::Kind::Missing) {
    return IntegrationState::Error;
  }
  const json::Value entry = {{"type", "remote"}, {"url", endpoint}, {"enabled", true}};
  return ensure_json_entry(
      *folder, "opencode.json", {"mcp", server_name}, entry, [&](const json::Value& present) {
        if (!present.is_object()) return false;
        auto type = present.find("type");
        auto url = present.find("url");
        auto enabled = present.find("enabled");
        return type != present.end() && *type == "remote" && url != present.end() &&
               *url == endpoint && (enabled == present.end() || *enabled == true);
      });
}

}  // namespace quarn::bridge::opencode
