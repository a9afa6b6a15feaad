// White-space trimming that knows Unicode white space, not only ASCII.
#pragma once

#include <string_view>

namespace pelmisto::core {

// True for the Unicode White_Space code points (ASCII blanks, NEL, NBSP, the
// typographic spaces, the line and paragraph separators, ideographic space).
bool IsUnicodeSpace(char32_t c);

// `text` without leading and trailing Unicode white space (UTF-8 input; bytes
// that are not valid UTF-8 are never trimmed).
std::string_view TrimSpace(std::string_view text);

}  // namespace pelmisto::core
