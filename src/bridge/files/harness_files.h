// Reading the harnesses' own files for the one-shot requests.
//
// Every folder is reached through a ToolFolder, so it lies inside the root it was asked under
// (the user's home, or CODEX_HOME) and is never entered through a link that leads out of it;
// files are opened without following a link and read within a size bound. A file that does not
// read is skipped or reported by the caller; nothing here writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.h"
#include "common/tool_folder.h"

namespace quarn::bridge {

inline constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSessionHeadBytes = 256 * 1024;
inline constexpr std::size_t kMaxSessionFileBytes = 256 * 1024 * 1024;
inline constexpr std::size_t kMaxSessionLineBytes = 32 * 1024 * 1024;

// How much one request may read before it answers with what it has.
class ReadBudget {
 public:
  ReadBudget(std::size_t files, std::size_t bytes, std::chrono::steady_clock::duration time)
      : files_(files), bytes_(bytes), deadline_(std::chrono::steady_clock::now() + time) {}

  // Takes one file of at most `bytes`; false once any bound is spent.
  bool take(std::size_t bytes);
  bool spent() const;

 private:
  std::size_t files_;
  std::size_t bytes_;
  std::chrono::steady_clock::time_point deadline_;
  bool spent_ = false;
};

// A harness's folder: `relative` under `root`, which bounds where its links may lead.
struct HarnessFolder {
  std::string root;
  std::string relative;

  // The folder or one under it; none when missing or not inside the root.
  std::optional<ToolFolder> open(std::string_view below) const;
  // The folder itself, made first when missing; none when that fails.
  std::optional<ToolFolder> create() const;
};

// A working directory a harness has sessions for; each harness lists its own newest first.
struct KnownProject {
  std::string cwd;  // canonical
  std::size_t sessions = 0;
  std::int64_t newest_ns = 0;
};

struct FolderEntry {
  std::string name;
  bool directory = false;  // a folder, not a link to one
  bool regular = false;    // a regular file, not a link to one
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
};

// The entries of `folder`, at most `limit` of them (the rest are not looked at), newest first.
std::vector<FolderEntry> folder_entries(const ToolFolder& folder, std::size_t limit);

// The folder `relative` under `root`, none when it is missing or does not resolve inside `root`.
std::optional<ToolFolder> open_folder(std::string_view root, std::string_view relative);

// The first `limit` bytes of the regular file `name` (never a link); none when it cannot be read.
std::optional<std::string> read_head(const ToolFolder& folder, std::string_view name,
                                     std::size_t limit);

// The JSON value of each whole line in `head` (a line cut off by the end is left out); lines
// that do not read are left out too.
std::vector<json::Value> head_lines(std::string_view head);

// Hands each line of the regular file `name` (never a link) to `on_line`, parsed, or none for a
// line that is not one JSON value or is longer than kMaxSessionLineBytes. A last line without a
// line feed (a session cut off while it was written) counts as a line too: none unless it reads.
enum class LineScan { Read, Missing, TooLarge, Unreadable };
LineScan scan_json_lines(const ToolFolder& folder, std::string_view name,
                         const std::function<void(std::optional<json::Value>)>& on_line);

// One page of a transcript's items, counted from its first item. A line that does not read
// belongs to the page of the item after it, or to the last page when no item follows it.
class TranscriptPage {
 public:
  TranscriptPage(std::size_t start, std::size_t limit) : start_(start), limit_(limit) {}
  // Whether the next item falls on the page (build it only then).
  bool wants_next() const { return seen_ >= start_ && seen_ < start_ + limit_; }
  void add(json::Value item);  // counts the item; keeps it when it falls on the page
  void unreadable();           // counts a line left out

  // {"items": [...], "nextCursor": "<n>" or null, "complete": whole_file,
  //  "unreadableLines": the lines of this page left out}
  json::Value reply_members(bool whole_file) const;

