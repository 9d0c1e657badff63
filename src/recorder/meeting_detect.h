// Meeting detection: which known meeting application or browser uses the microphone, when the
// recorder should offer to record, and when a call that is being recorded seems to have ended.
// The detector is plain data driven by the recorder widget's loop every two seconds; it keeps no
// thread or timer of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::meeting_detect {

// One process that captures audio input.
struct MicClient {
  std::string bundle_id;  // empty when the process has none
  // The application responsible for the process (a browser for its helper), when known.
  std::optional<std::string> responsible_bundle_id;
  std::int32_t responsible_pid = 0;  // meaningful with responsible_bundle_id only
  std::int32_t pid = 0;
  bool operator==(const MicClient&) const = default;
};

enum class ReadError {
  Unsupported,  // the audio system does not list its clients
  Failed,       // any other audio-system error
};

// Where the microphone clients come from: the audio server on Linux, a table in tests. Both
// calls block.
class MicClientSource {
 public:
  virtual ~MicClientSource() = default;
  virtual std::expected<std::vector<MicClient>, ReadError> read_mic_clients() = 0;
  virtual bool detection_supported() = 0;
};

struct AppNames {
  std::string_view en, zh_tw, zh_cn;
};

struct KnownApp {
  std::string_view key;
  AppNames names;
  std::vector<std::string_view> bundle_ids;  // in match order
};

class AppCatalog {
 public:
  explicit AppCatalog(std::vector<KnownApp> apps) : apps_(std::move(apps)) {}
  // The twenty meeting applications and browsers the recorder knows.
  static const AppCatalog& builtin();

  // The first application, in catalog order, with an identifier equal to `bundle_id` or a
  // proper prefix of it followed by "." (ASCII case ignored); none for an empty identifier or
  // one of this application's own family ("one.quarn.").
  const KnownApp* resolve(std::string_view bundle_id) const;
  const KnownApp* find(std::string_view key) const;
  const std::vector<KnownApp>& apps() const { return apps_; }

 private:
  std::vector<KnownApp> apps_;
};

// What the caller knows at one snapshot.
struct DetectorInput {
  std::optional<std::string> active_lease_id;  // the recording lease the supervisor holds
  std::vector<std::string> muted;              // application keys that never prompt
  std::int32_t own_pid = 0;
  bool prompts_enabled = true;
  bool eligible = false;  // a recording could be started now
  bool busy = false;      // a recording runs or is paused, or a lease is held
};

struct DetectorEvent {
  enum class Kind { Prompt, PromptWithdrawn, CallEnded, CallResumed, AutoStop };
  Kind kind;
  std::string app;               // application key
  std::uint64_t stop_at_ms = 0;  // CallEnded: when the recording will be stopped
  bool operator==(const DetectorEvent&) const = default;
};

inline constexpr std::uint64_t kPromptDelayMs = 3000;
inline constexpr std::uint64_t kSilenceMs = 20000;
inline constexpr std::uint64_t kAutoStopMs = 60000;

class Detector {
 public:
  struct SeenApp {
    std::optional<std::uint64_t> first_seen;
    bool prompted = false;
  };
  struct Tracked {
    std::string app;
    std::string lease_id;
    std::optional<std::uint64_t> silent_since;
    std::optional<std::uint64_t> ended_at;
    bool seen_active = false;
    bool auto_stopped = false;
    std::uint8_t missed_snapshots = 0;
  };

  explicit Detector(const AppCatalog& catalog = AppCatalog::builtin()) : catalog_(catalog) {}

  // One successful read of the microphone clients at `now_ms`; returns this snapshot's events
  // in the order they happened: at most one withdrawal, one prompt, and one of resumed, ended
  // or auto-stop.
  std::vector<DetectorEvent> on_snapshot(std::uint64_t now_ms, std::span<const MicClient> clients,
                                         const DetectorInput& input);
  // The user answered or closed the prompt of `app`: it is not offered again in this run.
  void dismiss_prompt(std::string_view app);
  // A recording was started for the call of `app`; its lease id is the recording's id.
  void track_recording(std::string_view app, std::string_view lease_id);
  void stop_tracking() { tracked_.reset(); }

  const AppCatalog& catalog() const { return catalog_; }
  const std::optional<std::string>& prompt() const { return prompt_; }
  const std::optional<Tracked>& tracked() const { return tracked_; }
  const std::map<std::string, SeenApp>& seen() const { return seen_; }

 private:
  std::optional<std::string> key_of(const MicClient& client, std::int32_t own_pid) const;

  const AppCatalog& catalog_;
  std::map<std::string, SeenApp> seen_;
  std::optional<std::string> prompt_;
  std::optional<Tracked> tracked_;
};

}  // namespace quarn::meeting_detect
