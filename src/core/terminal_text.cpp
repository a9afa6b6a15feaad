#include "core/terminal_text.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace pelmisto::core {

namespace {

void appendEscaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
}

}  // namespace

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t') || b == 0x7f) {
        appendEscaped(out, s.substr(i, 1));
      } else {
        out += s[i];
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = DecodeRune(s, i, rune);
    if (n == 0) {
      // Not valid UTF-8 here: this byte alone, escaped when a Latin-1
      // terminal would read it as a C1 control.
      if (b <= 0x9f) {
        appendEscaped(out, s.substr(i, 1));
      } else {
        out += s[i];
      }
      ++i;
      continue;
    }
    if (rune <= 0x9f) {
      appendEscaped(out, s.substr(i, n));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace pelmisto::core
