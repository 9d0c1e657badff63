#include "bridge/files/codex_files.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/real_path.h"

namespace quarn::bridge::codex {
namespace {

constexpr std::size_t kMaxConfigTomlBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxFolderEntries = 4096;
constexpr std::size_t kMaxSessionFiles = 20000;

bool digits(std::string_view name, std::size_t count) {
  return name.size() == count &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The date folders of the sessions tree, newest first.
std::vector<FolderEntry> dated(const ToolFolder& folder, std::size_t width) {
  std::vector<FolderEntry> out;
  for (auto& entry : folder_entries(folder, kMaxFolderEntries)) {
    if (entry.directory && digits(entry.name, width)) out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name > b.name; });
  return out;
}

// Visits the session files newest first (by the time in their names) until `visit` answers false.
void each_session_file(const HarnessFolder& home,
                       const std::function<bool(const ToolFolder&, const FolderEntry&)>& visit) {
  auto sessions = home.open("sessions");
  if (!sessions) return;
  std::size_t seen = 0;
  for (const auto& year : dated(*sessions, 4)) {
    auto year_folder = open_folder(sessions->path(), year.name);
    if (!year_folder) continue;
    for (const auto& month : dated(*year_folder, 2)) {
      auto month_folder = open_folder(year_folder->path(), month.name);
      if (!month_folder) continue;
      for (const auto& day : dated(*month_folder, 2)) {
        auto day_folder = open_folder(month_folder->path(), day.name);
        if (!day_folder) continue;
        std::vector<FolderEntry> files;
        for (auto& file : folder_entries(*day_folder, kMaxFolderEntries)) {
          if (file.regular && file.name.starts_with("rollout-") && file.name.ends_with(".jsonl")) {
            files.push_back(std::move(file));
          }
        }
        std::sort(files.begin(), files.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return a.name > b.name; });
        for (const auto& file : files) {
          if (++seen > kMaxSessionFiles || !visit(*day_folder, file)) return;
        }
      }
    }
  }
}

// The payload of the session's first line, when it is the session's "session_meta".
std::optional<json::Value> session_meta(const ToolFolder& folder, const FolderEntry& file) {
  auto head = read_head(folder, file.name, kMaxSessionHeadBytes);
  if (!head) return std::nullopt;
  auto lines = head_lines(*head);
  if (lines.empty() || !lines.front().is_object()) return std::nullopt;
  const json::Value& first = lines.front();
  auto type = first.find("type");
  auto payload = first.find("payload");
  if (type == first.end() || *type != "session_meta" || payload == first.end() ||
      !payload->is_object()) {
    return std::nullopt;
  }
  return *payload;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// config.toml of `folder`: an empty table when it is missing, none when it does not read.
std::optional<toml::table> config_toml(const ToolFolder& folder, std::string* text_out = nullptr) {
  auto text = folder.read("config.toml", kMaxConfigTomlBytes);
  if (!text) return std::nullopt;
  if (!*text) return toml::table();
  if (text_out != nullptr) *text_out = **text;
  try {
    return toml::parse(**text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

void add_servers(const toml::table& config, ServerList& list) {
  const toml::table* servers = config["mcp_servers"].as_table();
  if (servers == nullptr) return;
  for (const auto& [name, node] : *servers) {
    const toml::table* server = node.as_table();
    std::string state = "unavailable";
    if (server != nullptr) {
      if (server->get("enabled") != nullptr && !server->get("enabled")->value_or(true)) {
        state = "disabled";
      } else if ((*server)["command"].is_string() || (*server)["url"].is_string()) {
        state = "configured";
      }
    }
    list.put(std::string(name.str()), state);
  }
}

json::Value item_of(const json::Value& line, const json::Value& payload) {
  const std::string type = string_member(payload, "type").value_or("");
  const json::Value* timestamp = &line["timestamp"];
  ItemBlocks blocks;
  std::string role = "assistant";
  const json::Value* id = payload.contains("id") ? &payload["id"] : nullptr;
  if (type == "message") {
    role = string_member(payload, "role").value_or("");
    auto content = payload.find("content");
    if (content != payload.end() && content->is_array()) {
      for (const auto& part : *content) {
        if (!part.is_object()) continue;
        if (auto text = string_member(part, "text")) blocks.text("text", *text);
      }
    }
  } else if (type == "function_call" || type == "custom_tool_call") {
    id = payload.contains("call_id") ? &payload["call_id"] : id;
    blocks.tool_call(
        string_member(payload, "name").value_or(""),
        string_member(payload, type == "function_call" ? "arguments" : "input").value_or(""));
  } else {
    role = "tool";
    id = payload.contains("call_id") ? &payload["call_id"] : id;
    auto output = payload.find("output");
    std::string text;
    if (output != payload.end() && output->is_string()) {
      text = output->get<std::string>();
    } else if (output != payload.end() && output->is_object()) {
      text = string_member(*output, "content").value_or("");
    }
    blocks.text("tool_result", text);
  }
  return transcript_item(id, role, timestamp, blocks.take());
}

// The response items a reader of the session sees: the user's and the assistant's messages and
// the tool calls with their outputs.
const json::Value* item_payload(const json::Value& line) {
  if (!line.is_object()) return nullptr;
  auto type = line.find("type");
  auto payload = line.find("payload");
  if (type == line.end() || *type != "response_item" || payload == line.end() ||
      !payload->is_object()) {
    return nullptr;
  }
  const std::string kind = string_member(*payload, "type").value_or("");
  if (kind == "message") {
    const std::string role = string_member(*payload, "role").value_or("");
    return role == "user" || role == "assistant" ? &*payload : nullptr;
  }
  return kind == "function_call" || kind == "custom_tool_call" || kind == "function_call_output" ||
                 kind == "custom_tool_call_output"
             ? &*payload
             : nullptr;
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<KnownProject> discover(const HarnessFolder& home, ReadBudget& budget) {
  std::map<std::string, KnownProject> by_cwd;
  std::vector<std::string> order;
  each_session_file(home, [&](const ToolFolder& folder, const FolderEntry& file) {
    if (!budget.take(std::min<std::size_t>(file.size, kMaxSessionHeadBytes))) return false;
    auto meta = session_meta(folder, file);
    auto cwd = meta ? string_member(*meta, "cwd") : std::nullopt;
    if (!cwd) return true;
    auto [it, added] = by_cwd.try_emplace(*cwd);
    if (added) {
      order.push_back(*cwd);
      it->second.newest_ns = file.modified_ns;
    }
    ++it->second.sessions;
    return true;
  });
  std::vector<KnownProject> out;
  for (const auto& cwd : order) {
    auto canonical = existing_directory(cwd);
    if (!canonical) continue;
    KnownProject project = by_cwd[cwd];
    project.cwd = *canonical;
    out.push_back(std::move(project));
  }
  return out;
}

HarnessFolder home_folder(const std::optional<std::string>& given, const std::string& home) {
  if (given && !given->empty()) return {*given, ""};
  if (const char* variable = std::getenv("CODEX_HOME"); variable != nullptr && variable[0] == '/') {
    return {variable, ""};
  }
  return {home, ".codex"};
}

std::optional<json::Value> mcp_servers(const HarnessFolder& home, const std::string& cwd) {
  ServerList list;
  auto folder = home.open("");
  if (!folder) return list.to_json();
  auto config = config_toml(*folder);
  if (!config) return std::nullopt;
  add_servers(*config, list);
  // A project's own servers count only once the user has marked the project trusted.
  const toml::table* projects = (*config)["projects"].as_table();
  if (projects != nullptr) {
    for (const auto& [path, node] : *projects) {
      const toml::table* project = node.as_table();
      if (project == nullptr || (*project)["trust_level"].value_or(std::string()) != "trusted") {
        continue;
      }
      auto canonical = paths::real_path(path.str());
      if (!canonical || *canonical != cwd) continue;
      auto project_folder = open_folder(cwd, ".codex");
      if (!project_folder) break;
      auto project_config = config_toml(*project_folder);
      if (!project_config) return std::nullopt;
      add_servers(*project_config, list);
      break;
    }
  }
  return list.to_json();
}

std::optional<json::Value> transcript(const HarnessFolder& home, const std::string& session_id,
                                      const std::string& cwd, std::size_t start,
                                      std::size_t limit) {
  if (session_id.empty() || session_id.size() > 128 ||
      !std::all_of(session_id.begin(), session_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      })) {
    return std::nullopt;
  }
  const std::string suffix = "-" + session_id + ".jsonl";
  std::optional<json::Value> reply;
  each_session_file(home, [&](const ToolFolder& folder, const FolderEntry& file) {
    if (!file.name.ends_with(suffix)) return true;
    auto meta = session_meta(folder, file);
    if (!meta || string_member(*meta, "id") != session_id) return true;
    auto recorded = string_member(*meta, "cwd");
    auto canonical = recorded ? paths::real_path(*recorded) : std::nullopt;
    if (!canonical || *canonical != cwd) return true;
    TranscriptPage page(start, limit);
    const LineScan scan = scan_json_lines(folder, file.name, [&](std::optional<json::Value> line) {
      if (!line) return page.skip_unreadable();
      const json::Value* payload = item_payload(*line);
      if (payload == nullptr) return;
      page.add(page.wants_next() ? item_of(*line, *payload) : json::Value());
    });
    if (scan == LineScan::Read || scan == LineScan::TooLarge) {
      reply = page.reply_members(scan == LineScan::Read);
    }
    return false;
  });
  return reply;
}

IntegrationState ensure_integration(const HarnessFolder& home, const std::string& server_name,
                                    const std::string& endpoint) {
  auto folder = home.create();
  if (!folder) return IntegrationState::Error;
  std::string text;
  auto config = config_toml(*folder, &text);
  if (!config) return IntegrationState::Error;
  const auto holds_entry = [&](const toml::table& table) {
    const toml::table* server = table["mcp_servers"][server_name].as_table();
    return server != nullptr && (*server)["url"].value_or(std::string()) == endpoint &&
           (*server)["enabled"].value_or(true);
  };
  if (holds_entry(*config)) return IntegrationState::Present;
  // A table of that name that says something else is the user's to change: rewriting it would
  // drop the comments and layout of the whole file.
  if ((*config)["mcp_servers"][server_name]) return IntegrationState::Error;
  std::string updated = text;
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  if (!updated.empty()) updated += '\n';
  // The server names this sidecar uses are bare keys.
  updated += "[mcp_servers." + server_name + "]\nurl = " + toml_string(endpoint) + "\n";
  try {
    if (!holds_entry(toml::parse(updated))) return IntegrationState::Error;
  } catch (const toml::parse_error&) {
    return IntegrationState::Error;
  }
  const bool existed = folder->look("config.toml").kind == EntryLook::Kind::Regular;
  const mode_t mode = existed ? folder->mode("config.toml").value_or(0600) & 0777 : 0600;
  if (existed && !folder->write_backup("config.toml.quarn-backup-", text, mode, system_clock())) {
    return IntegrationState::Error;
  }
  if (!folder->replace("config.toml", updated, mode)) return IntegrationState::Error;
  return IntegrationState::Installed;
}

}  // namespace quarn::bridge::codex
