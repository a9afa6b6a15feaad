#include "core/body_excerpt.h"

#include <fmt/format.h>

namespace pelmisto::core {

std::string BodyExcerpt(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return std::string(body);
  std::size_t end = limit;
  // Step back over continuation bytes so the cut keeps whole characters.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}... [cut: {} bytes in all]", body.substr(0, end), body.size());
}

}  // namespace pelmisto::core
