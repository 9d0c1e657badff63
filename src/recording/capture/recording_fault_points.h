// Named points between the durable steps of the encoder's persist and of track repair. Test
// builds let a test run code at each point (for instance to kill the process there); release
// builds compile every point to nothing.
#pragma once

#include <string_view>

#ifdef QUARN_RECORDING_FAULT_POINTS
#include <functional>
#endif

namespace quarn::recording {

#ifdef QUARN_RECORDING_FAULT_POINTS
using FaultPointHook = std::function<void(std::string_view point)>;

// Installs `hook` for the whole process while alive; the previous hook comes back afterwards.
class ScopedFaultPointHook {
 public:
  explicit ScopedFaultPointHook(FaultPointHook hook);
  ~ScopedFaultPointHook();
  ScopedFaultPointHook(const ScopedFaultPointHook&) = delete;
  ScopedFaultPointHook& operator=(const ScopedFaultPointHook&) = delete;

 private:
  FaultPointHook previous_;
};

void fault_point(std::string_view point);
#else
inline void fault_point(std::string_view) {}
#endif

}  // namespace quarn::recording
