#include "cli/telemetry/timestamp.h"

#include <ctime>

#include <fmt/format.h>

namespace pelmisto::cli::telemetry {

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::seconds;
  auto since = duration_cast<microseconds>(t.time_since_epoch());
  auto whole = duration_cast<seconds>(since);
  auto micros = since - duration_cast<microseconds>(whole);
  if (micros.count() < 0) {
    whole -= seconds(1);
    micros += seconds(1);
  }
  std::time_t secs = static_cast<std::time_t>(whole.count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros.count());
}

}  // namespace pelmisto::cli::telemetry
