#include "app/app_state.h"

namespace quarn::app {

std::optional<ActivationCell::Permit> ActivationCell::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return initialized() || !held_; });
  if (initialized() || held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

void ActivationCell::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_one();
}

void ActivationCell::close() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set before the waiters wake, so each of them sees the gate closed.
    initialized_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

}  // namespace quarn::app
