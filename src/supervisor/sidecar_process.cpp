#include "supervisor/sidecar_process.h"

namespace quarn::supervisor {

void TerminationReceipt::set_terminated() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  changed_.notify_all();
}

bool TerminationReceipt::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  if (terminated_ || timeout <= std::chrono::nanoseconds::zero()) return terminated_;
  return changed_.wait_for(lock, timeout, [this] { return terminated_; });
}

bool OsProcessTerminator::terminate(std::unique_ptr<SidecarChild> child,
                                    std::shared_ptr<TerminationReceipt> receipt) {
  if (!receipt) return child == nullptr;  // dropping `child` closes its standard input
  if (child) child->kill();
  return receipt->wait(kConfirmationWait);
}

}  // namespace quarn::supervisor
