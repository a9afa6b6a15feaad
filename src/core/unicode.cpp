#include "core/unicode.h"

#include <algorithm>

#include "core/unicode_tables.h"

namespace pelmisto::core {

namespace {

// Decodes the code point at s[i] and advances i; an invalid byte decodes as
// itself offset past the Unicode range so it only equals the same byte.
char32_t nextRune(std::string_view s, size_t& i) {
  char32_t r = 0;
  const size_t n = DecodeRune(s, i, r);
  if (n == 0) return 0x110000 + static_cast<unsigned char>(s[i++]);
  i += n;
  return r;
}

}  // namespace

size_t DecodeRune(std::string_view s, size_t pos, char32_t& rune) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, rune = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, rune = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = rune << 6 | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto folds = detail::SimpleFolds();
  auto it = std::lower_bound(folds.begin(), folds.end(), r,
                             [](const detail::FoldPair& p, char32_t value) { return p.from < value; });
  return it != folds.end() && it->from == r ? it->to : r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = nextRune(a, i);
    char32_t rb = nextRune(b, j);
    if (ra != rb && SimpleFold(ra) != SimpleFold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x7F) return r > 0x20;
  const auto ranges = detail::PrintableRanges();
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r,
                             [](char32_t value, const detail::RuneRange& range) { return value < range.first; });
  return it != ranges.begin() && r <= std::prev(it)->last;
}

}  // namespace pelmisto::core
