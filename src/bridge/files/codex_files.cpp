#include "bridge/files/codex_files.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/json/json_lookup.h"
#include "common/real_path.h"
#include "common/unicode.h"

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

// Where the TOML reader asks whether a character is white space through a table without an
// entry for it (U+00A1 to U+0499, U+2C5E to U+3057 but U+3000, U+FB26 to U+FEFE): the lookup
// falls through to code the compiler takes as unreachable.
bool lacks_space_table_entry(char32_t c) {
  if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) return false;
  const char32_t block = (c - 0xA0) / 0x3FA;
  return block == 0 || block == 11 || block == 63;
}

// The closing quotes of a multi-line string at `at`: three, and up to two more that belong to
// the string, as the reader takes them.
std::size_t after_closing_quotes(std::string_view text, std::size_t at, char quote) {
  std::size_t end = at;
  while (end < text.size() && end - at < 5 && text[end] == quote) ++end;
  return end;
}

// A config.toml parsed, none when it does not read.
std::optional<toml::table> parse_config(std::string_view text) {
  if (!toml_text_readable(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// config.toml of `folder`: an empty table when it is missing, none when it does not read.
std::optional<toml::table> config_toml(const ToolFolder& folder) {
  auto text = folder.read("config.toml", kMaxConfigTomlBytes);
  if (!text) return std::nullopt;
  if (!*text) return toml::table();
  return parse_config(**text);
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

// A line's optional members are looked up, never indexed: a line may lack any of them.
json::Value item_of(const json::Value& line, const json::Value& payload) {
  const std::string type = json::string_member_copy(payload, "type").value_or("");
  ItemBlocks blocks;
  std::string role = "assistant";
  const json::Value* id = json::member(payload, "id");
  if (type == "message") {
    role = json::string_member_copy(payload, "role").value_or("");
    const json::Value* content = json::member(payload, "content");
    if (content != nullptr && content->is_array()) {
      for (const auto& part : *content) {
        if (auto text = json::string_member_copy(part, "text")) blocks.text("text", *text);
      }
    }
  } else if (type == "function_call" || type == "custom_tool_call") {
    if (const json::Value* call = json::member(payload, "call_id")) id = call;
    blocks.tool_call(
        json::string_member_copy(payload, "name").value_or(""),
        json::string_member_copy(payload, type == "function_call" ? "arguments" : "input")
            .value_or(""));
  } else {
    role = "tool";
    if (const json::Value* call = json::member(payload, "call_id")) id = call;
    const json::Value* output = json::member(payload, "output");
    std::string text;
    if (output != nullptr && output->is_string()) {
      text = output->get<std::string>();
    } else if (output != nullptr) {
      text = json::string_member_copy(*output, "content").value_or("");
    }
    blocks.text("tool_result", text);
  }
  return transcript_item(id, role, json::member(line, "timestamp"), blocks.take());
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
  const std::string kind = json::string_member_copy(*payload, "type").value_or("");
  if (kind == "message") {
    const std::string role = json::string_member_copy(*payload, "role").value_or("");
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
    auto cwd = meta ? json::string_member_copy(*meta, "cwd") : std::nullopt;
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
    if (!meta || json::string_member_copy(*meta, "id") != session_id) return true;
    auto recorded = json::string_member_copy(*meta, "cwd");
    auto canonical = recorded ? paths::real_path(*recorded) : std::nullopt;
    if (!canonical || *canonical != cwd) return true;
    TranscriptPage page(start, limit);
    const LineScan scan = scan_json_lines(folder, file.name, [&](std::optional<json::Value> line) {
      if (!line) return page.unreadable();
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
  const auto holds_entry = [&](const toml::table& table) {
    const toml::table* server = table["mcp_servers"][server_name].as_table();
    return server != nullptr && (*server)["url"].value_or(std::string()) == endpoint &&
           (*server)["enabled"].value_or(true);
  };
  const auto update = [&](const std::optional<std::string>& text) -> SettingsUpdate {
    const std::string current = text.value_or("");
    auto config = parse_config(current);
    if (!config) return IntegrationState::Error;
    if (holds_entry(*config)) return IntegrationState::Present;
    // A table of that name that says something else is the user's to change: rewriting it
    // would drop the comments and layout of the whole file.
    if ((*config)["mcp_servers"][server_name]) return IntegrationState::Error;
    std::string updated = current;
    if (!updated.empty() && updated.back() != '\n') updated += '\n';
    if (!updated.empty()) updated += '\n';
    // The server names this sidecar uses are bare keys.
    updated += "[mcp_servers." + server_name + "]\nurl = " + toml_string(endpoint) + "\n";
    auto reread = parse_config(updated);
    if (!reread || !holds_entry(*reread)) return IntegrationState::Error;
    return updated;
  };
  return rewrite_settings(*folder, "config.toml", kMaxConfigTomlBytes, update);
}

bool toml_text_readable(std::string_view text) {
  enum class In { Code, Comment, Basic, MultiLineBasic, Literal, MultiLineLiteral };
  In in = In::Code;
  bool escaped = false;     // after a backslash of a basic string
  bool continuing = false;  // after a line-ending backslash, only white space since
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const auto code = unicode::decode_next(text, i);
    if (!code || *code == 0) return false;
    const char32_t c = *code;
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    switch (in) {
      case In::Code:
        // TOML has nothing but ASCII outside comments and strings.
        if (c >= 0x80) return false;
        if (c == '#') {
          in = In::Comment;
        } else if (c == '"' || c == '\'') {
          const bool multi_line = text.substr(at, 3) == std::string(3, static_cast<char>(c));
          if (multi_line) i = at + 3;
          in = c == '"' ? (multi_line ? In::MultiLineBasic : In::Basic)
                        : (multi_line ? In::MultiLineLiteral : In::Literal);
        }
        break;
      case In::Comment:
        if (c == '\n') in = In::Code;
        break;
      case In::Basic:
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"' || c == '\n') {
          in = In::Code;
        }
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Code;
        break;
      case In::MultiLineLiteral:
        if (c == '\'' && text.substr(at, 3) == "\'\'\'") {
          i = after_closing_quotes(text, at, '\'');
          in = In::Code;
        }
        break;
      case In::MultiLineBasic:
        // Here the reader asks whether the character after a backslash, and each one after a
        // line-ending backslash up to the next that is not white space, is white space.
        if ((escaped || continuing) && lacks_space_table_entry(c)) return false;
        if (escaped) {
          escaped = false;
          continuing = blank;
          break;
        }
        if (continuing && blank) break;
        continuing = false;
        if (c == '\\') {
          escaped = true;
        } else if (c == '"' && text.substr(at, 3) == "\"\"\"") {
          i = after_closing_quotes(text, at, '"');
          in = In::Code;
        }
        break;
    }
  }
  return true;
}

}  // namespace quarn::bridge::codex
