/*
 * Writes a text between double quotes so that it reads as one token whatever it holds. It decodes
 * one UTF-8 character at a time, keeps printable characters as their original bytes and escapes
 * the rest. QuoteText builds a new string through AppendQuotedText.
 */
#include "core/quote.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace pelmisto::core {

namespace {

// The short escape of `r`, or nullptr when it has none.
const char* shortEscape(char32_t r) {
  switch (r) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

void AppendQuotedText(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    // A zero length means the bytes at `i` are not valid UTF-8: only that one byte is escaped, and
    // decoding starts again at the next byte.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // Short escapes are tried before IsPrint, so that the printable '"' and '\' are still escaped
    // and the output can be read back.
    if (const char* escape = shortEscape(r)) {
      out += escape;
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
    i += n;
  }
  out += '"';
}

std::string QuoteText(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  AppendQuotedText(out, s);
  return out;
}

}  // namespace pelmisto::core
