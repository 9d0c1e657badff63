// The self-updater: the feed check, the bounded download with its signature check, the held
// update, the tray item's label, the dialogs of an interactive check, installation with a
// restart, and installation of a held update when the application exits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/net/http_client.h"
#include "common/json/json.h"
#include "common/time.h"
#include "trust/message_dialogs.h"

namespace quarn::app {

inline constexpr const char* kProductionIdentifier = "one.quarn.desktop";
inline constexpr const char* kUpdateDialogTitle = "Quarn Desktop Update";
inline constexpr std::chrono::seconds kUpdateFeedTimeout{30};
inline constexpr std::chrono::seconds kUpdateDownloadTimeout{900};
inline constexpr std::chrono::seconds kUpdateCheckPeriod{3600};
// A package larger than this is a failed download: the whole package is held in memory.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 512ull * 1024 * 1024;

enum class UpdateStatus : std::uint8_t {
  Unchecked = 0,
  Checking = 1,
  Current = 2,
  Available = 3,
  Installing = 4,
  Error = 5,
  NotAvailable = 6,
};

// An update as the feed announced it.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // the text of its minisign signature file
};

// A downloaded update whose signature has been verified.
struct PendingUpdate {
  UpdateOffer update;
  std::vector<std::uint8_t> package;
};

// The slot of the held update behind a lock that is only ever tried, never waited for: whoever
// holds it is the only one who may check, download, install or read the slot.
class PendingUpdateSlot {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slot_ != nullptr) slot_->held_.store(false, std::memory_order_release);
    }
    std::optional<PendingUpdate>& operator*() const { return slot_->pending_; }
    std::optional<PendingUpdate>* operator->() const { return &slot_->pending_; }
    // Keeps the slot locked for the rest of the process (an installed update that restarts).
    void keep_locked() { slot_ = nullptr; }

   private:
    friend class PendingUpdateSlot;
    explicit Lease(PendingUpdateSlot* slot) : slot_(slot) {}
    PendingUpdateSlot* slot_;
  };

  std::optional<Lease> try_lock() {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire))
      return std::nullopt;
    return Lease(this);
  }

 private:
  std::atomic<bool> held_{false};
  std::optional<PendingUpdate> pending_;
};

// The update part of the application state: the status byte, read by status queries without
// a lock, and the held update behind its gate.
struct UpdateState {
  std::atomic<std::uint8_t> status{static_cast<std::uint8_t>(UpdateStatus::Unchecked)};
  PendingUpdateSlot pending;

  UpdateStatus load() const { return static_cast<UpdateStatus>(status.load()); }
};

// The tray's update entry, as the tray provides it.
class UpdateMenuItem {
 public:
  virtual ~UpdateMenuItem() = default;
  // Sets the entry's label; a failure is the caller's to ignore.
  virtual bool set_text(const std::string& text) = 0;
};

// What the feed is asked for in place of "{{target}}": this build's system and processor
// ("linux-x86_64", "linux-aarch64"), so that only packages that install here are offered.
std::string update_target();

struct UpdaterOptions {
  std::string identifier;       // the running configuration's application identifier
  std::string current_version;  // this build's version
  json::Value config;           // the configuration's `updater` entry (null: none)
  std::string target;           // stands for "{{target}}" in the endpoint
  std::string executable;       // absolute path of the running executable
  std::chrono::milliseconds feed_timeout = kUpdateFeedTimeout;
  std::chrono::milliseconds download_timeout = kUpdateDownloadTimeout;
  std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
};

struct UpdaterServices {
  std::shared_ptr<const HttpClient> http;
  std::shared_ptr<trust::MessageDialogs> dialogs;
  // The tray's update entry; nullptr while there is none.
  std::function<std::shared_ptr<UpdateMenuItem>()> menu_item;
  // Asks the application to exit and start again from `executable`; runs once an installation
  // succeeded.
  std::function<void()> restart;
};

// The feed's answer: no newer version, or a newer one.
std::expected<std::optional<UpdateOffer>, std::string> check_update_feed(
    const HttpClient& http, const json::Value& config, std::string_view target,
    std::string_view current_version, std::chrono::milliseconds timeout, std::stop_token stop = {});

// Downloads the announced package (bounded by `max_bytes`) and verifies its signature with the
// configured key.
std::expected<std::vector<std::uint8_t>, std::string> download_update(
    const HttpClient& http, const json::Value& config, const UpdateOffer& offer,
    std::chrono::milliseconds timeout, std::uint64_t max_bytes, std::stop_token stop = {});

// True when `candidate` comes after `current` in semantic-version order.
bool version_newer(std::string_view candidate, std::string_view current);

// Replaces this process with `executable`, given `argv`; returns only when that failed, with
// the reason.
std::string restart_executable(const std::string& executable, char** argv);

// A restart runs the new executable in this very process, which so inherits the children of the
// run before it (its web processes, which end as the replacement closes their connections).
// Nobody else waits for them: this waits for each on a thread of its own, so that none stays a
// zombie for the rest of the run. Called first at start, before the run starts any child of its
// own; a start that is not a restart has none.
void reap_inherited_children();

class Updater {
 public:
  Updater(UpdaterOptions options, UpdaterServices services, UpdateState& state);

  // One check, from the update loop (`interactive` false) or the tray entry (true). A stop
  // request abandons a transfer or a dialog; the gate is released however the check ends.
  void check_for_updates(bool interactive, std::stop_token stop = {});
  // Checks now, then again `kUpdateCheckPeriod` after each check has finished, until stopped.
  void run_loop(Sleeper& sleeper, std::stop_token stop);
  // Removes what an install cut off by a crash left beside the installed tree; run at start.
  void clear_interrupted_installs() const;
  // Called on the main thread while the application exits: installs a held update when this is
  // an installed production bundle that may be replaced; never waits for a running check.
  void install_pending_update_on_exit();

  void set_update_menu(const std::optional<std::string>& version);
  void show_update_message(const std::string& text, std::stop_token stop = {});
  // OK only counts as yes; a dialog that could not be shown counts as no.
  bool confirm_update_install(const std::string& question, std::stop_token stop = {});

 private:
  std::uint8_t failure_status(const std::optional<PendingUpdate>& held, bool interactive,
                              std::uint8_t previous) const;
  std::expected<void, std::string> install(const PendingUpdate& update) const;
  void set_status(UpdateStatus status) { state_.status.store(static_cast<std::uint8_t>(status)); }

  UpdaterOptions options_;
  UpdaterServices services_;
  UpdateState& state_;
};

}  // namespace quarn::app
