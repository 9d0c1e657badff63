#include "runtime/runtime_config.h"

#include <iterator>

#include "common/paths.h"
#include "common/unicode.h"

namespace quarn::runtime {
namespace {

constexpr std::array<std::string_view, 6> kKindIds = {"codex", "claude_code", "opencode",
                                                      "grok",  "antigravity", "custom"};

json::Value string_array(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

json::Value optional_string(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// The readers below refuse null for members that are not optional: only optional values read
// null as absent, every other member must have its own JSON type when present.

bool defaulted_boolean(json::ObjectReader& r, std::string_view key) {
  const json::Value* v = r.get(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    r.fail("\"" + std::string(key) + "\" must be a boolean");
    return false;
  }
  return v->get<bool>();
}

std::string defaulted_string(json::ObjectReader& r, std::string_view key) {
  const json::Value* v = r.get(key);
  if (!v) return {};
  if (!v->is_string()) {
    r.fail("\"" + std::string(key) + "\" must be a string");
    return {};
  }
  return v->get<std::string>();
}

enum class Presence { Required, Defaulted };

std::vector<std::string> strings(json::ObjectReader& r, std::string_view key, Presence presence) {
  const json::Value* v = r.get(key);
  if (!v) {
    if (presence == Presence::Required) r.fail("missing array \"" + std::string(key) + "\"");
    return {};
  }
  if (!v->is_array()) {
    r.fail("\"" + std::string(key) + "\" must be an array of strings");
    return {};
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) {
      r.fail("\"" + std::string(key) + "\" must be an array of strings");
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::uint64_t defaulted_unsigned(json::ObjectReader& r, std::string_view key) {
  const json::Value* v = r.get(key);
  if (!v) return 0;
  if (!v->is_number_unsigned()) {
    r.fail("\"" + std::string(key) + "\" must be an unsigned integer");
    return 0;
  }
  return v->get<std::uint64_t>();
}

std::unexpected<json::JsonError> failure(std::string context, const json::JsonError& inner) {
  return std::unexpected(json::JsonError{std::move(context) + ": " + inner.message});
}

}  // namespace

std::string_view to_string(HarnessKind kind) { return kKindIds[static_cast<std::size_t>(kind)]; }

std::optional<HarnessKind> parse_harness_kind(std::string_view identifier) {
  for (std::size_t i = 0; i < kKindIds.size(); ++i) {
    if (kKindIds[i] == identifier) return kHarnessKinds[i];
  }
  return std::nullopt;
}

std::string_view message(RuntimeError error) {
  switch (error) {
    case RuntimeError::ConfigurationUnavailable:
      return "runtime configuration is unavailable";
    case RuntimeError::ExecutableNotApproved:
      return "executable is not an approved regular file";
    case RuntimeError::AllowedRootInvalid:
      return "allowed root is not an existing directory";
    case RuntimeError::TooManyAllowedRoots:
      return "too many allowed roots";
    case RuntimeError::CustomManifestInvalid:
      return "custom ACP manifest is invalid";
    case RuntimeError::LocalMcpInvalid:
      return "local MCP configuration is invalid";
  }
  return "runtime configuration is unavailable";
}

bool is_free_of_control_characters(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = unicode::decode_next(text, i);
    if (!cp || unicode::is_control(*cp)) return false;
  }
  return true;
}

std::expected<void, RuntimeError> CustomHarnessManifest::validate_for_desktop(
    std::string_view confirmed_executable) const {
  const auto invalid = std::unexpected(RuntimeError::CustomManifestInvalid);
  if (protocol != "acp") return invalid;
  if (!paths::equal(executable, confirmed_executable)) return invalid;
  if (args.size() > kManifestMaxArgs) return invalid;
  for (const auto& arg : args) {
    if (arg.size() > kManifestMaxArgBytes || !is_free_of_control_characters(arg)) return invalid;
  }
  if (!env_allowlist.empty()) return invalid;
  return {};
}

bool WorkerConfiguration::uses_antigravity_hooks() const {
  return kind == HarnessKind::Antigravity && adapter_protocol == "antigravity_hooks";
}

json::Value to_json(const HarnessCapabilities& c) {
  json::Value out = json::Value::object();
  out["listSessions"] = c.list_sessions;
  out["resumeSession"] = c.resume_session;
  out["sendMessage"] = c.send_message;
  out["createSession"] = c.create_session;
  out["interrupt"] = c.interrupt;
  out["streamEvents"] = c.stream_events;
  return out;
}

json::Value to_json(const CustomHarnessManifest& m) {
  json::Value out = json::Value::object();
  out["executable"] = m.executable;
  out["args"] = string_array(m.args);
  out["protocol"] = m.protocol;
  out["env_allowlist"] = string_array(m.env_allowlist);
  return out;
}

json::Value to_json(const WorkerConfiguration& w) {
  json::Value out = json::Value::object();
  out["workerId"] = w.worker_id;
  out["kind"] = to_string(w.kind);
  out["executablePath"] = w.executable_path;
  out["executableSha256"] = w.executable_sha256;
  out["adapterProtocol"] = w.adapter_protocol;
  out["codexHome"] = optional_string(w.codex_home);
  out["allowedRoots"] = string_array(w.allowed_roots);
  out["capabilities"] = to_json(w.capabilities);
  if (w.manifest) out["manifest"] = to_json(*w.manifest);
  if (w.executable_team_id) out["executableTeamId"] = *w.executable_team_id;
  if (w.executable_source) out["executableSource"] = *w.executable_source;
  if (w.executable_version) out["executableVersion"] = *w.executable_version;
  return out;
}

json::Value to_json(const LocalMcpConfiguration& s) {
  json::Value out = json::Value::object();
  out["serverId"] = s.server_id;
  out["name"] = s.name;
  out["executablePath"] = s.executable_path;
  out["executableSha256"] = s.executable_sha256;
  out["args"] = string_array(s.args);
  out["allowedRoots"] = string_array(s.allowed_roots);
  out["launchDigest"] = s.launch_digest;
  return out;
}

json::Value to_json(const RuntimeConfiguration& c) {
  json::Value out = json::Value::object();
  out["deviceId"] = optional_string(c.device_id);
  out["cleanupPending"] = c.cleanup_pending;
  json::Value workers = json::Value::object();
  for (const auto& [kind, worker] : c.workers)
    workers[std::string(to_string(kind))] = to_json(worker);
  out["workers"] = std::move(workers);
  json::Value servers = json::Value::object();
  for (const auto& [id, server] : c.local_mcp_servers) servers[id] = to_json(server);
  out["localMcpServers"] = std::move(servers);
  out["localProjectRoots"] = string_array(c.local_project_roots);
  out["localProjectRevision"] = c.local_project_revision;
  out["foldersUnified"] = c.folders_unified;
  return out;
}

std::expected<HarnessCapabilities, json::JsonError> capabilities_from_json(const json::Value& v) {
  json::ObjectReader r(v, json::Unknown::Ignore);
  HarnessCapabilities c;
  c.list_sessions = r.boolean("listSessions");
  c.resume_session = r.boolean("resumeSession");
  c.send_message = r.boolean("sendMessage");
  c.create_session = r.boolean("createSession");
  c.interrupt = r.boolean("interrupt");
  c.stream_events = r.boolean("streamEvents");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return c;
}

std::expected<CustomHarnessManifest, json::JsonError> manifest_from_json(const json::Value& v) {
  if (v.is_array()) {
    // [executable, args, protocol, env_allowlist]
    constexpr const char* kKeys[] = {"executable", "args", "protocol", "env_allowlist"};
    if (v.size() != std::size(kKeys)) {
      return std::unexpected(json::JsonError{"manifest: expected four values"});
    }
    json::Value object = json::Value::object();
    for (std::size_t i = 0; i < std::size(kKeys); ++i) object[kKeys[i]] = v[i];
    return manifest_from_json(object);
  }
  json::ObjectReader r(v, json::Unknown::Ignore);
  CustomHarnessManifest m;
  m.executable = r.string("executable");
  m.args = strings(r, "args", Presence::Required);
  m.protocol = r.string("protocol");
  m.env_allowlist = strings(r, "env_allowlist", Presence::Defaulted);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return m;
}

std::expected<WorkerConfiguration, json::JsonError> worker_from_json(const json::Value& v) {
  json::ObjectReader r(v, json::Unknown::Ignore);
  WorkerConfiguration w;
  w.worker_id = r.string("workerId");
  std::string kind = r.string("kind");
  w.executable_path = r.string("executablePath");
  w.executable_sha256 = defaulted_string(r, "executableSha256");
  w.adapter_protocol = defaulted_string(r, "adapterProtocol");
  w.codex_home = r.optional_string("codexHome");
  w.allowed_roots = strings(r, "allowedRoots", Presence::Required);
  const json::Value& capabilities = r.object("capabilities");
  const json::Value* manifest = r.get("manifest");
  if (manifest && !manifest->is_null() && !manifest->is_object()) {
    r.fail("\"manifest\" must be an object or null");
  }
  w.executable_team_id = r.optional_string("executableTeamId");
  w.executable_source = r.optional_string("executableSource");
  w.executable_version = r.optional_string("executableVersion");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());

  auto parsed_kind = parse_harness_kind(kind);
  if (!parsed_kind)
    return std::unexpected(json::JsonError{"unknown harness kind \"" + kind + "\""});
  w.kind = *parsed_kind;
  auto caps = capabilities_from_json(capabilities);
  if (!caps) return failure("capabilities", caps.error());
  w.capabilities = *caps;
  if (manifest && manifest->is_object()) {
    auto m = manifest_from_json(*manifest);
    if (!m) return failure("manifest", m.error());
    w.manifest = std::move(*m);
  }
  return w;
}

std::expected<LocalMcpConfiguration, json::JsonError> local_mcp_from_json(const json::Value& v) {
  json::ObjectReader r(v, json::Unknown::Ignore);
  LocalMcpConfiguration s;
  s.server_id = r.string("serverId");
  s.name = r.string("name");
  s.executable_path = r.string("executablePath");
  s.executable_sha256 = r.string("executableSha256");
  s.args = strings(r, "args", Presence::Required);
  s.allowed_roots = strings(r, "allowedRoots", Presence::Required);
  s.launch_digest = r.string("launchDigest");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return s;
}

std::expected<RuntimeConfiguration, json::JsonError> configuration_from_json(const json::Value& v) {
  json::ObjectReader r(v, json::Unknown::Ignore);
  RuntimeConfiguration c;
  c.device_id = r.optional_string("deviceId");
  c.cleanup_pending = defaulted_boolean(r, "cleanupPending");
  const json::Value& workers = r.object("workers");
  const json::Value* servers = r.get("localMcpServers");
  if (servers && !servers->is_object()) r.fail("\"localMcpServers\" must be an object");
  c.local_project_roots = strings(r, "localProjectRoots", Presence::Defaulted);
  c.local_project_revision = defaulted_unsigned(r, "localProjectRevision");
  c.folders_unified = defaulted_boolean(r, "foldersUnified");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());

  for (auto it = workers.begin(); it != workers.end(); ++it) {
    auto kind = parse_harness_kind(it.key());
    if (!kind) return std::unexpected(json::JsonError{"unknown harness kind \"" + it.key() + "\""});
    auto worker = worker_from_json(it.value());
    if (!worker) return failure("workers/" + it.key(), worker.error());
    // The parser already kept only the last of repeated keys, so this never overwrites.
    c.workers.insert_or_assign(*kind, std::move(*worker));
  }
  if (servers) {
    for (auto it = servers->begin(); it != servers->end(); ++it) {
      auto server = local_mcp_from_json(it.value());
      if (!server) return failure("localMcpServers/" + it.key(), server.error());
      c.local_mcp_servers.insert_or_assign(it.key(), std::move(*server));
    }
  }
  return c;
}

std::expected<std::string, json::JsonError> write_runtime_configuration(
    const RuntimeConfiguration& configuration) {
  return json::write_compact(to_json(configuration));
}

std::expected<RuntimeConfiguration, json::JsonError> read_runtime_configuration(
    std::string_view text) {
  // The JSON library would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::JsonError{"unexpected byte-order mark"});
  }
  json::ReadOptions options;
  options.last_wins_objects = {"/workers", "/localMcpServers"};
  auto document = json::parse_strict(text, options);
  if (!document) return std::unexpected(document.error());
  return configuration_from_json(*document);
}

}  // namespace quarn::runtime
