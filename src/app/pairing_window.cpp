#include "app/pairing_window.h"

#include <utility>

#include "platform/browser_opener.h"
#include "trust/origin.h"

namespace quarn::app {

std::expected<PairingTurn, std::string> take_pairing_turn(
    WindowHost& windows, supervisor::BridgeSupervisor& supervisor) {
  if (PairingTurn turn = supervisor.pairing_busy.try_take()) return turn;
  if (auto window = windows.window(kPairingWindowLabel)) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
  }
  return std::unexpected(std::string(trust::message(trust::PairingError::Waiting)));
}

void destroy_pairing_window(WindowHost& windows, MainThread& main) {
  auto window = windows.window(kPairingWindowLabel);
  if (!window) return;
  // Posted rather than waited for: a new pairing watches the window go with a deadline of its
  // own, even while the UI thread is busy.
  main.post([window = std::move(window)] { (void)window->destroy(); });
}

PairingWindow::PairingWindow(WindowHost& windows, MainThread& main, std::string parent)
    : PairingWindow(windows, main, std::move(parent), Options{}) {}

PairingWindow::PairingWindow(WindowHost& windows, MainThread& main, std::string parent,
                             Options options)
    : windows_(windows), main_(main), parent_(std::move(parent)), options_(std::move(options)) {
  if (!options_.browser) options_.browser = platform::open_pairing_approval_in_browser;
}

trust::ApprovalOpener PairingWindow::opener() {
  return
      [this](std::string_view url, std::string_view pairing_id) { return open(url, pairing_id); };
}

bool PairingWindow::open(std::string_view url, std::string_view pairing_id) {
  // Waiting here for the UI thread to remove a window would wait for ourselves.
  if (main_.is_current()) return false;
  // Pairing checked the approval already; a page that is not this pairing's on the service
  // origin is never handed to the browser either, since the system opener would start whatever
  // program its scheme names.
  if (!trust::valid_pairing_url(url, pairing_id, service_origin(options_.channel)) ||
      !trust::origin::is_allowed_origin_for(url, options_.channel)) {
    return false;
  }
  if (build(url)) {
    opened_ = true;
    return true;
  }
  return options_.browser(url, pairing_id);
}

bool PairingWindow::build(std::string_view url) {
  destroy_pairing_window(windows_, main_);
  const Clock& clock = *options_.clock;
  const SteadyTime deadline = clock.steady_now() + kOldPairingWindowWait;
  while (windows_.window(kPairingWindowLabel)) {
    if (clock.steady_now() >= deadline) return false;
    options_.sleeper->sleep_for(kOldPairingWindowPoll);
  }

  WindowOptions window;
  window.label = std::string(kPairingWindowLabel);
  window.title = std::string(kPairingWindowTitle);
  window.url = std::string(url);
  window.width = kPairingWindowWidth;
  window.height = kPairingWindowHeight;
  window.centered = true;
  window.transient_for = parent_;
  window.navigation_allowed = [channel = options_.channel](std::string_view target) {
    return trust::origin::is_allowed_origin_for(target, channel);
  };
  window.deny_new_windows = true;
  built_ = windows_.create(window);
  return built_ != nullptr;
}

void PairingWindow::remove() {
  if (!built_) return;
  // This window, not whatever the label names by now: once the turn is given back, the next
  // pairing may already show a window of its own.
  (void)std::exchange(built_, nullptr)->destroy();
}

namespace {

// Removes the window a pairing built when that pairing ends, however it ends.
class PairingWindowRemoval {
 public:
  explicit PairingWindowRemoval(PairingWindow& window) : window_(window) {}
  ~PairingWindowRemoval() { window_.remove(); }
  PairingWindowRemoval(const PairingWindowRemoval&) = delete;
  PairingWindowRemoval& operator=(const PairingWindowRemoval&) = delete;

 private:
  PairingWindow& window_;
};

}  // namespace

std::expected<void, trust::PairingError> pair_in_window(supervisor::BridgeSupervisor& supervisor,
                                                        PairingTurn turn, const PairingRun& run,
                                                        std::string_view app_version,
                                                        std::string_view protocol_version,
                                                        std::stop_token stop) {
  PairingWindow window(run.windows, run.main, run.parent, run.options);
  PairingWindowRemoval removal(window);
  return supervisor.pair_now(app_version, protocol_version, window.opener(), std::move(turn),
                             std::move(stop));
}

}  // namespace quarn::app
