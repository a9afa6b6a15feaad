/*
 * Converts between Timestamp, the system clock and RFC 3339 text, using integer day arithmetic on
 * proleptic Gregorian dates. Formatting goes through Civil, which adds the offset and splits the
 * result into a date and clock fields. Parsing checks each field in order, rebuilds UTC seconds
 * with daysFromCivil and keeps the offset it read, so formatting the result shows the same clock
 * again.
 */
#include "core/time_format.h"

#include <fmt/format.h>

#include <ctime>

namespace pelmisto::core {

namespace {

// Used only to name the expected form in parse errors.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Moving January and February to the end of the previous year puts the leap day last, so the day
  // of the year needs no leap test; `era` counts whole 400-year cycles and rounds down for
  // negative years.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of a day counted from 1970-01-01.
void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
  // Inverse of daysFromCivil, where 146097 is the day count of 400 Gregorian years; for example z
  // = -1 gives 1969-12-31.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where plain division gives 0, so
// instants before the epoch fall on the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int daysIn(int month, int year) {
  // Indexed directly by month, so the caller must have checked that the month is 1..12.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Leftover seconds are dropped: -19800 becomes "-05:30".
std::string offsetText(std::int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

std::string formatSeconds(const Timestamp& t) {
  CivilTime c = Civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Parses the two or four digits at `s[pos]` into `out` when within [lo, hi].
bool digits(std::string_view s, size_t pos, size_t n, int lo, int hi, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // The value is stored even when out of range; only the return value reports that.
  out = v;
  return v >= lo && v <= hi;
}

Error parseError(std::string_view text, std::string_view reason) {
  return Error::New(fmt::format("parsing time \"{}\" as \"{}\": {}", text, kLayout, reason));
}

}  // namespace

std::chrono::system_clock::time_point Timestamp::ToSystemClock() const {
  using namespace std::chrono;
  // duration_cast truncates to the clock's own resolution.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

CivilTime Civil(const Timestamp& t) {
  std::int64_t local = t.unix_seconds + t.utc_offset;
  // With floorDiv, secs stays within 0..86399: a local time of -1 is day -1 at 86399 s, that is
  // 23:59:59.
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  CivilTime c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

Timestamp FromSystemClock(std::chrono::system_clock::time_point tp, Zone zone) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  Timestamp t;
  // Keeps nanos non-negative: -1 ns becomes second -1 with 999999999 nanos.
  t.unix_seconds = floorDiv(ns, 1000000000);
  t.nanos = static_cast<std::int32_t>(ns - t.unix_seconds * 1000000000);
  t.utc_offset = 0;
  if (zone == Zone::kLocal) {
    std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
    std::tm tm{};
    // If localtime_r fails, the offset stays 0 and the time shows as UTC.
    if (::localtime_r(&secs, &tm)) t.utc_offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  }
  return t;
}

Timestamp Now(Zone zone) { return FromSystemClock(std::chrono::system_clock::now(), zone); }

std::string FormatRFC3339(const Timestamp& t) { return formatSeconds(t) + offsetText(t.utc_offset); }

std::string FormatRFC3339Nano(const Timestamp& t) {
  std::string out = formatSeconds(t);
  if (t.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 1500 becomes "0000015" once the trailing
    // zeros are dropped.
    std::string frac = fmt::format("{:09}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  return out + offsetText(t.utc_offset);
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      !digits(s, 0, 4, 0, 9999, year)) {
    return parseError(text, "not in this form");
  }
  if (!digits(s, 5, 2, 1, 12, month)) return parseError(text, "month out of range");
  // The month is checked first because daysIn indexes its table by month; February 2023 allows
  // days up to 28.
  if (!digits(s, 8, 2, 1, daysIn(month, year), day)) return parseError(text, "day out of range");
  if (!digits(s, 11, 2, 0, 23, hour)) return parseError(text, "hour out of range");
  if (!digits(s, 14, 2, 0, 59, minute)) return parseError(text, "minute out of range");
  if (!digits(s, 17, 2, 0, 59, second)) return parseError(text, "second out of range");
  s.remove_prefix(19);
  std::int32_t nanos = 0;
  // A dot with no digit after it is left in place and then fails the offset check.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    std::int32_t scale = 100000000;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      // Scale reaches 0 after the ninth digit, so later digits are read but add nothing; ".25"
      // gives 250000000.
      if (scale > 0) nanos += (s[n] - '0') * scale;
      scale /= 10;
    }
    s.remove_prefix(n);
  }
  std::int32_t offset = 0;
  if (s != "Z") {
    int oh = 0, om = 0;
    // Apart from "Z", only exactly six characters pass, so any trailing text fails.
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !digits(s, 1, 2, 0, 23, oh) ||
        !digits(s, 4, 2, 0, 59, om)) {
      return parseError(text, "bad time zone offset");
    }
    offset = (oh * 3600 + om * 60) * (s[0] == '-' ? -1 : 1);
  }
  Timestamp t;
  // Subtracting the offset turns wall time into UTC: 12:00:00+02:00 counts as 10:00:00 UTC.
  t.unix_seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.utc_offset = offset;
  return t;
}

}  // namespace pelmisto::core
