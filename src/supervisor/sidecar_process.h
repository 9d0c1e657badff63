// The sidecar child processes of the worker slots, and how the supervisor ends them.
//
// A child is only ever ended through a ProcessTerminator: it kills the process and waits a bounded
// time for the receipt that the child's event stream sets when the process has been reaped, so
// a slot is never given up while its process may still run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace quarn::supervisor {

// One running sidecar process with the writing end of its standard input. Dropping the handle
// closes standard input; it neither signals nor waits for the process.
class SidecarChild {
 public:
  virtual ~SidecarChild() = default;
  // Writes all of `bytes` to the child's standard input; false when that failed.
  virtual bool write_stdin(std::string_view bytes) = 0;
  // Sends SIGKILL to the child's process; a child that is already gone is not an error.
  virtual void kill() = 0;
};

// Set once, when the child's end has been observed, and never reset.
class TerminationReceipt {
 public:
  void set_terminated();
  // True at once when set; otherwise waits up to `timeout` for it (zero: no wait).
  bool wait(std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool terminated_ = false;
};

class ProcessTerminator {
 public:
  virtual ~ProcessTerminator() = default;
  // Ends `child` (consumed) and answers whether its termination is confirmed.
  virtual bool terminate(std::unique_ptr<SidecarChild> child,
                         std::shared_ptr<TerminationReceipt> receipt) = 0;
};

// Kills the child and waits up to two seconds for its receipt. Without a receipt nothing can
// be confirmed: only the absence of a child counts as ended.
class OsProcessTerminator final : public ProcessTerminator {
 public:
  static constexpr std::chrono::seconds kConfirmationWait{2};
  bool terminate(std::unique_ptr<SidecarChild> child,
                 std::shared_ptr<TerminationReceipt> receipt) override;
};

}  // namespace quarn::supervisor
