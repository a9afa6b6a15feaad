/*
 * Renders a level as the nearest named level at or below it plus a signed offset, so kFatal (12)
 * prints as "ERROR+4".
 */
#include "core/log/level.h"

namespace pelmisto::core::log {

std::string LevelName(Level level) {
  int l = static_cast<int>(level);
  auto named = [](const char* base, int offset) {
    std::string s(base);
    if (offset > 0) s += "+" + std::to_string(offset);
    if (offset < 0) s += std::to_string(offset);
    return s;
  };
  // Anything below INFO counts from DEBUG: -6 gives "DEBUG-2".
  if (l < static_cast<int>(Level::kInfo)) return named("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return named("INFO", l);
  if (l < static_cast<int>(Level::kError)) return named("WARN", l - static_cast<int>(Level::kWarn));
  return named("ERROR", l - static_cast<int>(Level::kError));
}

}  // namespace pelmisto::core::log
