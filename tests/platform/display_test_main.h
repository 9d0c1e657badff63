// Shared by the display tests: GTK set up once on the test's main thread, and a way to keep the
// main loop turning while another thread waits for the interface.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace quarn::platform::testing {

inline bool gtk_ready() {
  static const bool ready = std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr);
  return ready;
}

#define REQUIRE_DISPLAY()                       \
  if (!::quarn::platform::testing::gtk_ready()) \
  GTEST_SKIP() << "no X display: these tests run through tests/support/display/display_session.sh"

// Iterates the default main context until `done` holds or `timeout` passes.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

// Lets the interface settle (redraws, window manager round trips).
inline void pump_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, duration * 2);
}

}  // namespace quarn::platform::testing
