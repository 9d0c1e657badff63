#include "harness/claude_hooks.h"

#include <sys/stat.h>

#include "common/json/json_lookup.h"
#include "common/process/shell_quote.h"
#include "common/unicode.h"

namespace quarn::harness::claude_hooks {
namespace {

constexpr std::string_view kStagingSwitch = "--staging-claude-state-hook";
constexpr std::string_view kStagingMarker = " --staging-claude-state-hook ";
constexpr std::string_view kClaudeSwitch = "--claude-hook";

ClaudeSettingsError from_fault(ToolFileFault fault) {
  return fault == ToolFileFault::UnsafePath ? ClaudeSettingsError::UnsafePath
                                            : ClaudeSettingsError::Unavailable;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

bool command_contains(const json::Value& handler, std::string_view marker) {
  if (!handler.is_object()) return false;
  auto command = handler.find("command");
  return command != handler.end() && command->is_string() &&
         command->get_ref<const std::string&>().find(marker) != std::string::npos;
}

bool holds_staging_handler(const json::Value& entry) {
  if (!entry.is_object()) return false;
  auto handlers = entry.find("hooks");
  if (handlers == entry.end() || !handlers->is_array()) return false;
  for (const auto& handler : *handlers) {
    if (is_staging_quarn_hook(handler)) return true;
  }
  return false;
}

// The entry with every staging handler of this application taken out of its `hooks` array.
json::Value without_staging_handlers(const json::Value& entry) {
  json::Value out = entry;
  json::Value kept = json::Value::array();
  if (const json::Value* handlers = json::member(entry, "hooks");
      handlers && handlers->is_array()) {
    for (const auto& handler : *handlers) {
      if (!is_staging_quarn_hook(handler)) kept.push_back(handler);
    }
  }
  out["hooks"] = std::move(kept);
  return out;
}

// The `hooks` member: absent or null is empty, an object is copied, anything else is invalid.
std::expected<json::Value, ClaudeSettingsError> hooks_of(const json::Value& settings) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || hooks->is_null()) return json::Value::object();
  if (!hooks->is_object()) return std::unexpected(ClaudeSettingsError::NotValidJson);
  return *hooks;
}

// One event's list for merging: absent or null is empty, anything but an array is invalid.
std::expected<json::Value, ClaudeSettingsError> event_list(const json::Value& hooks,
                                                           std::string_view event) {
  auto list = hooks.find(event);
  if (list == hooks.end() || list->is_null()) return json::Value::array();
  if (!list->is_array()) return std::unexpected(ClaudeSettingsError::NotValidJson);
  return *list;
}

// Merges the wanted entry into one event's list; true when the list changed.
std::expected<bool, ClaudeSettingsError> merge_event(json::Value& hooks, std::string_view event,
                                                     const json::Value& wanted, Channel channel) {
  const json::Value* handlers = json::member(wanted, "hooks");
  const std::string* command = handlers != nullptr && handlers->is_array() && !handlers->empty()
                                   ? json::string_member(handlers->front(), "command")
                                   : nullptr;
  if (channel == Channel::Staging && command != nullptr &&
      command->find(kClaudeSwitch) != std::string::npos) {
    // Only an executable path can bring the other channels' switch in; such an entry could be
    // taken for theirs.
    return std::unexpected(ClaudeSettingsError::UnsafePath);
  }
  auto current = event_list(hooks, event);
  if (!current) return std::unexpected(current.error());

  json::Value merged = json::Value::array();
  if (channel == Channel::Staging) {
    bool in_place = false;
    for (const auto& element : *current) {
      const bool equal = json::same_value(element, wanted);
      if (!holds_staging_handler(element)) {
        merged.push_back(element);
      } else if (equal && !in_place) {
        merged.push_back(element);
        in_place = true;
      } else {
        json::Value rest = without_staging_handlers(element);
        if (!rest["hooks"].empty()) merged.push_back(std::move(rest));
      }
    }
    if (!in_place) merged.push_back(wanted);
    if (json::same_value(merged, *current)) return false;
  } else {
    std::size_t own = 0;
    const json::Value* only = nullptr;
    for (const auto& element : *current) {
      if (is_quarn_entry(element, channel)) {
        ++own;
        only = &element;
      } else {
        merged.push_back(element);
      }
    }
    if (own == 1 && json::same_value(*only, wanted)) return false;
    merged.push_back(wanted);
  }
  hooks[std::string(event)] = std::move(merged);
  return true;
}

// Takes this application's entries out of one event's list; true when the list changed.
bool remove_from_event(json::Value& hooks, std::string_view event, Channel channel) {
  auto list = hooks.find(event);
  if (list == hooks.end() || !list->is_array()) return false;
  json::Value kept = json::Value::array();
  bool changed = false;
  for (const auto& element : *list) {
    if (channel == Channel::Staging) {
      if (!holds_staging_handler(element)) {
        kept.push_back(element);
        continue;
      }
      changed = true;
      json::Value rest = without_staging_handlers(element);
      if (!rest["hooks"].empty()) kept.push_back(std::move(rest));
    } else if (is_quarn_entry(element, channel)) {
      changed = true;
    } else {
      kept.push_back(element);
    }
  }
  if (!changed) return false;
  if (kept.empty()) {
    hooks.erase(std::string(event));
  } else {
    *list = std::move(kept);
  }
  return true;
}

}  // namespace

bool is_staging_quarn_hook(const json::Value& handler) {
  return command_contains(handler, kStagingMarker);
}

