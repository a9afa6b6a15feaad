#include "core/unicode.h"

#include <cwctype>
#include <locale>

namespace pelmisto::core {

namespace {

// The wide-character classification of a UTF-8 locale; the classic locale
// only knows ASCII, so try the names the supported systems ship.
const std::ctype<wchar_t>& unicodeCtype() {
  static const std::locale kLocale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"}) {
      try {
        return std::locale(name);
      } catch (const std::runtime_error&) {
      }
    }
    return std::locale::classic();
  }();
  return std::use_facet<std::ctype<wchar_t>>(kLocale);
}

// Decodes the code point at s[i] and advances i; an invalid byte decodes as
// itself offset past the Unicode range so it only equals the same byte.
char32_t nextRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  bool ok = n != 0 && i + n <= s.size();
  for (size_t k = 1; ok && k < n; ++k) ok = (b(i + k) & 0xC0) == 0x80;
  if (!ok) {
    ++i;
    return 0x110000 + c;
  }
  char32_t r = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (b(i + k) & 0x3Fu);
  i += n;
  return r;
}

char32_t fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0x110000) return r;
  if (r == 0x3C2) return 0x3C3;  // final sigma folds with sigma
  const auto& ct = unicodeCtype();
  auto w = static_cast<wchar_t>(r);
  return static_cast<char32_t>(ct.tolower(ct.toupper(w)));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = nextRune(a, i);
    char32_t rb = nextRune(b, j);
    if (ra != rb && fold(ra) != fold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace pelmisto::core
