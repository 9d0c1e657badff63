#include "recording/capture/recording_fault_points.h"

#ifdef QUARN_RECORDING_FAULT_POINTS
#include <atomic>
#include <utility>

namespace quarn::recording {
namespace {

FaultPointHook& installed_hook() {
  static FaultPointHook hook;
  return hook;
}

// Read by the capture worker's thread while a test's thread installs it.
std::atomic<std::uint64_t>& installed_head_start() {
  static std::atomic<std::uint64_t> head_start{0};
  return head_start;
}

}  // namespace

ScopedFaultPointHook::ScopedFaultPointHook(FaultPointHook hook)
    : previous_(std::exchange(installed_hook(), std::move(hook))) {}

ScopedFaultPointHook::~ScopedFaultPointHook() { installed_hook() = std::move(previous_); }

void fault_point(std::string_view point) {
  if (installed_hook()) installed_hook()(point);
}

ScopedCaptureHeadStart::ScopedCaptureHeadStart(std::uint64_t samples_16k)
    : previous_(installed_head_start().exchange(samples_16k)) {}

ScopedCaptureHeadStart::~ScopedCaptureHeadStart() { installed_head_start() = previous_; }

std::uint64_t capture_head_start() { return installed_head_start().load(); }

}  // namespace quarn::recording
#endif
