#include "bridge/files/claude_code_files.h"

#include <algorithm>
#include <set>

#include "common/json/json_lookup.h"
#include "common/real_path.h"
#include "common/unicode.h"

namespace quarn::bridge::claude_code {
namespace {

using json::member;

constexpr std::string_view kProjects = ".claude/projects";
constexpr std::string_view kUserConfig = ".claude.json";
// Claude Code cuts longer folder names and adds a hash of the path after a "-".
constexpr std::size_t kFolderNameCut = 200;
constexpr std::size_t kMaxProjectFolders = 4096;
constexpr std::size_t kMaxSessionsPerFolder = 20000;
constexpr std::size_t kMaxProjectKeysCompared = 512;
constexpr std::size_t kCwdProbes = 3;

// An empty file holds no session (the harness had not written its first line).
bool is_session_file(const FolderEntry& entry) {
  return entry.regular && entry.size > 0 && entry.name.size() > 6 &&
         entry.name.ends_with(".jsonl") && !entry.name.starts_with("agent-");
}

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Whether `folder` is the folder name Claude Code gives `cwd`.
bool folder_of(std::string_view folder, std::string_view cwd) {
  const std::string wanted = project_folder_name(cwd);
  if (wanted.size() <= kFolderNameCut) return folder == wanted;
  return folder.size() > kFolderNameCut && folder.starts_with(wanted.substr(0, kFolderNameCut)) &&
         folder[kFolderNameCut] == '-';
}

std::set<std::string> string_set(const json::Value* list) {
  std::set<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& v : *list) {
    if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}

// The settings object of the JSON file `name` in `folder`: an empty object when it is missing,
// none when it does not read.
std::optional<json::Value> settings_file(const ToolFolder& folder, std::string_view name) {
  auto text = folder.read(name, kMaxConfigBytes);
  if (!text) return std::nullopt;
  if (!*text) return json::Value::object();
  return parse_settings_object(**text);
}

// The entry of ~/.claude.json "projects" for `cwd`: its own key, or a key naming the same folder.
const json::Value* project_entry(const json::Value& config, const std::string& cwd) {
  const json::Value* projects = member(config, "projects");
  if (projects == nullptr || !projects->is_object()) return nullptr;
  if (const json::Value* exact = member(*projects, cwd)) return exact;
  std::size_t compared = 0;
  for (auto it = projects->begin(); it != projects->end(); ++it) {
    if (++compared > kMaxProjectKeysCompared) break;
    auto canonical = paths::real_path(it.key());
    if (canonical && *canonical == cwd) return &*it;
  }
  return nullptr;
}

// The content blocks of one message: a plain string, or text, tool use and tool result blocks.
json::Value message_blocks(const json::Value& content) {
  ItemBlocks blocks;
  if (content.is_string()) {
    blocks.text("text", content.get_ref<const std::string&>());
    return blocks.take();
  }
  if (!content.is_array()) return blocks.take();
  for (const auto& block : content) {
    const json::Value* type = member(block, "type");
    if (type == nullptr || !type->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "text") {
      if (const json::Value* text = member(block, "text"); text && text->is_string()) {
        blocks.text("text", text->get_ref<const std::string&>());
      }
    } else if (t == "tool_use") {
      const json::Value* name = member(block, "name");
      const json::Value* input = member(block, "input");
      auto compact = input != nullptr ? json::write_compact(*input) : std::string("null");
      blocks.tool_call(name && name->is_string() ? name->get_ref<const std::string&>() : "",
                       compact ? *compact : "null");
    } else if (t == "tool_result") {
      std::string text;
      if (const json::Value* c = member(block, "content"); c && c->is_string()) {
        text = c->get<std::string>();
      } else if (c && c->is_array()) {
        for (const auto& part : *c) {
          const json::Value* part_text = member(part, "text");
          if (part_text == nullptr || !part_text->is_string()) continue;
          if (!text.empty()) text += "\n";
          text += part_text->get_ref<const std::string&>();
          if (text.size() > kMaxSessionHeadBytes) break;
        }
      }
      blocks.text("tool_result", text);
    }
  }
  return blocks.take();
}

bool is_item(const json::Value& line) {
  const json::Value* type = member(line, "type");
  const json::Value* message = member(line, "message");
  return type != nullptr && (*type == "user" || *type == "assistant") && message != nullptr &&
         message->is_object();
}

json::Value item_of(const json::Value& line) {
  const json::Value& message = *member(line, "message");
  const json::Value* role = member(message, "role");
  const json::Value* content = member(message, "content");
  return transcript_item(member(line, "uuid"),
                         role && role->is_string() ? role->get_ref<const std::string&>()
                                                   : member(line, "type")->get<std::string>(),
                         member(line, "timestamp"),
                         message_blocks(content ? *content : json::Value(nullptr)));
}

}  // namespace

std::string project_folder_name(std::string_view cwd) {
  std::string out;
  for (std::size_t i = 0; i < cwd.size();) {
    const char c = cwd[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    // One "-" per UTF-16 unit, as the harness counts characters.
    const std::size_t at = i;
    auto code = unicode::decode_next(cwd, i);
    if (!code) i = at + 1;
    out.append(code && *code > 0xFFFF ? "--" : "-");
  }
  return out;
}

std::vector<KnownProject> discover(const std::string& home, ReadBudget& budget) {
  std::vector<KnownProject> out;
  auto projects = open_folder(home, kProjects);
  if (!projects) return out;
  for (const auto& entry : folder_entries(*projects, kMaxProjectFolders)) {
    if (budget.spent()) break;
    if (!entry.directory) continue;
    auto folder = open_folder(projects->path(), entry.name);
    if (!folder) continue;
    std::vector<FolderEntry> sessions;
    for (auto& file : folder_entries(*folder, kMaxSessionsPerFolder)) {
      if (is_session_file(file)) sessions.push_back(std::move(file));
    }
    if (sessions.empty()) continue;
    // The working directory is written on the session's lines; the folder name alone does not
    // give it back.
    std::optional<std::string> cwd;
    for (std::size_t i = 0; i < sessions.size() && i < kCwdProbes && !cwd; ++i) {
      if (!budget.take(std::min<std::size_t>(sessions[i].size, kMaxSessionHeadBytes))) break;
      auto head = read_head(*folder, sessions[i].name, kMaxSessionHeadBytes);
      if (!head) continue;
      for (const auto& line : head_lines(*head)) {
        const json::Value* recorded = member(line, "cwd");
        if (recorded == nullptr || !recorded->is_string()) continue;
        const auto& path = recorded->get_ref<const std::string&>();
        if (folder_of(entry.name, path)) cwd = existing_directory(path);
        break;
      }
    }
    if (!cwd) continue;
    out.push_back({*cwd, sessions.size(), sessions.front().modified_ns});
  }
  std::stable_sort(out.begin(), out.end(), [](const KnownProject& a, const KnownProject& b) {
    return a.newest_ns > b.newest_ns;
  });
  return out;
}

std::optional<json::Value> mcp_servers(const std::string& home, const std::string& cwd) {
  auto home_folder = open_folder(home, "");
  if (!home_folder) return std::nullopt;
  auto config = settings_file(*home_folder, kUserConfig);
  if (!config) return std::nullopt;
  json::Value shared = json::Value::object();
  if (auto project = open_folder(cwd, "")) {
    auto read = settings_file(*project, ".mcp.json");
    if (!read) return std::nullopt;
    shared = std::move(*read);
  }
  const json::Value* local = project_entry(*config, cwd);
  const json::Value none = json::Value::object();
  const json::Value& project = local != nullptr ? *local : none;
  const auto disabled = string_set(member(project, "disabledMcpServers"));
  const auto disabled_shared = string_set(member(project, "disabledMcpjsonServers"));

  // Lower scopes first: a local server overrides a project server of the same name, which
  // overrides a user server.
  ServerList list;
  const auto add = [&](const json::Value* servers, const std::set<std::string>& off) {
    if (servers == nullptr || !servers->is_object()) return;
    for (auto it = servers->begin(); it != servers->end(); ++it) {
      const bool is_off = off.contains(it.key()) || disabled.contains(it.key());
      list.put(it.key(), server_state(it.value(), is_off));
    }
  };
  add(member(*config, "mcpServers"), {});
  add(member(shared, "mcpServers"), disabled_shared);
  add(member(project, "mcpServers"), {});
  return list.to_json();
}

std::optional<json::Value> transcript(const std::string& home, const std::string& session_id,
                                      const std::string& cwd, std::size_t start,
                                      std::size_t limit) {
  if (!valid_session_id(session_id)) return std::nullopt;
  auto projects = open_folder(home, kProjects);
  if (!projects) return std::nullopt;
  const std::string file = session_id + ".jsonl";
  std::vector<std::string> candidates;
  const std::string name = project_folder_name(cwd);
  if (name.size() <= kFolderNameCut) {
    candidates.push_back(name);
  } else {
    for (const auto& entry : folder_entries(*projects, kMaxProjectFolders)) {
      if (entry.directory && folder_of(entry.name, cwd)) candidates.push_back(entry.name);
    }
  }
  for (const auto& candidate : candidates) {
    auto folder = open_folder(projects->path(), candidate);
    if (!folder || folder->look(file).kind != EntryLook::Kind::Regular) continue;
    TranscriptPage page(start, limit);
    const LineScan scan = scan_json_lines(*folder, file, [&](std::optional<json::Value> line) {
      if (!line) return page.unreadable();
      if (!is_item(*line)) return;
      page.add(page.wants_next() ? item_of(*line) : json::Value());
    });
    if (scan == LineScan::Missing || scan == LineScan::Unreadable) return std::nullopt;
    return page.reply_members(scan == LineScan::Read);
  }
  return std::nullopt;
}

IntegrationState ensure_integration(const std::string& home, const std::string& server_name,
                                    const std::string& endpoint) {
  auto folder = open_folder(home, "");
  if (!folder) return IntegrationState::Error;
  const json::Value entry = {{"type", "http"}, {"url", endpoint}};
  return ensure_json_entry(
      *folder, kUserConfig, {"mcpServers", server_name}, entry, [&](const json::Value& present) {
        const json::Value* type = member(present, "type");
        const json::Value* url = member(present, "url");
        return type != nullptr && *type == "http" && url != nullptr && *url == endpoint;
      });
}

}  // namespace quarn::bridge::claude_code
