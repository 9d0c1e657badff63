#include "app/window_events.h"

#include <thread>

#include "supervisor/supervisor.h"
#include "trust/origin.h"

namespace quarn::app {

void show_main(WindowHost& windows) {
  auto main = windows.window(kMainWindowLabel);
  if (!main) return;
  main->show();
  main->focus();
}

void show_main_recordings(WindowHost& windows, Channel channel) {
  auto main = windows.window(kMainWindowLabel);
  if (!main) return;
  if (auto current = main->url()) {
    if (auto target = trust::origin::recordings_page_from(*current, channel))
      main->navigate(*target);
  }
  main->show();
  main->focus();
}

bool main_window_visible(const WindowHost& windows) {
  auto main = windows.window(kMainWindowLabel);
  return main && main->visible().value_or(false);
}

bool handle_close_requested(AppState& state, WindowHost& windows, std::string_view label) {
  if (label == kPairingWindowLabel) {
    if (state.supervisor && state.supervisor->pairing_busy.is_set()) {
      state.supervisor->pairing_cancelled.set();
    }
    return true;
  }
  if (state.quitting.load()) return true;
  if (auto window = windows.window(label)) window->hide();
  return false;
}

void handle_reopen(WindowHost& windows) {
  if (!main_window_visible(windows)) show_main(windows);
}

void handle_exit_requested(AppState& state) {
  if (!state.supervisor) return;
  std::thread worker([&] {
    // A failed pause still lets the terminal processes end and the exit go on.
    (void)state.supervisor->pause_inner(nullptr);
    if (const auto& terminate = state.supervisor->executors().terminate_all_background) {
      terminate();
    }
  });
  worker.join();
}

}  // namespace quarn::app
