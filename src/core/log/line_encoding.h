// Internal to the log handlers: turning a record into one text or JSON line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/line_handler.h"
#include "core/log/record.h"

namespace pelmisto::core::log::detail {

// How many fraction digits a time stamp gets.
enum class TimeFraction { kMillis, kTrimmedNanos };

// RFC 3339 in local time: "2026-12-13T14:00:00.000+01:00", "Z" for offset zero.
std::string FormatTime(std::chrono::system_clock::time_point t, TimeFraction fraction);

// One text line (with its final line break) for `record`, whose attributes,
// already nested in the handler's groups, are `attrs`.
std::string EncodeTextLine(const Record& record, const std::vector<Attr>& attrs, const AttrFilter& keep);

// One JSON line (with its final line break), as EncodeTextLine.
std::string EncodeJSONLine(const Record& record, const std::vector<Attr>& attrs, const AttrFilter& keep);

}  // namespace pelmisto::core::log::detail
