// Wall-clock text (RFC 3339) and the clock and sleeper seams of every timed loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quarn {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when non-zero and with
// trailing zeros removed. Times before 1970 or in the year 10000 or later are written as
// "1970-01-01T00:00:00Z".
std::string format_rfc3339(SystemTime t);

// Parses an RFC 3339 date-time with a "Z" or numeric offset (separators "T"/"t"/" " and
// "Z"/"z" accepted; 1 to 9 fraction digits). Leap seconds are refused.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// The same reading as whole seconds since the epoch (the fraction dropped), for every year the
// text can hold, beyond SystemTime's span.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// The proleptic Gregorian date and time of day at `seconds` since the epoch.
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CivilTime civil_from_unix_seconds(std::int64_t seconds);

std::int64_t unix_millis(SystemTime t);  // negative before the epoch

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;         // wall clock
  virtual SteadyTime steady_now() const = 0;  // monotonic
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps for `d` or until `stop` is requested; false when woken by the stop request.
  virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime now() const override;
  SteadyTime steady_now() const override;
};

class SystemSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
};

// Process-wide real clock and sleeper, for production wiring.
Clock& system_clock();
Sleeper& system_sleeper();

}  // namespace quarn
