#include "bridge/one_shot.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

#include "bridge/bounded_input.h"
#include "bridge/files/claude_code_files.h"
#include "bridge/files/codex_files.h"
#include "bridge/files/harness_files.h"
#include "bridge/files/opencode_files.h"
#include "common/channel.h"
#include "common/home_directory.h"
#include "common/json/json.h"
#include "common/json/json_lookup.h"
#include "common/time.h"

namespace quarn::bridge {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The desktop reads at most this many projects of at most this many sessions each.
constexpr std::size_t kMaxProjects = 32;
constexpr std::size_t kMaxSessionCount = 200;
// Discovery answers with what it found once any of these is spent, well inside the desktop's
// 60 seconds.
constexpr std::size_t kDiscoveryFiles = 4000;
constexpr std::size_t kDiscoveryBytes = 256 * 1024 * 1024;
constexpr auto kDiscoveryTime = 20s;
// The desktop's request line names a harness, a session and folders, and arrives at once.
constexpr std::size_t kMaxRequestLine = 1 << 20;
constexpr auto kRequestTimeLimit = 30s;
// The largest transcript reply the desktop accepts.
constexpr std::size_t kMaxTranscriptReply = 8'388'608;

using json::member;

std::optional<std::string> string_of(const Value& request, std::string_view key) {
  return json::string_member_copy(request, key);
}

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// Codex's home: the request's, else CODEX_HOME of the environment, else ~/.codex.
HarnessFolder codex_home(const Value& request, const std::string& home) {
  return codex::home_folder(string_of(request, "codex_home"), home);
}

HarnessFolder opencode_config(const std::string& home) {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return {*xdg, "opencode"};
  return {home, ".config/opencode"};
}

std::optional<Value> discover_projects(std::string_view kind, const Value& request,
                                       const std::string& home) {
  ReadBudget budget(kDiscoveryFiles, kDiscoveryBytes, kDiscoveryTime);
  std::vector<KnownProject> found;
  if (kind == "claude_code") found = claude_code::discover(home, budget);
  if (kind == "codex") found = codex::discover(codex_home(request, home), budget);
  Value projects = Value::array();
  for (const auto& project : found) {
    if (projects.size() == kMaxProjects) break;
    Value entry = Value::object();
    entry["kind"] = kind;
    entry["cwd"] = project.cwd;
    entry["sessionCount"] = std::min(project.sessions, kMaxSessionCount);
    projects.push_back(std::move(entry));
  }
  return Value{{"type", "projects_discovered"}, {"projects", std::move(projects)}};
}

std::optional<Value> list_cli_mcp(std::string_view kind, const Value& request,
                                  const std::string& home) {
  // The folder the desktop asks about is an existing absolute one; the harnesses' files name
  // folders by their canonical paths.
  const auto cwd = string_of(request, "cwd");
  const auto folder = cwd ? existing_directory(*cwd) : std::nullopt;
  if (!folder) return std::nullopt;
  std::optional<Value> servers = Value::array();
  if (kind == "claude_code") servers = claude_code::mcp_servers(home, *folder);
  if (kind == "codex") servers = codex::mcp_servers(codex_home(request, home), *folder);
  if (kind == "opencode") servers = opencode::mcp_servers(opencode_config(home), *folder);
  if (!servers) return std::nullopt;
  Value reply = Value::object();
  reply["type"] = "cli_mcp_inventory";
  reply["cwd"] = *cwd;
  reply["checkedAt"] = format_rfc3339(system_clock().now());
  reply["servers"] = std::move(*servers);
  return reply;
}

std::optional<Value> read_transcript(std::string_view kind, const Value& request,
                                     const std::string& home) {
  const auto session = string_of(request, "session_id");
  const auto cwd = string_of(request, "cwd");
  const Value* limit = member(request, "limit");
  // A missing or malformed limit reads as 0, which is out of range.
  const std::uint64_t wanted =
      limit != nullptr ? json::as_uint64(*limit).value_or(0) : std::uint64_t{0};
  if (!session || !cwd || wanted < 1 || wanted > 20) return std::nullopt;
  std::size_t start = 0;
  if (member(request, "cursor") != nullptr) {
    const auto cursor = string_of(request, "cursor");
    const auto index = cursor ? cursor_index(*cursor) : std::nullopt;
    if (!index) return std::nullopt;
    start = *index;
  }
  std::optional<Value> page;
  if (kind == "claude_code") page = claude_code::transcript(home, *session, *cwd, start, wanted);
  if (kind == "codex") {
    page = codex::transcript(codex_home(request, home), *session, *cwd, start, wanted);
  }
  if (!page) return std::nullopt;
  Value reply = Value::object();
  reply["type"] = "native_transcript";
  reply["harnessKind"] = kind;
  reply["sessionId"] = *session;
  reply["cwd"] = *cwd;
  reply["source"] = "local_native";
  for (auto it = page->begin(); it != page->end(); ++it) reply[it.key()] = std::move(it.value());
  return reply;
}

std::optional<Value> ensure_integration(std::string_view kind, const Value& request,
                                        const std::string& home) {
  const auto name = string_of(request, "channel");
  const auto channel = name ? channel_from_name(*name) : std::nullopt;
  if (!channel) return std::nullopt;
  const std::string endpoint = std::string(service_origin(*channel)) + "/mcp/v2";
  const std::string server = integration_server_name(*name);
  std::optional<IntegrationState> state;
  if (kind == "claude_code") state = claude_code::ensure_integration(home, server, endpoint);
  if (kind == "codex")
    state = codex::ensure_integration(codex_home(request, home), server, endpoint);
  if (kind == "opencode")
    state = opencode::ensure_integration(opencode_config(home), server, endpoint);
  Value reply = Value::object();
  reply["type"] = "quarn_integration";
  if (!state) {
    reply["state"] = "unsupported";
    reply["kind"] = nullptr;
  } else {
    reply["state"] = *state == IntegrationState::Present     ? "present"
                     : *state == IntegrationState::Installed ? "installed"
                                                             : "error";
    reply["kind"] = "mcp";
  }
  reply["endpoint"] = endpoint;
  return reply;
}

// The reply to one request, none when the request does not read or cannot be answered.
std::optional<Value> answer(std::string_view flag, const Value& request) {
  if (!request.is_object()) return std::nullopt;
  const auto kind = string_of(request, "harness_kind");
  if (!kind) return std::nullopt;
  auto home = user_home_directory();
  if (!home) return std::nullopt;
  if (flag == "--ensure-quarn-integration") return ensure_integration(*kind, request, *home);
  if (flag == "--discover-projects") return discover_projects(*kind, request, *home);
  if (flag == "--list-cli-mcp") return list_cli_mcp(*kind, request, *home);
  if (flag == "--read-transcript") return read_transcript(*kind, request, *home);
  return std::nullopt;
}

}  // namespace

std::optional<int> run_one_shot(std::string_view flag, int in, std::ostream& out) {
  if (flag != "--ensure-quarn-integration" && flag != "--discover-projects" &&
      flag != "--list-cli-mcp" && flag != "--read-transcript") {
    return std::nullopt;
  }
  auto line = read_secret_line(in, kMaxRequestLine, kRequestTimeLimit);
  if (!line) return kRequestInvalid;
  auto request = json::parse_strict(line->view());
  if (!request) return kRequestInvalid;
  auto reply = answer(flag, *request);
  if (!reply) return kRequestInvalid;
  auto written = json::write_compact(*reply);
  if (!written || written->size() >= kMaxTranscriptReply) return kRequestInvalid;
  out << *written << '\n';
  out.flush();
  return out ? 0 : kRequestInvalid;
}

}  // namespace quarn::bridge
