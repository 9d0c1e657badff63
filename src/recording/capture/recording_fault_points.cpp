#include "recording/capture/recording_fault_points.h"

#ifdef QUARN_RECORDING_FAULT_POINTS
#include <utility>

namespace quarn::recording {
namespace {

FaultPointHook& installed_hook() {
  static FaultPointHook hook;
  return hook;
}

}  // namespace

ScopedFaultPointHook::ScopedFaultPointHook(FaultPointHook hook)
    : previous_(std::exchange(installed_hook(), std::move(hook))) {}

ScopedFaultPointHook::~ScopedFaultPointHook() { installed_hook() = std::move(previous_); }

void fault_point(std::string_view point) {
  if (installed_hook()) installed_hook()(point);
}

}  // namespace quarn::recording
#endif
