#include "bridge/hooks/antigravity_hook.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "bridge/hooks/hook_input.h"
#include "common/channel.h"
#include "common/crypto.h"
#include "common/home_directory.h"
#include "common/json/json_lookup.h"
#include "common/paths.h"
#include "common/tool_folder.h"
#include "runtime/runtime_config.h"

namespace quarn::bridge {
namespace {

using json::Value;

constexpr std::array<std::string_view, 4> kAntigravityEvents = {"PreInvocation", "PostInvocation",
                                                                "PostToolUse", "Stop"};
// What the relay accepts of a session file; anything else it would skip.
constexpr std::size_t kMaxSessionIdBytes = 128;
constexpr std::size_t kMaxCwdBytes = 4096;
constexpr std::size_t kMaxFileBytes = 8192;

// The channel named by the arguments after the event, none when they name none well.
std::optional<Channel> channel_of(std::span<const std::string_view> rest) {
  if (rest.empty()) return Channel::Production;
  if (rest.size() != 1) return std::nullopt;
  if (rest[0] == "--staging") return Channel::Staging;
  if (rest[0] == "--development") return Channel::Development;
  return std::nullopt;
}

}  // namespace

std::optional<SessionFile> antigravity_session_file(std::string_view event, const Value& input,
                                                    SystemTime now) {
  const Value* session = json::member(input, "conversationId");
  const Value* workspaces = json::member(input, "workspacePaths");
  if (session == nullptr || !session->is_string() || workspaces == nullptr ||
      !workspaces->is_array() || workspaces->empty() || !workspaces->front().is_string()) {
    return std::nullopt;
  }
  const std::string& id = session->get_ref<const std::string&>();
  const std::string& cwd = workspaces->front().get_ref<const std::string&>();
  if (id.empty() || id.size() > kMaxSessionIdBytes || !runtime::is_free_of_control_characters(id) ||
      cwd.empty() || cwd.front() != '/' || cwd.size() > kMaxCwdBytes) {
    return std::nullopt;
  }
  const bool running = event == "PreInvocation" || event == "PostToolUse";
  Value file = Value::object();
  file["harness_session_id"] = id;
  file["last_activity_at"] = format_rfc3339(now);
  file["cwd"] = cwd;
  file["normalized_status"] = running ? "running" : "idle";
  if (event == "PostToolUse") file["activity_kind"] = "tool";
  auto content = json::write_sorted(file);
  if (!content || content->size() > kMaxFileBytes) return std::nullopt;
  return SessionFile{sha256_hex(id) + ".json", std::move(*content)};
}

int run_antigravity_hook(std::span<const std::string_view> arguments) {
  const bool known_event =
      arguments.size() >= 2 && std::find(kAntigravityEvents.begin(), kAntigravityEvents.end(),
                                         arguments[1]) != kAntigravityEvents.end();
  const std::optional<Channel> channel =
      known_event ? channel_of(arguments.subspan(2)) : std::nullopt;
  if (!channel) {
    drain_hook_input();
    hook_complaint("the Antigravity hook arguments are not valid");
    return 0;
  }
  const std::optional<Value> input = read_hook_input("Antigravity");
  if (!input) return 0;
  const std::optional<SessionFile> file =
      antigravity_session_file(arguments[1], *input, system_clock().now());
  if (!file) return 0;

  const std::optional<std::string> home = user_home_directory();
  if (home) {
    auto folder = ToolFolder::open(
        *home, paths::join(channel_directory_name(*channel), "antigravity-sessions"), true, true);
    if (folder && *folder && (*folder)->replace(file->name, file->content, 0600)) return 0;
  }
  hook_complaint("the Antigravity session file cannot be written");
  return 0;
}

}  // namespace quarn::bridge
