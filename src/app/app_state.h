// The application's shared state: the long-lived objects every command, handler and task
// reaches, the update state, the runtime activation gate and the shell's own flags. One per
// process, made by setup and kept until the process ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/updater/updater.h"

namespace quarn {
class CredentialStore;
}
namespace quarn::trust {
class PresenceKeyStore;
}
namespace quarn::supervisor {
class BridgeSupervisor;
}
namespace quarn::recording {
class RecordingRuntime;
}

namespace quarn::app {

// A gate that lets a sequence run to completion once per process. One caller at a time holds
// its single permit; a caller that completes the sequence closes the gate for good, which sends
// every waiting caller home. A holder that gives up (its permit is dropped without `close`)
// hands the permit to the next waiting caller, who runs the sequence from the start.
class ActivationCell {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (cell_ != nullptr) cell_->release();
    }
    // The sequence has run: the gate closes, the permit is never given back.
    void close() {
      if (cell_ != nullptr) std::exchange(cell_, nullptr)->close();
    }

   private:
    friend class ActivationCell;
    explicit Permit(ActivationCell* cell) : cell_(cell) {}
    ActivationCell* cell_;
  };

  // Read without a lock (status reports read it too).
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }

  // Waits for the permit. None when the gate is closed, was closed while waiting, or `stop`
  // was requested before the permit came.
  std::optional<Permit> acquire(std::stop_token stop = {});

 private:
  void release();
  void close();

  std::atomic<bool> initialized_{false};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool held_ = false;
};

struct AppState {
  AppState(std::shared_ptr<CredentialStore> credentials,
           std::shared_ptr<trust::PresenceKeyStore> presence,
           std::shared_ptr<supervisor::BridgeSupervisor> supervisor,
           std::shared_ptr<recording::RecordingRuntime> recording)
      : credentials(std::move(credentials)),
        presence(std::move(presence)),
        supervisor(std::move(supervisor)),
        recording(std::move(recording)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<CredentialStore> credentials;
  const std::shared_ptr<trust::PresenceKeyStore> presence;
  const std::shared_ptr<supervisor::BridgeSupervisor> supervisor;
  const std::shared_ptr<recording::RecordingRuntime> recording;
  // The update status byte and the held update behind the update gate.
  UpdateState update;
  // The runtime activation gate.
  ActivationCell activation;
  // Set by Quit just before the exit is requested; never reset.
  std::atomic<bool> quitting{false};
  // Whether launch at login could be enabled at this start; written once by setup.
  std::atomic<bool> autostart_enabled{false};
  // Whether the user turned launch at login off in the desktop's settings; written once by
  // setup.
  std::atomic<bool> autostart_disabled{false};
  // Whether this copy is not an installed one, which registers no launch at login; written
  // once by setup.
  std::atomic<bool> autostart_not_installed{false};
};

}  // namespace quarn::app
