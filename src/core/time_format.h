// Points in time with the UTC offset they were read or taken in, and their
// RFC 3339 text form as the system's files, reports and peers write it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pelmisto::core {

// An instant plus the offset of the clock it is shown in. The default value
// is the zero time, 0001-01-01T00:00:00Z, which stands for "no time".
struct Timestamp {
  // Seconds of the zero time since the Unix epoch.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unix_seconds = kZeroUnixSeconds;  // whole seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                        // 0..999999999 within that second
  std::int32_t utc_offset = 0;                   // seconds east of UTC of the clock shown

  // True for the zero time (whatever the offset).
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // The same instant as a system clock value.
  std::chrono::system_clock::time_point ToSystemClock() const;
  // True when both name the same instant and offset.
  bool operator==(const Timestamp&) const = default;
};

// The clock fields of a timestamp in its own offset.
struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Which clock a current time is shown in.
enum class Zone { kLocal, kUtc };

// The current time in the local clock (with its offset) or in UTC.
Timestamp Now(Zone zone = Zone::kLocal);

// `tp` in the local clock (with the offset in force at that instant) or in UTC.
Timestamp FromSystemClock(std::chrono::system_clock::time_point tp, Zone zone = Zone::kLocal);

// The clock fields of `t` in its offset.
CivilTime Civil(const Timestamp& t);

// "2006-01-02T15:04:05Z07:00": whole seconds; "Z" for a zero offset, else
// "+hh:mm" or "-hh:mm".
std::string FormatRFC3339(const Timestamp& t);

// Like FormatRFC3339 with fractional seconds: up to nine digits, trailing
// zeros dropped, no fraction at all when it is zero.
std::string FormatRFC3339Nano(const Timestamp& t);

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" strictly (upper-case
// T and Z, two-digit fields, days checked against the month, fraction digits
// past the ninth ignored) and keeps the offset it names.
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace pelmisto::core
