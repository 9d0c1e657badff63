// Named points between the durable steps of the encoder's persist and of track repair. Test
// builds let a test run code at each point (for instance to kill the process there); release
// builds compile every point to nothing.
//
// Test builds can also give captures a head start: timelines and track encoders made while one
// is installed begin that many 16 kHz samples into the recording, as if those had already been
// captured and encoded (none of them is written), so a test reaches the five-hour cap through
// the real worker and encoders in seconds. Release builds always begin at zero.
#pragma once

#include <cstdint>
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

// Installs a head start of `samples_16k` for the whole process while alive; the previous one
// comes back afterwards.
class ScopedCaptureHeadStart {
 public:
  explicit ScopedCaptureHeadStart(std::uint64_t samples_16k);
  ~ScopedCaptureHeadStart();
  ScopedCaptureHeadStart(const ScopedCaptureHeadStart&) = delete;
  ScopedCaptureHeadStart& operator=(const ScopedCaptureHeadStart&) = delete;

 private:
  std::uint64_t previous_;
};

std::uint64_t capture_head_start();
#else
inline void fault_point(std::string_view) {}
constexpr std::uint64_t capture_head_start() { return 0; }
#endif

}  // namespace quarn::recording
