// Waiting in real time for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace quarn::testing {

// Asks `done` every `step` until it holds (true) or `limit` has passed (false, after one last
// ask). Each suite passes the bound its slowest honest case needs on a loaded machine.
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quarn::testing
