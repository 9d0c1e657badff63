// The recorder's user preferences: meeting prompts, the global shortcut, applications that
// never prompt, the widget's place and shape, and the preferred microphone. Kept in memory by
// `SharedPrefs` and rewritten whole, through a temporary file and one rename, after each change.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::recorder_prefs {

inline constexpr const char* kPrefsFileName = "recorder-preferences.json";
inline constexpr std::size_t kPrefsFileLimit = 65536;
inline constexpr std::size_t kMaxMutedApps = 64;
inline constexpr std::size_t kMaxPrefText = 300;  // bytes of a muted entry or a microphone name

struct WidgetPosition {
  double x = 0;
  double y = 0;
  bool operator==(const WidgetPosition&) const = default;
};

struct RecorderPrefs {
  bool meeting_prompts = true;
  bool shortcut = true;
  std::vector<std::string> muted_apps;            // catalog application keys
  std::optional<WidgetPosition> widget_position;  // logical coordinates
  bool widget_collapsed = false;
  std::optional<std::string> microphone;  // device name

  // Muted entries non-blank, at most 300 bytes, sorted by bytes, unique, at most 64; a position
  // with finite coordinates; a microphone non-blank and at most 300 bytes. Kept text is never
  // trimmed.
  RecorderPrefs sanitized() &&;
  bool operator==(const RecorderPrefs&) const = default;
};

// The file's form of `prefs`: one object with the six keys in order, two-space indentation,
// absent values as null, no final newline. Fails only for text JSON cannot carry.
std::expected<std::string, std::string> encode_prefs(const RecorderPrefs& prefs);
// Reads the file's form, sanitised; none for anything malformed (a repeated key, a value of
// the wrong type, a position without "x" or "y").
std::optional<RecorderPrefs> decode_prefs(std::string_view text);
// Writes `prefs` (sanitised) to `path`: its directory made when missing, temporary files left
// there by an earlier save that a crash cut off removed, a temporary file
// ".recorder-preferences-<uuid>.tmp" created exclusively beside it, written, flushed to disk,
// renamed over `path`, and the directory flushed. On failure the temporary file is removed and
// `path` is left as it was (a failed flush of the directory is reported with the new content in
// place: it may not survive a power loss).
std::expected<void, std::string> save_prefs_file(const std::string& path,
                                                 const RecorderPrefs& prefs);

// Where an update's failed save is reported (standard error unless a test says otherwise).
using PrefsReport = std::function<void(std::string_view line)>;

class SharedPrefs {
 public:
  using Save = std::function<std::expected<void, std::string>(const RecorderPrefs&)>;

  // The preferences in the file at `path`, or the defaults when it is missing, not a regular
  // file, larger than 64 KiB or malformed; saves go to `path`. Never fails.
  static std::shared_ptr<SharedPrefs> load(const std::string& path);
  SharedPrefs(RecorderPrefs prefs, Save save, PrefsReport report = {});

  RecorderPrefs get() const;
  // Applies `change`, then saves a copy outside the preferences lock; updates are saved one at
  // a time. A failed save is reported and the change stays in force. Returns the copy.
  RecorderPrefs update(const std::function<void(RecorderPrefs&)>& change);

 private:
  Save save_;
  PrefsReport report_;
  mutable std::mutex mutex_;  // guards prefs_
  RecorderPrefs prefs_;
  std::mutex write_mutex_;  // taken first: one update-and-save at a time
};

}  // namespace quarn::recorder_prefs
