// Unicode helpers: decoding, case folding and printable characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelmisto::core {

// Decodes the UTF-8 character at `pos` into `rune`; returns its length, or 0
// for a byte that does not start a valid, shortest-form character.
size_t DecodeRune(std::string_view s, size_t pos, char32_t& rune);

// The simple case folding of `r` (Unicode's CaseFolding, statuses C and S):
// "K" and the Kelvin sign give "k"; "İ" and "ı" stay as they are.
char32_t SimpleFold(char32_t r);

// True when `a` and `b` are equal under Unicode simple case folding
// ("Octo-Cat" equals "octo-cat"; "Σ", "σ" and "ς" all match). Invalid UTF-8
// bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space;
// false for controls, format characters, other spaces, private-use,
// surrogate and unassigned code points.
bool IsPrint(char32_t r);

}  // namespace pelmisto::core
