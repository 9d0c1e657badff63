#include "bridge/files/harness_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/fd.h"
#include "common/mcp_server_rules.h"
#include "common/paths.h"
#include "common/real_path.h"
#include "common/time.h"
#include "common/unicode.h"

namespace quarn::bridge {
namespace {

// A page holds at most 20 items; with these bounds even text that is all escapes stays well
// inside the 8 MiB reply.
constexpr std::size_t kMaxItemText = 48 * 1024;
constexpr std::size_t kMaxBlockText = 16 * 1024;
constexpr std::size_t kMaxItemBlocks = 32;
constexpr std::size_t kMaxServers = 64;
// A harness that rewrites its settings file this often while the sidecar does is left alone.
constexpr int kSettingsRewriteAttempts = 5;

UniqueFd open_regular(const ToolFolder& folder, std::string_view name) {
  UniqueFd file(::openat(folder.fd(), std::string(name).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return file;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return file;
}

}  // namespace

bool ReadBudget::take(std::size_t bytes) {
  if (spent_ || files_ == 0 || bytes > bytes_ || std::chrono::steady_clock::now() >= deadline_) {
    spent_ = true;
    return false;
  }
  --files_;
  bytes_ -= bytes;
  return true;
}

bool ReadBudget::spent() const { return spent_ || std::chrono::steady_clock::now() >= deadline_; }

std::vector<FolderEntry> folder_entries(const ToolFolder& folder, std::size_t limit) {
  std::vector<FolderEntry> out;
  auto names = directory_entries(folder.fd());
  if (!names) return out;
  for (const auto& name : *names) {
    if (out.size() >= limit) break;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderEntry entry;
    entry.name = name;
    entry.directory = S_ISDIR(st.st_mode);
    entry.regular = S_ISREG(st.st_mode);
    entry.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) {
    return a.modified_ns != b.modified_ns ? a.modified_ns > b.modified_ns : a.name > b.name;
  });
  return out;
}

std::optional<ToolFolder> HarnessFolder::open(std::string_view below) const {
  return open_folder(root, below.empty() ? relative : paths::join(relative, below));
}

std::optional<ToolFolder> HarnessFolder::create() const {
  auto folder = ToolFolder::open(root, relative, true);
  if (!folder || !*folder) return std::nullopt;
  return std::move(**folder);
}

std::optional<ToolFolder> open_folder(std::string_view root, std::string_view relative) {
  auto folder = ToolFolder::open(root, relative, false);
  if (!folder || !*folder) return std::nullopt;
  return std::move(**folder);
}

std::optional<std::string> read_head(const ToolFolder& folder, std::string_view name,
                                     std::size_t limit) {
  UniqueFd file = open_regular(folder, name);
  if (!file.valid()) return std::nullopt;
  std::string head(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    ssize_t n = ::read(file.get(), head.data() + filled, limit - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return head;
}

std::vector<json::Value> head_lines(std::string_view head) {
  std::vector<json::Value> out;
  json::ReadOptions options;
  options.last_wins_everywhere = true;
  std::size_t start = 0;
  for (std::size_t end; (end = head.find('\n', start)) != std::string_view::npos; start = end + 1) {
    if (auto value = json::parse_strict(head.substr(start, end - start), options)) {
      out.push_back(std::move(*value));
    }
  }
  return out;
}

LineScan scan_json_lines(const ToolFolder& folder, std::string_view name,
                         const std::function<void(std::optional<json::Value>)>& on_line) {
  UniqueFd file = open_regular(folder, name);
  if (!file.valid()) return errno == ENOENT ? LineScan::Missing : LineScan::Unreadable;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return LineScan::Unreadable;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSessionFileBytes) return LineScan::TooLarge;
  json::ReadOptions options;
  options.last_wins_everywhere = true;
  std::string line;
  bool overlong = false;
  std::size_t total = 0;
  auto finish_line = [&] {
    if (overlong) {
      on_line(std::nullopt);
    } else if (!line.empty()) {
      auto value = json::parse_strict(line, options);
      on_line(value ? std::optional<json::Value>(std::move(*value)) : std::nullopt);
    }
    line.clear();
    overlong = false;
  };
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LineScan::Unreadable;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // The file may grow while it is read: the bound holds for what is read, too.
    if (total > kMaxSessionFileBytes) return LineScan::TooLarge;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      if (!overlong) {
        if (line.size() + part.size() > kMaxSessionLineBytes) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (end == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(end + 1);
    }
  }
  if (overlong || !line.empty()) finish_line();
  return LineScan::Read;
}

void TranscriptPage::add(json::Value item) {
  if (wants_next()) items_.push_back(std::move(item));
  ++seen_;
}

void TranscriptPage::unreadable() {
  if (wants_next()) {
    ++unreadable_;
  } else if (seen_ == start_ + limit_) {
    ++unreadable_after_;
  }
}

json::Value TranscriptPage::reply_members(bool whole_file) const {
  const bool last = seen_ <= start_ + limit_;
  json::Value out = json::Value::object();
  out["items"] = items_;
  out["nextCursor"] = last ? json::Value(nullptr) : json::Value(std::to_string(start_ + limit_));
  out["complete"] = whole_file;
  out["unreadableLines"] = unreadable_ + (last ? unreadable_after_ : 0);
  return out;
}

std::optional<std::size_t> cursor_index(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > 9) return std::nullopt;
  std::size_t index = 0;
  for (char c : cursor) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

std::string cut_text(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  std::size_t kept = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!unicode::decode_next(text, next)) break;
    if (next > max) break;
    kept = next;
    i = next;
  }
  return std::string(text.substr(0, kept));
}

ItemBlocks::ItemBlocks() : room_(kMaxItemText) {}

std::string ItemBlocks::kept(std::string_view text, bool& truncated) {
  std::string out = cut_text(text, std::min(room_, kMaxBlockText));
  truncated = out.size() < text.size();
  room_ -= out.size();
  return out;
}

void ItemBlocks::text(std::string_view type, std::string_view text) {
  if (blocks_.size() >= kMaxItemBlocks) return;
  json::Value block = json::Value::object();
  block["type"] = type;
  bool truncated = false;
  block["text"] = kept(text, truncated);
  if (truncated) block["truncated"] = true;
  blocks_.push_back(std::move(block));
}

void ItemBlocks::tool_call(std::string_view name, std::string_view input) {
  if (blocks_.size() >= kMaxItemBlocks) return;
  json::Value block = json::Value::object();
  block["type"] = "tool_call";
  bool truncated = false;
  block["name"] = kept(name, truncated);
  block["input"] = kept(input, truncated);
  if (truncated) block["truncated"] = true;
  blocks_.push_back(std::move(block));
}

json::Value transcript_item(const json::Value* id, std::string_view role,
                            const json::Value* timestamp, json::Value content) {
  const auto string_or_null = [](const json::Value* v) {
    return v != nullptr && v->is_string() ? *v : json::Value(nullptr);
  };
  json::Value item = json::Value::object();
  item["id"] = string_or_null(id);
  item["role"] = role;
  item["timestamp"] = string_or_null(timestamp);
  item["content"] = std::move(content);
  return item;
}

void ServerList::put(std::string_view name, std::string_view state) {
  if (!valid_server_name(name)) return;
  for (auto& server : servers_) {
    if (server.first == name) {
      server.second = state;
      return;
    }
  }
  servers_.emplace_back(name, state);
}

json::Value ServerList::to_json() const {
  json::Value out = json::Value::array();
  for (const auto& [name, state] : servers_) {
    if (out.size() == kMaxServers) break;
    json::Value server = json::Value::object();
    server["name"] = name;
    server["state"] = state;
    out.push_back(std::move(server));
  }
  return out;
}

std::string server_state(const json::Value& entry, bool disabled) {
  if (disabled) return "disabled";
  if (!entry.is_object()) return "unavailable";
  const auto has_string = [&](const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  const auto has_command = [&] {
    auto it = entry.find("command");
    if (it == entry.end()) return false;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    return it->is_array() && !it->empty() && it->front().is_string();
  };
  return has_command() || has_string("url") ? "configured" : "unavailable";
}

std::string integration_server_name(std::string_view channel) {
  return channel == "production" ? "quarn" : "quarn-" + std::string(channel);
}

#ifdef QUARN_BRIDGE_TEST_HOOKS
namespace {
thread_local const std::function<void()>* settings_writer_hook = nullptr;
}  // namespace

ScopedSettingsWriterHook::ScopedSettingsWriterHook(std::function<void()> hook)
    : hook_(std::move(hook)), previous_(settings_writer_hook) {
  settings_writer_hook = &hook_;
}
ScopedSettingsWriterHook::~ScopedSettingsWriterHook() { settings_writer_hook = previous_; }
#endif

IntegrationState rewrite_settings(
    const ToolFolder& folder, std::string_view name, std::size_t limit,
    const std::function<SettingsUpdate(const std::optional<std::string>&)>& update) {
  for (int attempt = 0; attempt < kSettingsRewriteAttempts; ++attempt) {
    auto text = folder.read(name, limit);
    if (!text) return IntegrationState::Error;
    SettingsUpdate updated = update(*text);
    if (auto* state = std::get_if<IntegrationState>(&updated)) return *state;
#ifdef QUARN_BRIDGE_TEST_HOOKS
    if (settings_writer_hook != nullptr) (*settings_writer_hook)();
#endif
    const mode_t mode = *text ? folder.mode(name).value_or(0600) & 0777 : 0600;
    if (*text &&
        !folder.write_backup(std::string(name) + ".quarn-backup-", **text, mode, system_clock())) {
      return IntegrationState::Error;
    }
    auto replaced = folder.replace(name, std::get<std::string>(updated), mode, [&] {
      auto now = folder.read(name, limit);
      return now && *now == *text;
    });
    if (replaced) return IntegrationState::Installed;
    if (replaced.error() != ToolFileFault::Changed) return IntegrationState::Error;
  }
  return IntegrationState::Error;
}

IntegrationState ensure_json_entry(const ToolFolder& folder, std::string_view name,
                                   const std::vector<std::string>& path, const json::Value& entry,
                                   const std::function<bool(const json::Value&)>& is_equal) {
  const auto update = [&](const std::optional<std::string>& text) -> SettingsUpdate {
    json::Value settings = json::Value::object();
    if (text) {
      auto parsed = parse_settings_object(*text);
      if (!parsed) return IntegrationState::Error;
      settings = std::move(*parsed);
    }
    json::Value* at = &settings;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      json::Value& next = (*at)[path[i]];
      if (next.is_null()) next = json::Value::object();
      if (!next.is_object()) return IntegrationState::Error;
      at = &next;
    }
    if (auto it = at->find(path.back()); it != at->end() && is_equal(*it)) {
      return IntegrationState::Present;
    }
    (*at)[path.back()] = entry;
    auto written = json::write_pretty_sorted(settings);
    if (!written) return IntegrationState::Error;
    return std::move(*written);
  };
  return rewrite_settings(folder, name, kMaxConfigBytes, update);
}

std::string plain_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, text.size());
      out.append(text.substr(start, i - start));
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      out.push_back(' ');
    } else if (c == ',') {
      // A comma followed only by blanks and comments up to a closing bracket is dropped.
      std::size_t j = i + 1;
      for (;;) {
        while (j < text.size() &&
               (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) {
          ++j;
        }
        if (j + 1 < text.size() && text[j] == '/' && text[j + 1] == '/') {
          while (j < text.size() && text[j] != '\n') ++j;
        } else if (j + 1 < text.size() && text[j] == '/' && text[j + 1] == '*') {
          const std::size_t end = text.find("*/", j + 2);
          j = end == std::string_view::npos ? text.size() : end + 2;
        } else {
          break;
        }
      }
      if (j >= text.size() || (text[j] != '}' && text[j] != ']')) out.push_back(',');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::optional<std::string> existing_directory(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > 4096) return std::nullopt;
  auto canonical = paths::real_path(path);
  if (!canonical || !paths::is_directory(*canonical)) return std::nullopt;
  return canonical;
}

}  // namespace quarn::bridge
