#include "core/terminal_text.h"

#include <fmt/format.h>

namespace pelmisto::core {

namespace {

// True for a C0 control other than tab, or DEL.
bool isC0OrDel(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7f; }

// True when `s` holds the UTF-8 form of a C1 control at `i`.
bool isC1At(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || static_cast<unsigned char>(s[i]) != 0xc2) return false;
  const auto next = static_cast<unsigned char>(s[i + 1]);
  return next >= 0x80 && next <= 0x9f;
}

}  // namespace

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (isC0OrDel(b)) {
      out += fmt::format("\\x{:02x}", b);
    } else if (isC1At(s, i)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace pelmisto::core