 private:
  std::size_t start_;
  std::size_t limit_;
  std::size_t seen_ = 0;
  std::size_t unreadable_ = 0;        // lines left out among the page's items or before them
  std::size_t unreadable_after_ = 0;  // after the page's last item: the next page's, if any
  json::Value items_ = json::Value::array();
};

// The item index a cursor names ("0" ... decimal), none for any other cursor.
std::optional<std::size_t> cursor_index(std::string_view cursor);

// `text` cut to at most `max` bytes at a character boundary.
std::string cut_text(std::string_view text, std::size_t max);

// The blocks of one transcript item, their texts cut so that a page of items stays within the
// reply bound ("truncated" marks a cut text).
class ItemBlocks {
 public:
  ItemBlocks();
  void text(std::string_view type, std::string_view text);
  void tool_call(std::string_view name, std::string_view input);
  json::Value take() { return std::move(blocks_); }

 private:
  std::string kept(std::string_view text, bool& truncated);
  std::size_t room_;
  json::Value blocks_ = json::Value::array();
};

// {"id", "role", "timestamp", "content"} with each a string or null.
json::Value transcript_item(const json::Value* id, std::string_view role,
                            const json::Value* timestamp, json::Value content);

// The MCP servers of one inventory in the order they were added; a later scope replaces an
// earlier server of the same name in place of adding another, and a name the inventory cannot
// carry is left out.
class ServerList {
 public:
  void put(std::string_view name, std::string_view state);
  json::Value to_json() const;  // at most 64 servers, names checked

 private:
  std::vector<std::pair<std::string, std::string>> servers_;
};

// "configured" for a server entry that names a command or a URL, "disabled" when `disabled`,
// "unavailable" for anything else.
std::string server_state(const json::Value& entry, bool disabled);

// The name under which the service's MCP server is entered in a harness's configuration.
std::string integration_server_name(std::string_view channel);

// Outcome of making a harness reach the service.
enum class IntegrationState { Present, Installed, Error };

// What a settings rewrite makes of the file's content: the new bytes, or the answer to give
// without writing.
using SettingsUpdate = std::variant<IntegrationState, std::string>;

// Rewrites the settings file `name` (at most `limit` bytes) in `folder` from what it holds:
// `update` is given its content (none when it is missing). The harness itself may write the
// file at any time, so it is read again just before the new file is renamed over it; when it
// changed meanwhile, the rewrite starts over from the new content, a bounded number of times,
// and then gives up with an error, leaving the file as the other writer left it. Each rewrite
// first keeps a backup of the content it replaces; a new file gets mode 0600, a rewritten one
// keeps its mode. A link, an unreadable or too large file is an error and stays unchanged.
IntegrationState rewrite_settings(
    const ToolFolder& folder, std::string_view name, std::size_t limit,
    const std::function<SettingsUpdate(const std::optional<std::string>&)>& update);

#ifdef QUARN_BRIDGE_TEST_HOOKS
// Test builds only: runs inside the settings rewrites of the calling thread between their read
// and their check before the rename, where another program could write the file.
class ScopedSettingsWriterHook {
 public:
  explicit ScopedSettingsWriterHook(std::function<void()> hook);
  ~ScopedSettingsWriterHook();
  ScopedSettingsWriterHook(const ScopedSettingsWriterHook&) = delete;
  ScopedSettingsWriterHook& operator=(const ScopedSettingsWriterHook&) = delete;

 private:
  std::function<void()> hook_;
  const std::function<void()>* previous_;
};
#endif

// Makes the JSON settings file `name` in `folder` hold `entry` at `path` (object keys from the
// top): present when it does, else rewritten through rewrite_settings. A file that is not a JSON
// object is an error and stays unchanged; a missing file is written new.
IntegrationState ensure_json_entry(const ToolFolder& folder, std::string_view name,
                                   const std::vector<std::string>& path, const json::Value& entry,
                                   const std::function<bool(const json::Value&)>& is_equal);

// JSON with comments and trailing commas (as some harnesses allow) made plain.
std::string plain_json(std::string_view text);

// An existing directory at the absolute `path`, canonical; none otherwise.
std::optional<std::string> existing_directory(std::string_view path);

}  // namespace quarn::bridge
