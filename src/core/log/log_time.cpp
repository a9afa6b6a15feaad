/*
 * Formats a time point as RFC 3339 in the local time zone, taking the date and time from
 * localtime_r and the UTC offset from tm_gmtoff.
 */
#include <ctime>

#include <fmt/format.h>

#include "core/log/line_encoding.h"

namespace pelmisto::core::log::detail {

std::string FormatTime(std::chrono::system_clock::time_point t, TimeFraction fraction) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rather than truncation keeps the fraction non-negative for times before the epoch.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction == TimeFraction::kMillis) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos != 0) {
    std::string digits = fmt::format("{:09}", nanos);
    // Trailing zeros are dropped: 120000000 ns gives ".12", and a zero fraction gets no dot at
    // all.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // An offset of -19800 s is written as "-05:30".
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace pelmisto::core::log::detail