bool is_quarn_entry(const json::Value& entry, Channel channel) {
  if (!entry.is_object()) return false;
  auto handlers = entry.find("hooks");
  if (handlers == entry.end() || !handlers->is_array() || handlers->empty()) return false;
  const std::string_view marker = channel == Channel::Staging ? kStagingMarker : kClaudeSwitch;
  for (const auto& handler : *handlers) {
    if (command_contains(handler, marker)) return true;
  }
  return false;
}

std::expected<json::Value, ClaudeSettingsError> wanted_entry(std::string_view hook_executable,
                                                             std::string_view event,
                                                             Channel channel) {
  if (!unicode::is_valid_utf8(hook_executable))
    return std::unexpected(ClaudeSettingsError::UnsafePath);
  std::string command = shell_single_quote(hook_executable);
  command += ' ';
  command += channel == Channel::Staging ? kStagingSwitch : kClaudeSwitch;
  command += ' ';
  command += event;
  if (channel == Channel::Development) command += " --development";

  json::Value handler = json::Value::object();
  handler["command"] = std::move(command);
  handler["timeout"] = event == "PermissionRequest" ? 1830 : 5;
  handler["type"] = "command";
  json::Value entry = json::Value::object();
  entry["hooks"] = json::Value::array({std::move(handler)});
  return entry;
}

std::expected<ExistingSettings, ClaudeSettingsError> read_settings(
    const ToolFolder& folder, std::optional<std::uint64_t> limit) {
  auto bytes = folder.read(kSettingsFile, limit);
  if (!bytes) return std::unexpected(from_fault(bytes.error()));
  ExistingSettings existing;
  existing.bytes = std::move(*bytes);
  if (!existing.bytes || is_blank(*existing.bytes)) return existing;
  auto parsed = parse_settings_object(*existing.bytes);
  if (!parsed) return std::unexpected(ClaudeSettingsError::NotValidJson);
  existing.settings = std::move(*parsed);
  return existing;
}

std::expected<void, ClaudeSettingsError> commit(const ToolFolder& folder,
                                                const ExistingSettings& existing,
                                                const json::Value& settings, const Clock& clock) {
  const auto current_mode = folder.mode(kSettingsFile);
  const mode_t mode = current_mode ? (*current_mode & 0777) : 0600;
  if (existing.bytes) {
    auto backup = folder.write_backup(kBackupPrefix, *existing.bytes, mode, clock);
    if (!backup) return std::unexpected(ClaudeSettingsError::Unavailable);
  }
  auto text = json::write_pretty_sorted(settings);
  if (!text) return std::unexpected(ClaudeSettingsError::NotValidJson);
  auto replaced = folder.replace(kSettingsFile, *text, mode);
  if (!replaced) return std::unexpected(ClaudeSettingsError::Unavailable);
  return {};
}

std::expected<bool, ClaudeSettingsError> ensure_hooks(std::string_view home,
                                                      std::string_view hook_executable,
                                                      Channel channel, const Clock& clock) {
  auto opened = ToolFolder::open(home, kSettingsFolder, true);
  if (!opened) return std::unexpected(from_fault(opened.error()));
  const ToolFolder& folder = **opened;

  const EntryLook look = folder.look(kSettingsFile);
  if (look.kind == EntryLook::Kind::Other ||
      (look.kind == EntryLook::Kind::Regular && look.size > kMaxSettingsBytes)) {
    return std::unexpected(ClaudeSettingsError::UnsafePath);
  }
  auto existing = read_settings(folder, kMaxSettingsBytes);
  if (!existing) return std::unexpected(existing.error());
  auto hooks = hooks_of(existing->settings);
  if (!hooks) return std::unexpected(hooks.error());

  bool changed = false;
  for (std::string_view event : kHookEvents) {
    auto wanted = wanted_entry(hook_executable, event, channel);
    if (!wanted) return std::unexpected(wanted.error());
    auto merged = merge_event(*hooks, event, *wanted, channel);
    if (!merged) return std::unexpected(merged.error());
    changed = changed || *merged;
  }
  if (!changed) return false;

  json::Value settings = existing->settings;
  settings["hooks"] = std::move(*hooks);
  auto committed = commit(folder, *existing, settings, clock);
  if (!committed) return std::unexpected(committed.error());
  return true;
}

std::expected<bool, ClaudeSettingsError> remove_hooks(std::string_view home, Channel channel,
                                                      const Clock& clock) {
  auto opened = ToolFolder::open(home, kSettingsFolder, false);
  if (!opened) return std::unexpected(from_fault(opened.error()));
  if (!*opened) return false;
  const ToolFolder& folder = **opened;

  const EntryLook look = folder.look(kSettingsFile);
  if (look.kind == EntryLook::Kind::Missing) return false;
  if (look.kind == EntryLook::Kind::Other) return std::unexpected(ClaudeSettingsError::UnsafePath);
  auto existing = read_settings(folder, std::nullopt);
  if (!existing) return std::unexpected(existing.error());
  auto hooks = hooks_of(existing->settings);
  if (!hooks) return std::unexpected(hooks.error());

  bool changed = false;
  for (std::string_view event : kHookEvents) {
    if (remove_from_event(*hooks, event, channel)) changed = true;
  }
  if (!changed) return false;

  json::Value settings = existing->settings;
  if (hooks->empty()) {
    settings.erase("hooks");
  } else {
    settings["hooks"] = std::move(*hooks);
  }
  auto committed = commit(folder, *existing, settings, clock);
  if (!committed) return std::unexpected(committed.error());
  return true;
}

}  // namespace quarn::harness::claude_hooks
